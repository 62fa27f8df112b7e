#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "shell/autostart.hpp"
#include "support/temp_home.hpp"

namespace mv::shell {
namespace {

class AutostartTest : public mv::testing::TempHomeTest {};

TEST_F(AutostartTest, EnableWritesAnEntryThatStartsHidden) {
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_EQ(autostart::entry_path(), home() / ".config" / "autostart" / "morrowvane.desktop");
  ASSERT_TRUE(autostart::enable("/opt/Morrow Vane/bin/morrowvane").ok());
  EXPECT_TRUE(autostart::is_enabled());
  const std::string text = mv::testing::read_file(autostart::entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Morrow Vane/bin/morrowvane\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);

  // Enabling twice replaces the entry; disabling twice is no failure.
  ASSERT_TRUE(autostart::enable("/usr/bin/morrowvane").ok());
  EXPECT_NE(mv::testing::read_file(autostart::entry_path()).find("Exec=/usr/bin/morrowvane --hidden\n"),
            std::string::npos);
  ASSERT_TRUE(autostart::disable().ok());
  EXPECT_FALSE(autostart::is_enabled());
  EXPECT_TRUE(autostart::disable().ok());

  // A path that would break the entry's lines is refused and nothing is written.
  EXPECT_FALSE(autostart::enable("/tmp/x\nHidden=true\nExec=/bin/evil").ok());
  EXPECT_FALSE(autostart::is_enabled());
}

// What is not a file at the entry's place is no entry, and answers at once: a FIFO is not waited
// on, a link to /dev/zero is not read.
TEST_F(AutostartTest, SomethingThatIsNotAFileAtTheEntrysPlaceIsNoEntry) {
  const std::filesystem::path entry = autostart::entry_path();
  std::filesystem::create_directories(entry.parent_path());
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_FALSE(autostart::is_enabled());
  std::filesystem::remove(entry);
  std::filesystem::create_symlink("/dev/zero", entry);
  EXPECT_FALSE(autostart::is_enabled());
  // Enabling replaces it with a real entry.
  ASSERT_TRUE(autostart::enable("/usr/bin/morrowvane").ok());
  EXPECT_TRUE(autostart::is_enabled());
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(entry)));
}

TEST(AutostartQuoting, ReservedCharactersAreEscaped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/morrowvane", "/usr/bin/morrowvane"},
      {"/a b/m", "\"/a b/m\""},
      {"/a$b/m", "\"/a\\\\$b/m\""},
      {"/a\"b/m", "\"/a\\\\\"b/m\""},
      {"/100%/m", "\"/100%%/m\""},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::exec_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mv::shell
