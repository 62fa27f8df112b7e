/*
 * Checks which leftovers in a temporary folder are swept: an entry goes when its name has a known
 * prefix and its last-write time is at least an hour old. The fixture builds entries under one
 * folder and sets their times back from one fixed instant, which the direct sweep tests also pass
 * to the sweep. Further cases cover symbolic links, the sweep made by the setup hook, and a folder
 * that doesn't exist.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/states.hpp"
#include "startup/setup.hpp"
#include "startup/temp_sweep.hpp"
#include "support/temp_home.hpp"

namespace mv::startup {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::system_clock;

class TempSweepTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    tmp = scratch() / "tmp";
    fs::create_directories(tmp);
    // Read once per test, so ages and sweep share the same instant. The entry aged exactly 60
    // minutes depends on this: a second clock reading would make it slightly older.
    now = system_clock::now();
  }
  // Sets the last-write time of the entry itself (a link is not followed).
  void age(const fs::path& p, system_clock::duration ago) {
    // A negative age gives a time in the future, as the -30 minute case uses.
    const auto t = now - ago;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    // Both access and write times are set, split into whole seconds and the rest: 1500000000 ns
    // becomes 1 s and 500000000 ns.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  fs::path folder(const std::string& name, system_clock::duration ago) {
    const fs::path p = tmp / name;
    mv::testing::write_file(p / "inner" / "file.txt", "x");
    // Aging comes last, because creating entries inside the folder renews its write time. The
    // contents stay fresh, so an old folder must go by its own time alone.
    age(p, ago);
    return p;
  }
  fs::path tmp;
  system_clock::time_point now;
};

TEST_F(TempSweepTest, AgeDecidesForOurPrefixesOnly) {
  // The names kept at 600 minutes are far past the limit, so only their prefix can save them:
  // another word, a capital letter, or text in front.
  struct Case {
    const char* name;
    system_clock::duration ago;
    bool removed;
  } cases[] = {
      {"morrowvane-view-59", minutes(59), false},
      {"morrowvane-view-61", minutes(61), true},
      {"morrowvane-chrome-61", minutes(61), true},
      {"morrowvane-chrome-exact", minutes(60), true},
      {"morrowvane-view-future", -minutes(30), false},
      {"morrowvane-other-61", minutes(600), false},
      {"Morrowvane-view-61", minutes(600), false},
      {"x-morrowvane-view-61", minutes(600), false},
      // A crashed eval's test-check folder.
      {"morrowvane-checktest-61", minutes(61), true},
      {"morrowvane-checktest-59", minutes(59), false},
  };
  for (const auto& c : cases) folder(c.name, c.ago);
  // A plain file under a folder prefix is swept too; the entry's type doesn't matter.
  mv::testing::write_file(tmp / "morrowvane-view-file", "plain file");
  age(tmp / "morrowvane-view-file", minutes(120));
  // A crashed check's output file, old and new.
  mv::testing::write_file(tmp / "morrowvane-check-1.log", "old");
  age(tmp / "morrowvane-check-1.log", minutes(61));
  mv::testing::write_file(tmp / "morrowvane-check-2.log", "new");
  age(tmp / "morrowvane-check-2.log", minutes(10));

  sweep_temp(tmp, now);

  for (const auto& c : cases) EXPECT_EQ(!fs::exists(tmp / c.name), c.removed) << c.name;
  EXPECT_FALSE(fs::exists(tmp / "morrowvane-view-file"));
  EXPECT_FALSE(fs::exists(tmp / "morrowvane-check-1.log"));
  EXPECT_TRUE(fs::exists(tmp / "morrowvane-check-2.log"));
}

TEST_F(TempSweepTest, LinksAreRemovedAsLinksAndTheirTargetsKept) {
  const fs::path outside = scratch() / "outside";
  mv::testing::write_file(outside / "keep.txt", "precious");

  // A link at the top level, and a link inside an old folder, both pointing outside.
  fs::create_directory_symlink(outside, tmp / "morrowvane-chrome-link");
  age(tmp / "morrowvane-chrome-link", minutes(120));
  const fs::path dir = folder("morrowvane-view-withlink", minutes(120));
  fs::create_directory_symlink(outside, dir / "inner" / "out");
  age(dir, minutes(120));

  sweep_temp(tmp, now);

  // symlink_status looks at the entry itself, so a link left behind would be seen even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "morrowvane-chrome-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(mv::testing::read_file(outside / "keep.txt"), "precious");
}

// The setup hook sweeps the temporary folder it is given before anything else.
TEST_F(TempSweepTest, TheSetupHookRemovesAnHourOldViewFolderAndKeepsANewerOne) {
  folder("morrowvane-view-old", minutes(61));
  // Setup is handed no clock value, so 59 minutes leaves about a minute for the test to run before
  // this folder would count as old.
  folder("morrowvane-view-new", minutes(59));
  folder("morrowvane-notes-old", minutes(600));
  fs::create_directories(data_dir());
  app::StateRegistry states;
  auto st = setup(SetupInput{{"morrowvane", "--hidden"}, data_dir(), tmp, nullptr, &states, nullptr});
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "morrowvane-view-old")));
  EXPECT_TRUE(fs::exists(tmp / "morrowvane-view-new" / "inner" / "file.txt"));
  EXPECT_TRUE(fs::exists(tmp / "morrowvane-notes-old"));
}

TEST_F(TempSweepTest, AMissingFolderIsNoFailure) {
  // Passing means the call returns without throwing.
  sweep_temp(scratch() / "does-not-exist", now);
  SUCCEED();
}

}  // namespace
}  // namespace mv::startup
