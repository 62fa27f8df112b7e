// The record of living children and what the next start makes of it: a recorded group still
// alive is ended, one whose leader's pid now belongs to another process is left alone; and a
// child started from a thread that ends lives on (its parent-death signal is tied to the
// spawner thread, not to the thread that asked).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/internal/process_record.hpp"

namespace mv::process {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Child start_sleep(const std::string& duration) {
  Command c;
  c.argv = {"sleep", duration};
  auto child = Child::start(c);
  EXPECT_TRUE(child) << child.error();
  return std::move(child).value();
}

TEST(ProcessRecord, EndsARecordedGroupAndNeverOneWhoseIdWasTakenAgain) {
  auto dir = files::TempDir::create("mv-record-");
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "children";
  EXPECT_TRUE(end_left_children(file).empty());  // nothing recorded yet: the record starts
  const std::string pid = std::to_string(::getpid());
  Child ours = start_sleep("310." + pid);
  Child reused = start_sleep("311." + pid);
  const std::string written = read_all(file);
  record::stop();
  ASSERT_TRUE(written.starts_with("morrowvane-children 1\n")) << written;

  // The second entry's start time is moved on by one tick: as if its pid belonged to a process
  // started after the recorded one.
  std::istringstream lines(written);
  std::string out, line;
  std::getline(lines, line);
  out = line + "\n";
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    long group = 0;
    unsigned long long start = 0;
    f >> group >> start;
    ASSERT_GT(start, 0u) << line;
    if (group == reused.pid()) line = std::to_string(group) + " " + std::to_string(start + 1) + " sleep 311." + pid;
    out += line + "\n";
  }
  out += "1 0 init\nnot a line\n";
  std::ofstream(file) << out;

  const auto ended = end_left_children(file);
  record::stop();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].command, "sleep 310." + pid);
  EXPECT_EQ(ended[0].processes, 1u);
  const auto status = ours.wait(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(reused.try_wait()) << "a group whose leader's id was taken again was hit";
  reused.kill();
  // The record now holds this run's (none: recording was stopped after the sweep wrote it).
  EXPECT_EQ(read_all(file), "morrowvane-children 1\n");
}

// A program killed just after a child's program began must still find that child recorded at
// the next start: the child appends its own line before its program runs. Here the program's
// own rewrites of the record cannot land (a folder stands where each is written first), so
// what the file holds is the child's line alone.
TEST(ProcessRecord, AChildIsRecordedBeforeItsProgramRuns) {
  auto dir = files::TempDir::create("mv-record-");
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "children";
  EXPECT_TRUE(end_left_children(file).empty());
  fs::create_directory(dir->path() / "children.new");
  const std::string tag = "313." + std::to_string(::getpid());
  Child child = start_sleep(tag);
  const std::string written = read_all(file);
  record::stop();
  // The start time the kernel gives, field 22 of the stat line.
  std::string stat = read_all("/proc/" + std::to_string(child.pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start;
  for (int f = 3; f <= 22; ++f) fields >> start;
  EXPECT_EQ(written, "morrowvane-children 1\n" + std::to_string(child.pid()) + " " + start + " sleep " + tag + "\n");
  child.kill();
}

// Children asked for at once start at once, each appending its own line, while the reaps of
// others rewrite the file: no line may be lost to a rewrite, and each reap leaves exactly the
// living ones.
TEST(ProcessRecord, ChildrenStartedAtOnceFromManyThreadsAreEachRecorded) {
  auto dir = files::TempDir::create("mv-record-");
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "children";
  EXPECT_TRUE(end_left_children(file).empty());
  const std::string pid = std::to_string(::getpid());
  constexpr int kThreads = 8;
  std::vector<std::optional<Child>> kept(kThreads), brief(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      kept[i].emplace(start_sleep("314." + pid));
      // A child that ends at once: its reap rewrites the record while the others still start.
      Command c;
      c.argv = {"true"};
      auto r = run(c);
      EXPECT_TRUE(r) << r.error();
      brief[i].emplace(start_sleep("315." + pid));
    });
  for (auto& t : threads) t.join();
  auto lines_of = [&] {
    std::set<std::string> lines;
    std::istringstream in(read_all(file));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "morrowvane-children 1");
    while (std::getline(in, line)) lines.insert(line.substr(0, line.find(' ')) + line.substr(line.rfind(' ')));
    return lines;
  };
  std::set<std::string> want;
  for (int i = 0; i < kThreads; ++i) {
    want.insert(std::to_string(kept[i]->pid()) + " 314." + pid);
    want.insert(std::to_string(brief[i]->pid()) + " 315." + pid);
  }
  EXPECT_EQ(lines_of(), want);
  for (int i = 0; i < kThreads; ++i) {
    brief[i]->kill();
    (void)brief[i]->reap();
    want.erase(std::to_string(brief[i]->pid()) + " 315." + pid);
  }
  EXPECT_EQ(lines_of(), want);
  record::stop();
  for (auto& k : kept) k->kill();
}

TEST(ProcessRecord, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&] { child.emplace(start_sleep("312." + std::to_string(::getpid()))); }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A signal tied to the thread that asked would have killed it when that thread ended.
  EXPECT_FALSE(child->try_wait());
  child->kill();
}

}  // namespace
}  // namespace mv::process
