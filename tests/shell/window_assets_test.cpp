// The window's asset origin, without a display: only files below the images folder are
// answered, whatever form the request's path takes.
#include <gtest/gtest.h>

#include "shell/window_assets.hpp"
#include "support/temp_home.hpp"

namespace mv::shell {
namespace {

// Percent-encodes every byte except letters, digits and "-_.~", so "/" turns into "%2F" and a
// whole path fits in one component.
std::string encode_component(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned: a negative value would be undefined for std::isalnum and would
  // index outside the digits. "/" is 0x2F, so its halves 2 and 15 give "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The database really exists, one level above the folder being served, so a climbing path that got
// through would find bytes to return instead of failing for want of a file.
class WindowAssetsTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    images = data_dir() / "images";
    mv::testing::write_file(images / "a.png", "PNG BYTES");
    mv::testing::write_file(data_dir() / "morrowvane.sqlite", "DATABASE BYTES");
  }
  std::filesystem::path images;
};

TEST_F(WindowAssetsTest, TheDatabaseBesideTheImagesFolderIsRefusedInEveryForm) {
  // The page's own form: the absolute path without its leading "/", encoded whole.
  const std::string inside = encode_component(images.string().substr(1));
  const std::string dir = images.string();
  struct Case {
    std::string path;  // as the request carries it
    int status;
  } cases[] = {
      {"/" + inside + "%2Fa.png", 200},
      {dir + "/a.png", 200},
      {"/" + inside + "%2F..%2Fmorrowvane.sqlite", 403},
      {"/" + inside + "%2F%2E%2E%2Fmorrowvane.sqlite", 403},
      {"/" + inside + "%2F%2e%2e%2fmorrowvane.sqlite", 403},
      {dir + "/../morrowvane.sqlite", 403},
      {dir + "/%2E%2E/morrowvane.sqlite", 403},
      {dir + "/..%2F..%2F..%2Fetc%2Fpasswd", 403},
      {"/" + encode_component(data_dir().string().substr(1) + "/morrowvane.sqlite"), 403},
      {"/..%2Fmorrowvane.sqlite", 403},
      {"/../morrowvane.sqlite", 403},
      {"../morrowvane.sqlite", 403},
      {"/" + inside + "%2F%252E%252E%252Fmorrowvane.sqlite", 404},  // decoded once: a name, not ".."
      {"/" + inside + "%2Fa.png%00.txt", 403},
  };
  // A path that is turned down must differ in status, body and type. The header check below runs
  // for refusals too, so a 403 or 404 has to carry the policy and the allowed origin just as a 200
  // does.
  for (const auto& c : cases) {
    const FileAnswer a = window_asset_answer(images, c.path, "default-src 'self'");
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "PNG BYTES") << c.path;
      EXPECT_EQ(a.content_type, "image/png");
    } else {
      // The path is printed on failure because the cases share these lines.
      EXPECT_EQ(a.body.find("DATABASE"), std::string::npos) << c.path;
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
    bool policy = false, origin = false;
    for (const auto& [k, v] : a.headers) {
      policy = policy || (k == "Content-Security-Policy" && v == "default-src 'self'");
      origin = origin || (k == "Access-Control-Allow-Origin" && v == "mv://app");
    }
    EXPECT_TRUE(policy && origin) << c.path;
  }
}

}  // namespace
}  // namespace mv::shell
