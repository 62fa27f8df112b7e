// view_preview in the step loop: a model that sees images gets the screenshot with its next
// request; any other model reads the page as Chromium rendered it; without a browser, the file.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/preview_tool.hpp"
#include "agent/runner_fixture.hpp"
#include "preview/registry.hpp"
#include "support/ci.hpp"
#include "support/scoped_env.hpp"

namespace mv::agent::testing {
namespace {

using Answers = std::vector<json::Ordered>;

using EnvVar = mv::testing::ScopedEnv;

// One run whose model calls view_preview once and then finishes, so the first chat request shows
// the tools offered and the second carries the tool's result. A test writes its page through h
// before calling go().
struct PreviewRun {
  RunHarness h;
  std::unique_ptr<mv::testing::Standin> server;
  std::shared_ptr<preview::PreviewRegistry> previews = std::make_shared<preview::PreviewRegistry>();
  std::function<void()> before_run;  // after the model stand-in started
  // The run learns the model's capabilities from the /api/show reply, so naming vision here makes
  // it a model that sees images. Call without_browser() before go(), which runs before_run just
  // ahead of the agent.
  void go(const std::vector<std::string>& capabilities, bool with_registry = true) {
    json::Ordered caps = json::Ordered::array();
    for (const auto& c : capabilities) caps.push_back(c);
    const auto show = models::json_reply(200, json::Ordered{{"capabilities", caps}});
    server = std::make_unique<mv::testing::Standin>(models::script(
        {models::ollama_route({calls("view_preview", json::Ordered::object()), said("DONE: looked")}),
         models::Route{"POST", "/api/show", {show, show}}}));
    auto run = h.make(h.config());
    auto o = h.options(providers::LocalTarget{server->base_url()});
    if (with_registry) o.previews = previews;
    if (before_run) before_run();
    agent::run(run, std::move(o));
  }
  std::vector<json::Ordered> chats() { return bodies(*server, "/api/chat"); }
  // Gives an empty string when the run had no tool result, so a check fails with a message instead
  // of calling front() on an empty vector.
  std::string result() {
    auto r = h.of<runs::event::ToolResult>();
    return r.empty() ? std::string() : r.front().output;
  }
  // No Chromium to be found: the tool reads the page's file. PATH and HOME change only once the
  // model stand-in has started.
  void without_browser() {
    no_chrome.emplace("MORROWVANE_CHROME", "/nonexistent/chrome");
    before_run = [this] {
      path.emplace("PATH", "/nonexistent");
      home.emplace("HOME", "/nonexistent");
    };
  }
  std::optional<EnvVar> no_chrome, path, home;  // last: restored before the rest goes
  // Static, so a test that drives its own harness can use it too.
  static bool offers_tool(const json::Ordered& request) {
    for (const auto& t : request["tools"])
      if (t["function"]["name"] == "view_preview") return true;
    return false;
  }
};

// The paragraph reads differently before and after the script, so the text in a result tells
// whether the page was rendered or just read. The console line likewise needs the script to run,
// and the title's entity shows that entities are decoded.
const char* kPage =
    "<!doctype html><html><head><title>Shop &amp; Co</title></head><body style=\"margin:0;background:#12ab34\">"
    "<p id=p>from the file</p><script>document.getElementById('p').textContent='built by the script';"
    "console.log('hello from fixture')</script></body></html>";

TEST(ViewPreview, AVisionModelGetsTheScreenshotWithItsNextRequest) {
  if (!std::filesystem::exists("/usr/bin/chromium")) MV_SKIP_UNLESS_CI("Chromium is not installed");
  EnvVar chrome("MORROWVANE_CHROME", "/usr/bin/chromium");
  PreviewRun r;
  r.h.write("index.html", kPage);
  r.go({"completion", "vision"});
  auto chats = r.chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_TRUE(PreviewRun::offers_tool(chats[0]));
  bool has_image = false;
  // Base64 of a PNG starts with iVBOR, so this looks for a real screenshot and not just a filled
  // images list.
  for (const auto& m : chats[1]["messages"])
    if (m.contains("images") && !m["images"].empty() && m["images"][0].get<std::string>().starts_with("iVBOR"))
      has_image = true;
  EXPECT_TRUE(has_image);
  EXPECT_NE(r.result().find("Page: index.html\nTitle: Shop & Co\nA 1280x800 screenshot"), std::string::npos)
      << r.result();
  EXPECT_NE(r.result().find("- hello from fixture"), std::string::npos) << r.result();
}

TEST(ViewPreview, AnyOtherModelReadsTheRenderedPage) {
  if (!std::filesystem::exists("/usr/bin/chromium")) MV_SKIP_UNLESS_CI("Chromium is not installed");
  EnvVar chrome("MORROWVANE_CHROME", "/usr/bin/chromium");
  PreviewRun r;
  r.h.write("index.html", kPage);
  r.go({"completion"});
  const std::string out = r.result();
  EXPECT_NE(out.find("Visible text:\nbuilt by the script"), std::string::npos) << out;
  EXPECT_NE(out.find("Console (1 line):\n- hello from fixture"), std::string::npos) << out;
  const auto chats = r.chats();  // held: a loop over a part of a temporary reads freed memory
  for (const auto& m : chats[1]["messages"]) EXPECT_FALSE(m.contains("images"));
}

TEST(ViewPreview, WithoutABrowserTheFileIsRead) {
  PreviewRun r;
  r.without_browser();
  r.h.write("index.html", kPage);
  // The model sees images here too, but without a browser there is no screenshot to send, so it
  // gets the text report. The paragraph is the one in the file, as no script replaced it.
  r.go({"completion", "vision"});
  EXPECT_EQ(r.result(),
            "Page: index.html\nTitle: Shop & Co\nChrome is not installed, so this is the page's HTML text only: "
            "scripts did not run and the console is not available.\nConsole: no output.\nVisible text:\nfrom the "
            "file\n");
}

// Each run lacks one of the two conditions. The first request's tools are what counts, since the
// scripted model calls view_preview whether or not it was offered.
TEST(ViewPreview, OfferedOnlyWithARegistryAndAPage) {
  PreviewRun no_page;
  no_page.go({"completion"});
  EXPECT_FALSE(PreviewRun::offers_tool(no_page.chats()[0]));
  PreviewRun no_registry;
  no_registry.h.write("index.html", kPage);
  no_registry.go({"completion"}, false);
  EXPECT_FALSE(PreviewRun::offers_tool(no_registry.chats()[0]));
}

// The look for a page is made again after a step that may have written one.
TEST(ViewPreview, APageTheRunWritesIsOfferedFromTheNextStep) {
  RunHarness h;
  // Four answers make four requests. The first listing leaves chats[1] without the tool, the write
  // brings it into chats[2], and the second listing shows that the offer stays in chats[3].
  mv::testing::Standin server(models::script({models::ollama_route(
      {calls("list_files", {{"path", "."}}), calls("write_file", {{"path", "site/index.html"}, {"content", kPage}}),
       calls("list_files", {{"path", "site"}}), said("DONE: wrote it")})}));
  auto run = h.make(h.config(runs::AccessMode::auto_));
  auto o = h.options(providers::LocalTarget{server.base_url()});
  o.previews = std::make_shared<preview::PreviewRegistry>();
  agent::run(run, std::move(o));
  const auto chats = bodies(server, "/api/chat");
  ASSERT_EQ(chats.size(), 4u);
  EXPECT_FALSE(PreviewRun::offers_tool(chats[0]));
  EXPECT_FALSE(PreviewRun::offers_tool(chats[1]));
  EXPECT_TRUE(PreviewRun::offers_tool(chats[2]));
  EXPECT_TRUE(PreviewRun::offers_tool(chats[3]));
}

// The offer and the server find the page by the same rule, and the start note and the context
// count the tool they offer.
TEST(ViewPreview, APageInASubfolderIsOfferedServedAndCounted) {
  PreviewRun r;
  r.without_browser();
  r.h.write("web/index.html", kPage);
  r.go({"completion"});
  const auto chats = r.chats();
  ASSERT_FALSE(chats.empty());
  ASSERT_TRUE(PreviewRun::offers_tool(chats[0]));
  EXPECT_TRUE(r.result().starts_with("Page: web/index.html\nTitle: Shop & Co\n")) << r.result();
  const std::size_t offered = chats[0]["tools"].size();
  bool counted = false;
  // The separators on both sides keep the number whole: with 9 tools offered, a note that says 19
  // tools does not match.
  for (const auto& n : r.h.of<runs::event::Note>())
    if (n.text.starts_with("Morrowvane harness online: "))
      counted = n.text.find(" · " + std::to_string(offered) + " tools · ") != std::string::npos;
  EXPECT_TRUE(counted);
  const auto context = r.h.of<runs::event::Context>();
  ASSERT_FALSE(context.empty());
  bool listed = false;
  for (const auto& item : context.front().items) listed = listed || item.name == "view_preview";
  EXPECT_TRUE(listed);
}

TEST(ViewPreview, PageTextAndReport) {
  // The line break and spaces in the title collapse, the style and the comment vanish, and the
  // title's words also open the page text.
  auto [title, text] = page_text_from_html(
      "<title> A &amp;\n B </title><style>x{}</style><!-- c --><p>one&nbsp;&lt;two&gt;</p>\n<b>&#39;q&quot;</b>");
  EXPECT_EQ(title, "A & B");
  EXPECT_EQ(text, "A & B one <two> 'q\"");
  // Decoding happens once: the result is not decoded again to a less-than sign.
  EXPECT_EQ(decode_basic_entities("&amp;lt;"), "&lt;");
  // The last character takes bytes 2048 and 2049 of the text; the expected 2047 shows that a cut
  // inside it drops the whole character.
  std::string long_text = "<p>" + std::string(2047, 'a') + "\xc3\xa9</p>";
  EXPECT_EQ(page_text_from_html(long_text).second.size(), 2047u);
  // An empty title prints as (none), and the other empty arguments add no lines.
  EXPECT_EQ(preview_console_text("a.html", "", "", {"x", "y"}, ""), "Page: a.html\nTitle: (none)\nConsole (2 lines):\n- x\n- y\n");
}

}  // namespace
}  // namespace mv::agent::testing
