/*
 * Drives the project list through its functions and, for the missing-folder mark, through the
 * list_projects command, against a real database and real folders. Adding resolves the path first
 * and then looks for an entry with that folder, so one folder gives one row however it is spelled.
 * Listing returns the newest entry first, and removal touches the row alone. Failures are compared
 * as exact text.
 */
#include "app/projects.hpp"

#include <map>
#include <regex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app_fixture.hpp"

namespace mv::app {
namespace {

namespace fs = std::filesystem;
using mv::testing::write_file;
using testing::AppTest;

class ProjectsTest : public AppTest {
 protected:
  // A failure is recorded without ending the test and gives an empty Project, so callers still
  // reach their later steps, such as putting the working directory back.
  Project add_ok(const std::string& path) {
    auto p = add_project(state(), path);
    EXPECT_TRUE(p.ok()) << path << ": " << (p.ok() ? "" : p.error());
    return p.ok() ? *p : Project{};
  }
  // Needs an intact projects table, as the result is dereferenced without a check.
  std::size_t count() { return list_projects(state())->size(); }
};

TEST_F(ProjectsTest, SameFolderByAnySpellingGivesTheFirstEntry) {
  EXPECT_EQ(count(), 0u);
  const fs::path folder = scratch() / "work" / "app";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, scratch() / "alias");

  const Project first = add_ok(folder.string());
  // The id has the form of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(first.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(first.name, "app");
  EXPECT_EQ(first.path, folder.string());
  EXPECT_TRUE(std::regex_match(first.added_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  // The last two spellings are relative, so they name the folder only while work is the current
  // directory. That setting belongs to the whole process and is restored after the loop.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(scratch() / "work");
  const std::string spellings[] = {folder.string(),
                                   folder.string() + "/",
                                   (scratch() / "alias").string(),
                                   (scratch() / "work" / "." / "app" / ".." / "app").string(),
                                   "app",
                                   "./app/"};
  for (const auto& s : spellings) {
    const Project again = add_ok(s);
    // Comparing the whole JSON shows that the id and the time of adding are also those of the
    // first entry.
    EXPECT_EQ(json::write(again.to_json()), json::write(first.to_json())) << s;
  }
  fs::current_path(old_cwd);
  EXPECT_EQ(count(), 1u);
}

// Paths are not trimmed here: with a blank on each side, the existing dir is reported as missing.
// No refused path may leave a row behind.
TEST_F(ProjectsTest, RefusesWhatIsNotAnExistingFolder) {
  write_file(scratch() / "notes.txt", "x");
  fs::create_directories(scratch() / "dir");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(scratch() / "notes.txt").string(),
       "\"" + (scratch() / "notes.txt").string() + "\" is not a folder. Choose a project directory."},
      {(scratch() / "missing").string(),
       "Cannot open \"" + (scratch() / "missing").string() + "\": No such file or directory (os error 2)"},
      {" " + (scratch() / "dir").string() + " ",
       "Cannot open \" " + (scratch() / "dir").string() + " \": No such file or directory (os error 2)"},
      {"", "Cannot open \"\": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto p = add_project(state(), c.path);
    ASSERT_FALSE(p.ok()) << c.path;
    EXPECT_EQ(p.error(), c.error);
  }
  EXPECT_EQ(count(), 0u);
}

// The root has no last path component to serve as a name, so the path itself is used.
TEST_F(ProjectsTest, RootFolderIsNamedByItsWholePath) {
  const Project root = add_ok("/");
  EXPECT_EQ(root.path, "/");
  EXPECT_EQ(root.name, "/");
}

TEST_F(ProjectsTest, NewestFirstAndReaddingAfterRemovalMakesANewEntry) {
  std::vector<std::string> ids;
  for (const char* name : {"one", "two", "three"}) {
    fs::create_directories(scratch() / name);
    ids.push_back(add_ok((scratch() / name).string()).id);
    // Entries a few milliseconds apart differ in their millisecond texts.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  auto list = list_projects(state());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "three");
  EXPECT_EQ((*list)[1].name, "two");
  EXPECT_EQ((*list)[2].name, "one");

  ASSERT_TRUE(remove_project(state(), ids[0]).ok());
  // Removing an id that no row has succeeds and changes nothing: three entries less "one" leaves
  // two.
  ASSERT_TRUE(remove_project(state(), "unknown").ok());
  EXPECT_EQ(count(), 2u);
  EXPECT_TRUE(fs::is_directory(scratch() / "one"));  // only the row goes
  const Project again = add_ok((scratch() / "one").string());
  EXPECT_NE(again.id, ids[0]);
  // The folder added first now leads the list, because its new entry has the latest time.
  EXPECT_EQ(list_projects(state())->front().id, again.id);
}

class ProjectCommandsTest : public AppTest {
 protected:
  void register_commands(CommandTable& t) override { register_app_commands(t); }
};

// The list the pages show marks a saved folder that is gone, so it can be located or removed.
TEST_F(ProjectCommandsTest, TheListMarksAFolderThatIsGone) {
  for (const char* name : {"kept", "moved"}) {
    fs::create_directories(scratch() / name);
    ASSERT_TRUE(add_project(state(), (scratch() / name).string()).ok());
  }
  fs::remove(scratch() / "moved");
  std::map<std::string, bool> found;
  // Keyed by name, so the check does not depend on the order of the list.
  for (const auto& p : driver().ok("list_projects")) found[p["name"].get<std::string>()] = p["found"].get<bool>();
  EXPECT_EQ(found, (std::map<std::string, bool>{{"kept", true}, {"moved", false}}));
}

TEST_F(ProjectsTest, DatabaseFailureIsReported) {
  // The folder must exist, or the add would stop at the path and never reach the database.
  fs::create_directories(scratch() / "p");
  exec("DROP TABLE projects");
  EXPECT_EQ(add_project(state(), (scratch() / "p").string()).error(), "Database error: no such table: projects");
  EXPECT_EQ(list_projects(state()).error(), "Database error: no such table: projects");
}

}  // namespace
}  // namespace mv::app
