#include <gtest/gtest.h>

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
