// Saving a text the page chose a place for, and showing a file in the file manager, through
// the real command table, real files and stand-in desktop programs on PATH.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "platform/commands.hpp"
#include "platform/files.hpp"
#include "support/command_driver.hpp"
#include "support/desktop_programs.hpp"
#include "support/temp_home.hpp"

namespace mv::platform {
namespace {

namespace fs = std::filesystem;
using mv::testing::CommandDriver;
using mv::testing::read_file;
using mv::testing::write_file;

// Gives each test a table with the platform commands, a home with an "exports" folder as a
// permitted target, and a scratch folder beside the home as a place that must be refused. Tests
// call save_text directly or go through the table with a CommandDriver.
class PlatformFilesTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    register_platform_commands(table);
    fs::create_directories(home() / "exports");
    fs::create_directories(scratch());
  }
  // Puts a space after each name, so a folder with one file gives "activity.txt " with the space
  // at the end. The order of several names is not fixed.
  std::string names_in(const fs::path& dir) {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir)) out += e.path().filename().string() + " ";
    return out;
  }
  app::CommandTable table;
};

TEST_F(PlatformFilesTest, SavesANewFileAndReplacesAnOldOneWholeLeavingNoTemporaryFile) {
  const fs::path target = home() / "exports" / "activity.txt";
  auto first = save_text(home(), target.string(), "first text that is rather long\n");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, fs::canonical(target).string());
  // The second text is shorter on purpose: written over the first without cutting the file, it
  // would leave the end of the longer text behind.
  auto second = save_text(home(), target.string(), "short\n");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(target), "short\n");
  // The whole listing is compared, so a temporary file left by either save would show up here.
  EXPECT_EQ(names_in(home() / "exports"), "activity.txt ");
}

TEST_F(PlatformFilesTest, RefusesPathsOutsideHomeOrUnfitAndWritesNothing) {
  // This link lies inside the home but leads out of it, so a check on the spelling of the path
  // alone would let it through.
  fs::create_symlink(scratch(), home() / "out");
  write_file(home() / "a-file", "keep");
  fs::create_directories(home() / "folder");
  struct Case {
    std::string path;
    std::string reason;  // the end of the error text
  };
  // The NUL is added as a string of length one, because a zero inside a plain literal would end
  // the text there. The ".." row starts with the home path and still ends up in scratch. The last
  // three rows carry the Linux errors ENOENT (2), ENOTDIR (20) and EISDIR (21).
  const Case cases[] = {
      {"relative.txt", "the path is not absolute."},
      {std::string((home() / "nul").string()) + std::string(1, '\0') + "x", "the path holds a NUL character."},
      {(scratch() / "x.txt").string(), "choose a place inside your home folder (" + home().string() + ")."},
      {(home() / "out" / "x.txt").string(), "choose a place inside your home folder (" + home().string() + ")."},
      {(home() / ".." / "scratch" / "x.txt").string(), "choose a place inside your home folder (" + home().string() + ")."},
      {(home() / "missing" / "x.txt").string(), "No such file or directory (os error 2)."},
      {(home() / "a-file" / "x.txt").string(), "Not a directory (os error 20)."},
      {(home() / "folder").string(), "Is a directory (os error 21)."},
  };
  for (const auto& c : cases) {
    auto r = save_text(home(), c.path, "text");
    ASSERT_FALSE(r) << c.path;
    // The full message is compared, with the path as the caller gave it and not as it was
    // resolved.
    EXPECT_EQ(r.error(), "Could not save " + c.path + ": " + c.reason);
  }
  // Three rows aim at this folder by different ways: directly, through the link and through "..".
  // None may leave even a temporary file.
  EXPECT_TRUE(fs::is_empty(scratch()));
  EXPECT_EQ(read_file(home() / "a-file"), "keep");
}

TEST_F(PlatformFilesTest, SaveCommandAnswersThePathAndChecksItsArguments) {
  CommandDriver driver(table);
  const fs::path target = home() / "exports" / "log.json";
  json::Ordered args = json::Ordered::object();
  args["path"] = target.string();
  args["text"] = "[1]\n";
  auto a = driver.call_json("platform_save_text", args);
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(a.value, json::Ordered(fs::canonical(target).string()));
  EXPECT_EQ(read_file(target), "[1]\n");

  args["path"] = (scratch() / "log.json").string();
  a = driver.call_json("platform_save_text", args);
  ASSERT_FALSE(a.ok);
  // Only the start is compared here; the test above covers the exact reasons.
  EXPECT_EQ(a.error().rfind("Could not save " + (scratch() / "log.json").string() + ": ", 0), 0u) << a;

  a = driver.call("platform_save_text", R"({"text":"x"})");
  ASSERT_FALSE(a.ok);
  // The error has to name the missing argument, so that the caller can tell which one it was.
  EXPECT_NE(a.error().find("path"), std::string::npos) << a;
}

class RevealTest : public PlatformFilesTest {
 protected:
  void SetUp() override {
    PlatformFilesTest::SetUp();
    desktop.emplace(scratch());
  }
  void TearDown() override {
    desktop.reset();
    PlatformFilesTest::TearDown();
  }
  void program(const std::string& name, int exit_code) { desktop->program(name, exit_code); }
  std::string args_of(const std::string& name) { return desktop->args_of(name); }
  std::optional<mv::testing::DesktopPrograms> desktop;
};

TEST_F(RevealTest, AsksTheFileManagerToSelectTheItemAndFallsBackToTheFolderNeverTheFile) {
  const fs::path file = home() / "exports" / "report one.txt";
  write_file(file, "x");
  // Exit code 1 plays a desktop whose file manager does not take the request, which forces the
  // fallback to xdg-open.
  program("dbus-send", 1);
  program("xdg-open", 0);
  CommandDriver driver(table);
  json::Ordered args = json::Ordered::object();
  args["path"] = file.string();
  auto a = driver.call_json("platform_reveal", args);
  ASSERT_TRUE(a.ok) << a;
  // The item is passed as a file URI, so the space in "report one.txt" has to appear as %20.
  EXPECT_NE(args_of("dbus-send").find("org.freedesktop.FileManager1.ShowItems\narray:string:file://" +
                                      (home() / "exports").string() + "/report%20one.txt\n"),
            std::string::npos);
  // xdg-open gets the plain path of the folder and nothing else. Given the file, it would open it
  // in whatever program handles that type.
  EXPECT_EQ(args_of("xdg-open"), (home() / "exports").string() + "\n");
}

TEST_F(RevealTest, AMissingPathIsAnErrorAndStartsNothing) {
  program("dbus-send", 0);
  program("xdg-open", 0);
  CommandDriver driver(table);
  const std::string missing = (home() / "gone.txt").string();
  json::Ordered args = json::Ordered::object();
  args["path"] = missing;
  auto a = driver.call_json("platform_reveal", args);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "That file does not exist: " + missing);
  // A program started by mistake would write its arguments a moment later, so checking at once
  // could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(scratch() / "dbus-send.args"));
  EXPECT_FALSE(fs::exists(scratch() / "xdg-open.args"));
}

}  // namespace
}  // namespace mv::platform
