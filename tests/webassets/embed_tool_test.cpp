// The build step that embeds web/dist, run on a small fixture folder.
#include <sys/wait.h>

#include <openssl/evp.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace mv::webassets {
namespace {

namespace fs = std::filesystem;

// Builds the policy's source expression for a script apart from the tool's own code, so the tests
// compare two separate computations.
std::string csp_hash(const std::string& script) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), md, &len, EVP_sha256(), nullptr);
  // 32 hash bytes give 4 * ((32 + 2) / 3) = 44 characters; the extra one holds the terminating NUL
  // that EVP_EncodeBlock writes, and the resize below cuts it off.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len))));
  return "'sha256-" + b64 + "'";
}

class EmbedToolTest : public mv::testing::TempHomeTest {
 protected:
  // Runs the real tool on dist and returns the C++ source it wrote. The fallback page is written
  // first on each run, so the tool has something to embed when dist has no index.html.
  std::string run_tool(const fs::path& dist) {
    const fs::path fallback = scratch() / "builtin";
    mv::testing::write_file(fallback / "index.html", "<p>not built</p>");
    const fs::path out = scratch() / "out.cpp";
    // Without the optional shell folder argument, the entry counts come from dist or the fallback
    // alone.
    const std::string cmd = std::string("'") + MV_EMBED_TOOL + "' '" + dist.string() + "' '" +
                            fallback.string() + "' '" + out.string() + "'";
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
    // string.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return mv::testing::read_file(out);
  }
};

TEST_F(EmbedToolTest, InlineScriptsOfTheEntryDocumentAreHashedForThePolicy) {
  const fs::path dist = scratch() / "dist";
  // The newlines and the capital in getItem matter: the hash must cover the body exactly as
  // written, though the upper-case tag around it is found ignoring case.
  const std::string palette = "\n  try { const v = localStorage.getItem(\"mv.vars\"); } catch {}\n";
  const std::string start = "import('/_app/start.js')";
  mv::testing::write_file(dist / "index.html",
                          "<!doctype html><html><head>"
                          "<SCRIPT>" + palette + "</SCRIPT>"
                          "<script type=\"module\" src=\"/_app/app.js\"></script>"
                          "<script type=\"module\">" + start + "</script>"
                          "<style>html{background:#120b08}</style>"
                          "</head><body></body></html>");
  mv::testing::write_file(dist / "_app" / "app.js", "export {}");
  mv::testing::write_file(dist / "_app" / "immutable" / "x.css", "a{}");

  const std::string out = run_tool(dist);
  EXPECT_NE(out.find(csp_hash(palette)), std::string::npos);
  EXPECT_NE(out.find(csp_hash(start)), std::string::npos);
  EXPECT_EQ(out.find(csp_hash("")), std::string::npos) << "an external script is not hashed";
  // The two are palette and start; the script with a src and the style element add none.
  EXPECT_NE(out.find("kInlineScriptHashCount = 2;"), std::string::npos);
  EXPECT_NE(out.find("\"/_app/app.js\", \"text/javascript; charset=utf-8\""), std::string::npos);
  EXPECT_NE(out.find("\"/_app/immutable/x.css\""), std::string::npos);
  // index.html, app.js and x.css.
  EXPECT_NE(out.find("kEntryCount = 3;"), std::string::npos);
  EXPECT_NE(out.find("kFrontEndBuilt = true;"), std::string::npos);
}

TEST_F(EmbedToolTest, WithoutABuiltFrontEndTheBuiltInPageIsStored) {
  // This folder is not created, so the tool finds no index.html there and embeds the single
  // fallback page.
  const std::string out = run_tool(scratch() / "no-dist");
  EXPECT_NE(out.find("kFrontEndBuilt = false;"), std::string::npos);
  EXPECT_NE(out.find("\"/index.html\""), std::string::npos);
  EXPECT_NE(out.find("kEntryCount = 1;"), std::string::npos);
}

}  // namespace
}  // namespace mv::webassets
