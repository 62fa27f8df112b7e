// Text extraction over real files written by the test: PDFs drawn with cairo, zip containers,
// HTML, RTF, Markdown, code and UTF-16 texts.
#include "library/extract.hpp"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_home.hpp"

namespace mv::library::extract {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using mv::testing::write_file;

// The documents of make_docs.py, written once for the whole suite.
const fs::path& docs() {
  static const fs::path dir = [] {
    fs::path d = fs::path("/tmp") / ("mv-library-docs-" + std::to_string(::getpid()));
    const std::string cmd = "/usr/bin/python3 " + (mv::testing::source_dir() / "tests/library/make_docs.py").string() +
                            " " + d.string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_docs.py failed");
    return d;
  }();
  return dir;
}

class ExtractTest : public mv::testing::TempHomeTest {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = scratch() / name;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  static std::string one_page(const Result<std::vector<ExtractedPage>>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    EXPECT_EQ(r->size(), 1u);
    EXPECT_FALSE(r->front().page.has_value());
    return r->front().text;
  }
};

static void TearDownDocs() { std::error_code ec; fs::remove_all(docs(), ec); }
struct DocsCleanup : ::testing::Environment {
  void TearDown() override { TearDownDocs(); }
};
[[maybe_unused]] const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new DocsCleanup);

TEST_F(ExtractTest, PdfKeepsPageNumbersSkipsTheEmptyPageAndJoinsBrokenWords) {
  auto r = extract_text(docs() / "three.pdf");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].page, 1u);
  EXPECT_THAT((*r)[0].text, HasSubstr("lighthouses"));
  EXPECT_EQ((*r)[1].page, 3u);
  EXPECT_THAT((*r)[1].text, HasSubstr("oillamp"));
}

TEST_F(ExtractTest, PdfFailures) {
  auto scan = extract_text(docs() / "scan.pdf");
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error(), "No text found (a scanned PDF? image-only PDFs are not supported)");
  auto junk = extract_text(put("junk.pdf", "this is not a pdf at all"));
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), "Could not read this PDF (unsupported or damaged)");
}

TEST_F(ExtractTest, APdfIsReadThroughTheModuleBesideTheProgramAndOneThatCannotBeUsedSaysWhy) {
  // A program that does not link the module, alone in a folder: the module it looks for beside
  // it is missing, broken, no module, or of another version; then the real one.
  const fs::path folder = scratch() / "alone";
  fs::create_directories(folder);
  const fs::path reader = folder / "pdf_reader";
  fs::copy_file(MV_LIBRARY_PDF_READER, reader);
  const fs::path module = folder / "libmv_pdf.so";
  const std::string needs = "Reading PDF files needs the library " + module.string() + ", which ";
  auto read = [&] {
    auto ran = process::run({.argv = {reader.string(), (docs() / "three.pdf").string()}},
                            {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(ran.ok());
    return ran.ok() ? *ran : process::RunOutput{};
  };
  struct Case {
    const char* from;     // copied in as the module; nullptr: `content` is written instead
    const char* content;  // nullptr (and no `from`): no module file
    std::string said;
  } cases[] = {
      {nullptr, nullptr, needs + "is missing.\n"},
      {nullptr, "not a shared object", needs + "could not be opened ("},
      {MV_NO_MODULE, nullptr, needs + "is not a module of Morrowvane.\n"},
      {MV_STALE_PDF_MODULE, nullptr, needs + "belongs to another version of Morrowvane.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    fs::remove(module);
    if (c.from) fs::copy_file(c.from, module);
    else if (c.content) write_file(module, c.content);
    const auto ran = read();
    EXPECT_EQ(ran.status.code, 1) << ran.err;
    EXPECT_EQ(ran.err.rfind(c.said, 0), 0u) << ran.err;
  }
  fs::remove(module);
  fs::copy_file(MV_PDF_MODULE, module);
  const auto ran = read();
  EXPECT_TRUE(ran.status.success()) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("1: First page about lighthouses"));
  EXPECT_THAT(ran.out, HasSubstr("oillamp"));
}

TEST_F(ExtractTest, HyphenBreaksJoinOnlyBeforeALowerCaseLetter) {
  EXPECT_EQ(clean_pdf_page("oil-\nlamp"), "oillamp");
  EXPECT_EQ(clean_pdf_page("North-\nEast"), "North-\nEast");
  EXPECT_EQ(clean_pdf_page("12-\n34"), "12-\n34");
  EXPECT_EQ(clean_pdf_page("soft\u00ADhyphen"), "softhyphen");
  EXPECT_EQ(clean_pdf_page("\u00E9t\u00E9-\n\u00E9t\u00E9"), "\u00E9t\u00E9\u00E9t\u00E9");
}

TEST_F(ExtractTest, ZipContainers) {
  EXPECT_EQ(one_page(extract_text(docs() / "report.docx")), "Hello\nTom & Jerry\ttabbed\nA\n\tB");
  EXPECT_EQ(one_page(extract_text(docs() / "notes.odt")), "Title\none\ttwo\tthree\na bc");
  auto missing = extract_text(docs() / "nodoc.docx");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Document is missing word/document.xml (damaged or password-protected)");
  auto not_zip = extract_text(put("fake.docx", "plain words"));
  ASSERT_FALSE(not_zip.ok());
  EXPECT_THAT(not_zip.error(), HasSubstr("Not a valid zip-based document: "));
}

TEST_F(ExtractTest, AZipEntryIsReadOnlyUpToItsCap) {
  const std::string text = one_page(extract_text(docs() / "huge.docx"));
  EXPECT_THAT(text, HasSubstr("kept head"));
  EXPECT_THAT(text, Not(HasSubstr("lost tail")));
}

TEST_F(ExtractTest, UnsupportedTypesAreRefusedBeforeTheFileIsOpened) {
  struct Case {
    std::string name;
    std::string ext;
  };
  for (const Case& c : {Case{"sheet.xlsx", "xlsx"}, Case{"slides.pptx", "pptx"}, Case{"archive.tar.gz", "gz"},
                        Case{"README", ""}, Case{".profile", ""}}) {
    auto r = extract_text(scratch() / "absent" / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Unsupported file type (." + c.ext +
                             "). Supported: PDF, DOCX, ODT, RTF, HTML, Markdown, text and code.")
        << c.name;
  }
  EXPECT_EQ(one_page(extract_text(put("Notes.TXT", "upper-case extension"))), "upper-case extension");
}

TEST_F(ExtractTest, Html) {
  struct Case {
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      {"<html><head><title>T</title></head><body><script>var x = 1;</script><style>p{}</style>"
       "<p>One</p><div>Two<br>Three</div><!-- gone --></body></html>",
       "One\n\nTwo\nThree"},
      {"<p>&lt;p&gt; stays &AMP; &#8212; &#x2014; &#xD800; a&nbsp;b &hellip;</p>",
       "<p> stays &AMP; \u2014 \u2014 &#xD800; a b \u2026"},
      {"<p>a</p>\n\n\n\n<p>b   </p>", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_page(extract_text(put("page.html", c.html))), c.text) << c.html;
  auto only_code = extract_text(put("code.htm", "<script>alert(1)</script><style>b{}</style>"));
  ASSERT_FALSE(only_code.ok());
  EXPECT_EQ(only_code.error(), "No text found in this file");
}

TEST_F(ExtractTest, Rtf) {
  struct Case {
    std::string rtf;
    std::string text;
  };
  const Case cases[] = {
      {R"({\rtf1{\fonttbl{\f0 Times;}}\f0 Caf\'e9 au lait\par next})", "Caf\u00E9 au lait\nnext"},
      {R"({\rtf1 caf\u233\'e9 ok})", "caf\u00E9 ok"},
      {R"({\rtf1 x\u8364?y})", "x\u20ACy"},
      {R"({\rtf1 keep{\*\generator Word;}{\pict 0102}\tab end})", "keep\tend"},
      {R"({\rtf1 a\{b\}\\c\~d\_e})", "a{b}\\c d-e"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.rtf;
  EXPECT_EQ(one_page(extract_text(put("letter.rtf", cases[0].rtf))), cases[0].text);
}

TEST_F(ExtractTest, PlainTextEncodingsAndTheBinaryProbe) {
  const std::string utf16le = std::string("\xFF\xFE", 2) + std::string("h\0i\0 \0\xE9\0", 8);
  EXPECT_EQ(one_page(extract_text(put("le.txt", utf16le))), "hi \u00E9");
  const std::string utf16be = std::string("\xFE\xFF", 2) + std::string("\0o\0k\xD8\x00", 6);
  EXPECT_EQ(one_page(extract_text(put("be.txt", utf16be))), "ok\uFFFD");
  auto no_bom = extract_text(put("nobom.txt", utf16le.substr(2)));
  ASSERT_FALSE(no_bom.ok());
  EXPECT_EQ(no_bom.error(), "Looks like a binary file");
  EXPECT_EQ(one_page(extract_text(put("bom.md", "\xEF\xBB\xBF# Title"))), "# Title");
  EXPECT_EQ(one_page(extract_text(put("bad.py", "x = '\xFF'"))), "x = '\uFFFD'");

  std::string zero_at_4095(5000, 'a');
  zero_at_4095[4095] = '\0';
  auto r = extract_text(put("z1.log", zero_at_4095));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Looks like a binary file");
  std::string zero_at_4096(5000, 'a');
  zero_at_4096[4096] = '\0';
  EXPECT_EQ(one_page(extract_text(put("z2.log", zero_at_4096))).size(), 5000u);
}

TEST_F(ExtractTest, TheBudgetCutsLongTexts) {
  const std::string five_million(5'000'000, 'w');
  EXPECT_EQ(one_page(extract_text(put("long.txt", five_million))).size(), kTextBudgetChars);
  // Four-byte characters: the budget's 3,000,000 characters are 12,000,000 bytes, which is all a
  // plain-text file is read for.
  std::string wide;
  for (int i = 0; i < 3'100'000; ++i) wide += "\U0001F600";
  const std::string text = one_page(extract_text(put("wide.md", wide)));
  EXPECT_EQ(text.size(), kTextBudgetChars * 4);
  EXPECT_EQ(text, wide.substr(0, kTextBudgetChars * 4));
}

TEST_F(ExtractTest, MarkupFilesOverTheWalkLimitAreRefused) {
  const fs::path p = scratch() / "big.html";
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p);
    f << "<p>x</p>";
  }
  fs::resize_file(p, kMarkupFileLimit + 1);
  auto r = extract_text(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This file is too large to index (over 40,000,000 bytes).");
}

TEST_F(ExtractTest, ReadFailuresNameTheSystemReason) {
  auto r = extract_text(scratch() / "missing.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("Cannot read file: No such file or directory"));
}

}  // namespace
}  // namespace mv::library::extract
