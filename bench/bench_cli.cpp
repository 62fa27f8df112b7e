// Agent command-line tools' output: each dialect's reader in lines per second, redaction of one
// long line at several lengths (the time must grow with the length only), and a pipe of Claude
// Code lines read and parsed against the same pipe read bare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/redact.hpp"
#include "claude_lines.hpp"
#include "cli/detect.hpp"
#include "cli/harness_run.hpp"
#include "cli/stream.hpp"
#include "runs/internal/event_text.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "self_status.hpp"

namespace {

using mv::cli::CliStreamState;
using mv::runs::Harness;

const std::vector<std::string>& dialect_lines(Harness h) {
  static const std::vector<std::string> codex = {
      R"({"type":"item.started","item":{"id":"item_2","type":"command_execution","command":"bash -lc 'make -j4'","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
      R"({"type":"item.completed","item":{"id":"item_2","type":"command_execution","command":"bash -lc 'make -j4'","aggregated_output":"[1/3] cc a.c\n[2/3] cc b.c\n[3/3] link\n","exit_code":0,"status":"completed"}})",
      R"({"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"The build passes now; I changed the parser to accept blank lines."}})",
      R"({"type":"turn.completed","usage":{"input_tokens":2400,"cached_input_tokens":1024,"output_tokens":96}})",
  };
  static const std::vector<std::string> gemini = {
      R"({"type":"message","role":"assistant","content":"I will write the file with the new parser ","delta":true})",
      R"({"type":"tool_use","tool_name":"read_file","tool_id":"r1","parameters":{"absolute_path":"/work/proj/src/settings.cpp"}})",
      R"({"type":"tool_result","tool_id":"r1","status":"success","output":"#include \"settings.hpp\"\nnamespace app {}\n"})",
      R"({"type":"message","role":"assistant","content":"and then run the tests.","delta":true})",
  };
  static const std::vector<std::string> grok = {
      R"({"type":"text","data":"Looking at the parser "})",
      R"({"type":"tool_call","toolCallId":"g1","toolName":"read_file","title":"Read settings.cpp","kind":"read","rawInput":{"path":"src/settings.cpp"}})",
      R"({"type":"tool_call_update","toolCallId":"g1","status":"completed","rawOutput":"#include \"settings.hpp\"\nnamespace app {}\n"})",
      R"({"type":"text","data":"it needs one more case."})",
  };
  switch (h) {
    case Harness::codex: return codex;
    case Harness::gemini: return gemini;
    case Harness::grok: return grok;
    default: return claude_lines();
  }
}

void BM_CliDialect(benchmark::State& st) {
  const auto h = static_cast<Harness>(st.range(0));
  const auto& lines = dialect_lines(h);
  CliStreamState s;
  s.harness = h;
  s.project_root = "/work/proj";
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  for (auto _ : st) {
    for (const auto& l : lines) benchmark::DoNotOptimize(mv::cli::parse_stream(s, l));
    s.usage.clear();
    s.seen_calls.clear();
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * lines.size()));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.SetLabel(mv::runs::harness_id(h));
}
BENCHMARK(BM_CliDialect)
    ->Arg(static_cast<int>(Harness::claude))
    ->Arg(static_cast<int>(Harness::codex))
    ->Arg(static_cast<int>(Harness::gemini))
    ->Arg(static_cast<int>(Harness::grok));

// One line of range(0) bytes of prose full of the letters that can begin a secret, with one key
// and one bearer token in it.
void BM_RedactLongLine(benchmark::State& st) {
  const auto size = static_cast<std::size_t>(st.range(0));
  std::string line;
  const std::string words = "the bearer of good news goes to desk-organizer-component-v2 github sessions ";
  while (line.size() < size) line += words;
  line.resize(size);
  line.replace(size / 2, 40, "sk-abcdefghijklmnopqrstuvwxyz0123 bearer ");
  for (auto _ : st) benchmark::DoNotOptimize(mv::redact::secrets(line));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
}
BENCHMARK(BM_RedactLongLine)->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond);

// This process's own folder for the corpora below, removed at its exit: two benchmark runs at
// once must not write each other's files.
const std::filesystem::path& corpus_folder() {
  static const mv::files::TempDir dir = [] {
    auto d = mv::files::TempDir::create("mv-bench-corpus-");
    if (!d) std::abort();
    return std::move(*d);
  }();
  return dir.path();
}

// A file of Claude Code lines (about 16 MB), sent through `cat`'s pipe.
const std::filesystem::path& claude_file() {
  static const std::filesystem::path path = [] {
    auto p = corpus_folder() / "claude.jsonl";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    const auto& lines = dialect_lines(Harness::claude);
    for (int i = 0; i < 25000; ++i)
      for (const auto& l : lines) out << l << '\n';
    return p;
  }();
  return path;
}

void read_pipe(benchmark::State& st, bool parse, const std::filesystem::path& file = claude_file()) {
  const mv::process::Command cmd{.argv = {"cat", file.string()}};
  std::size_t bytes = 0;
  std::size_t lines = 0;
  for (auto _ : st) {
    auto c = mv::process::Child::start(cmd);
    if (!c.ok()) {
      st.SkipWithError(c.error().c_str());
      break;
    }
    auto out = c->take_stdout();
    CliStreamState s;
    s.project_root = "/work/proj";
    while (auto line = out->next()) {
      bytes += line->text.size() + 1;
      ++lines;
      if (parse) {
        benchmark::DoNotOptimize(mv::cli::parse_stream(s, line->text));
        s.usage.clear();
      }
    }
    c->reap();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  st.SetItemsProcessed(static_cast<std::int64_t>(lines));
}

// The peer: the same pipe through the bare line reader.
void BM_CliPipeBare(benchmark::State& st) { read_pipe(st, false); }
BENCHMARK(BM_CliPipeBare)->Unit(benchmark::kMillisecond);
// The same pipe with every line redacted and parsed into events.
void BM_CliPipeParsed(benchmark::State& st) { read_pipe(st, true); }
BENCHMARK(BM_CliPipeParsed)->Unit(benchmark::kMillisecond);

// The harness list over a search path of 40 folders, each holding a few other programs, with
// claude in the last one and a HOME of its own; against the peer, the bare lookup of the seven
// executable names over the same path.
class FortyFolderPath {
 public:
  FortyFolderPath() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mv-bench-path-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    std::string path;
    for (int i = 0; i < 40; ++i) {
      const auto dir = root_ / ("bin" + std::to_string(i));
      std::filesystem::create_directories(dir);
      for (const char* other : {"ls", "make", "python3"}) std::ofstream(dir / other) << "#!/bin/sh\n";
      if (i == 39) {
        std::ofstream(dir / "claude") << "#!/bin/sh\n";
        std::filesystem::permissions(dir / "claude", std::filesystem::perms::owner_all);
      }
      path += (i ? ":" : "") + dir.string();
    }
    std::filesystem::create_directories(root_ / "home");
    for (const char* v : {"PATH", "HOME"})
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  ~FortyFolderPath() {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

void BM_AgentHarnesses(benchmark::State& st) {
  FortyFolderPath env;
  for (auto _ : st) benchmark::DoNotOptimize(mv::cli::harness_list());
}
BENCHMARK(BM_AgentHarnesses)->Unit(benchmark::kMicrosecond);

// The peer: only the search-path lookups the list makes.
void BM_AgentHarnessesBareLookup(benchmark::State& st) {
  FortyFolderPath env;
  for (auto _ : st)
    for (const char* name : {"claude", "codex", "gemini", "cursor-agent", "opencode", "grok", "agy"})
      benchmark::DoNotOptimize(mv::process::find_on_path(name));
}
BENCHMARK(BM_AgentHarnessesBareLookup)->Unit(benchmark::kMicrosecond);

// ---- the harness run end to end ---------------------------------------------------------------

// About 100 MB of Claude Code lines.
const std::filesystem::path& claude_file_100mb() {
  static const std::filesystem::path path = [] {
    auto p = corpus_folder() / "claude-100mb.jsonl";
    if (!write_lines_until(p, claude_lines(), 100u << 20)) std::abort();
    return p;
  }();
  return path;
}

// A folder holding a `claude` stand-in (the script given), first on PATH, and a HOME of its own;
// a real database with the program's run store on a run time's blocking pool.
class HarnessBench {
 public:
  explicit HarnessBench(const std::string& script) {
    auto d = mv::files::TempDir::create("mv-bench-harness-");
    if (!d) std::abort();
    dir_.emplace(std::move(*d));
    const auto bin = dir_->path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir_->path() / "home");
    std::filesystem::create_directories(dir_->path() / "project");
    std::ofstream(bin / "claude") << "#!/bin/sh\n" << script;
    std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
    for (const char* v : {"PATH", "HOME"})
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", (dir_->path() / "home").c_str(), 1);
    auto s = mv::app::AppState::open(dir_->path() / "data");
    if (!s) std::abort();
    state_ = *s;
  }
  ~HarnessBench() {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  mv::runs::LiveRunPtr new_run(int n, bool store = true) {
    mv::runs::AgentConfig c;
    c.harness = Harness::claude;
    c.project_path = (dir_->path() / "project").string();
    c.objective = "Read the settings parser and fix it";
    c.access = mv::runs::AccessMode::auto_;
    auto run = mv::runs::new_live_run("run-" + std::to_string(n), c, c.project_path, nullptr);
    if (!store) return run;
    mv::runs::attach_store(*run, state_, [this](std::function<void()> t) { rt_.blocking(std::move(t)); });
    return run;
  }
  static std::size_t event_count(mv::runs::LiveRun& run) {
    return run.with_state(
        [](mv::runs::RunState& st) { return static_cast<std::size_t>(st.first_seq) + st.events.size(); });
  }
  // Waits until the store holds the run's last event.
  void wait_stored(mv::runs::LiveRun& run) {
    const auto last = static_cast<std::int64_t>(event_count(run)) - 1;
    for (;;) {
      const std::int64_t seq = state_->db.with([&](mv::app::Connection& db) {
        SQLite::Statement q(db, "SELECT last_seq FROM agent_runs WHERE id = ?1");
        q.bind(1, run.id);
        return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{-2};
      });
      if (seq == last) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::filesystem::path& root() const { return dir_->path(); }
  mv::app::AppState& state() { return *state_; }

 private:
  std::optional<mv::files::TempDir> dir_;
  std::shared_ptr<mv::app::AppState> state_;
  mv::app::Runtime rt_{{1, 4}};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// 100 MB of Claude Code lines from the stand-in, each redacted, parsed into events, pushed to the
// run and stored in SQLite; timed until the store holds the last event. The counters: the
// resident size before the first run (idle, the file already written) and its peak over the runs
// (the peak is reset first), in MiB.
void BM_HarnessRunClaude100MB(benchmark::State& st) {
  const bool store = st.range(0) != 0;
  HarnessBench bench("exec cat '" + claude_file_100mb().string() + "'\n");
  const auto bytes = std::filesystem::file_size(claude_file_100mb());
  int n = 0;
  std::size_t events = 0;
  std::vector<mv::runs::LiveRunPtr> done;         // dropped after the timing
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current size
  st.counters["idle_rss_MiB"] = status_mib("VmRSS:");
  for (auto _ : st) {
    auto run = bench.new_run(n++, store);
    mv::cli::run_cli_agent(run, mv::cli::HarnessRunOptions{});
    if (store) bench.wait_stored(*run);
    events += HarnessBench::event_count(*run);
    done.push_back(std::move(run));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.counters["events"] = static_cast<double>(events) / static_cast<double>(st.iterations());
  st.counters["peak_rss_MiB"] = status_mib("VmHWM:");
}
// Arg 1: stored in SQLite; 0: no store attached (the events are kept in the run only).
BENCHMARK(BM_HarnessRunClaude100MB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same run with a store that drops what it is handed: what the store costs the reading
// thread (each event's stored text and the batch's operation) without SQLite.
void BM_HarnessRunClaude100MBStoreDropped(benchmark::State& st) {
  HarnessBench bench("exec cat '" + claude_file_100mb().string() + "'\n");
  const auto bytes = std::filesystem::file_size(claude_file_100mb());
  int n = 0;
  std::vector<mv::runs::LiveRunPtr> done;
  for (auto _ : st) {
    auto run = bench.new_run(n++, false);
    mv::runs::attach_store(*run, [](mv::runs::RunStoreOp) {});
    mv::cli::run_cli_agent(run, mv::cli::HarnessRunOptions{});
    done.push_back(std::move(run));  // dropped after the timing
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_HarnessRunClaude100MBStoreDropped)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The store's peer: bare SQLite inserting exactly the rows the store writes for that run (the
// same table, times and texts, taken from a run without a store), through the program's own
// connection (WAL, synchronous=FULL), one prepared INSERT of range(0) rows (the last few rows
// one at a time), 256 rows per transaction; timed like the run, the same bytes counted.
void BM_StoreBareClaude100MB(benchmark::State& st) {
  const auto per_statement = static_cast<std::size_t>(st.range(0));
  HarnessBench bench("exec cat '" + claude_file_100mb().string() + "'\n");
  const auto bytes = std::filesystem::file_size(claude_file_100mb());
  std::vector<std::pair<std::string, std::string>> rows;  // (at, event)
  {
    auto run = bench.new_run(0, false);
    mv::cli::run_cli_agent(run, mv::cli::HarnessRunOptions{});
    run->with_state([&](mv::runs::RunState& s) {
      for (const auto& e : s.events) rows.emplace_back(e.at, mv::runs::stored_event_text(e.event));
    });
  }
  const auto insert_text = [](std::size_t n) {
    std::string sql = "INSERT OR REPLACE INTO agent_events(run_id, seq, at, event) VALUES ";
    for (std::size_t i = 0; i < n; ++i) sql += i ? ",(?,?,?,?)" : "(?,?,?,?)";
    return sql;
  };
  int n = 0;
  for (auto _ : st) {
    const std::string id = "bare-" + std::to_string(n++);
    bench.state().db.with([&](mv::app::Connection& db) {
      sqlite3* h = db.getHandle();
      sqlite3_stmt* many = nullptr;
      sqlite3_stmt* one = nullptr;
      sqlite3_prepare_v2(h, insert_text(per_statement).c_str(), -1, &many, nullptr);
      sqlite3_prepare_v2(h, insert_text(1).c_str(), -1, &one, nullptr);
      const auto put = [&](std::size_t first, std::size_t count) {
        sqlite3_stmt* q = count == 1 ? one : many;
        for (std::size_t r = 0; r < count; ++r) {
          const auto& [at, text] = rows[first + r];
          const int b = static_cast<int>(r * 4);
          sqlite3_bind_text(q, b + 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
          sqlite3_bind_int64(q, b + 2, static_cast<std::int64_t>(first + r));
          sqlite3_bind_text(q, b + 3, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
          sqlite3_bind_text(q, b + 4, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        }
        if (sqlite3_step(q) != SQLITE_DONE) st.SkipWithError(sqlite3_errmsg(h));
        sqlite3_reset(q);
      };
      for (std::size_t i = 0; i < rows.size(); i += 256) {
        sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        const std::size_t end = std::min(rows.size(), i + 256);
        std::size_t r = i;
        for (; r + per_statement <= end; r += per_statement) put(r, per_statement);
        for (; r < end; ++r) put(r, 1);
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
      }
      sqlite3_finalize(many);
      sqlite3_finalize(one);
    });
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  st.counters["events"] = static_cast<double>(rows.size());
}
// Arg: rows per INSERT statement.
BENCHMARK(BM_StoreBareClaude100MB)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The peer: the same file through the same kind of pipe (`cat`), read by the bare line reader.
void BM_ReadLinesClaude100MB(benchmark::State& st) { read_pipe(st, false, claude_file_100mb()); }
BENCHMARK(BM_ReadLinesClaude100MB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// From the stop request to the run's return, the tool's whole group killed: a silent
// stand-in that ignores SIGTERM and keeps a grandchild.
void BM_HarnessStop(benchmark::State& st) {
  HarnessBench bench("trap '' TERM\necho $$ >\"$HOME/pid\"\nsleep 60 &\nsleep 60\n");
  const auto pid_file = bench.root() / "home" / "pid";
  int n = 0;
  for (auto _ : st) {
    std::filesystem::remove(pid_file);
    auto run = bench.new_run(n++);
    std::thread worker([run] { mv::cli::run_cli_agent(run, mv::cli::HarnessRunOptions{}); });
    pid_t pid = 0;
    while (pid == 0) {
      std::ifstream in(pid_file);
      if (!(in >> pid)) pid = 0;
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the grandchild is started
    const auto t0 = std::chrono::steady_clock::now();
    mv::runs::stop_live_run(*run);
    // The run returns once the group was killed and its leader reaped.
    worker.join();
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_HarnessStop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
