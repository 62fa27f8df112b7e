/*
 * Shows the model the web page in the run's folder, in the best form available. The tool serves
 * the folder, reads the entry page, then tries three ways in turn: a screenshot for a model that
 * takes images, Chrome's dump of the page with its console, and last the text of the HTML file
 * alone. A missing Chrome leads on to the next way, while other Chrome errors end the call. The
 * screenshot travels in the run context, beside the text outcome.
 */
#include "agent/preview_tool.hpp"

#include <sys/stat.h>

#include <re2/re2.h>

#include <chrono>
#include <filesystem>

#include "agent/dispatch.hpp"
#include "agent/runner.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "preview/content.hpp"
#include "preview/pages.hpp"
#include "preview/registry.hpp"
#include "preview/shot.hpp"
#include "runs/busy_guard.hpp"
#include "runs/sessions.hpp"

namespace mv::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "view_preview";
// A limit in bytes, not characters, which is why the cut below has to look for a character
// boundary.
constexpr std::size_t kVisibleBytes = 2048;

const re2::RE2& title_re() {
  static const re2::RE2 re("(?is)<title[^>]*>(.*?)</title>");
  return re;
}
const re2::RE2& hidden_re() {
  // The lazy match stops at the first closing tag of the group, and the last branch takes out
  // comments.
  static const re2::RE2 re("(?is)<(script|style|noscript|head)\\b.*?</(script|style|noscript|head)>|<!--.*?-->");
  return re;
}
const re2::RE2& tag_re() {
  static const re2::RE2 re("(?s)<[^>]*>");
  return re;
}
const re2::RE2& space_re() {
  static const re2::RE2 re("\\s+");
  return re;
}

std::string collapse(std::string s) {
  re2::RE2::GlobalReplace(&s, space_re(), " ");
  return std::string(unicode::trim(s));
}

// Does the local runtime say this model takes images?
bool model_sees_images(const RunContext& ctx) {
  const auto* local = std::get_if<providers::LocalTarget>(&ctx.options.target);
  // Only a local runtime is asked; a run on any other target gets the page as text.
  if (!local) return false;
  http::Request req;
  req.method = "POST";
  std::string base = local->endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + "/api/show";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json::write(json::Ordered{{"model", ctx.model_id}});
  // The question is asked on each call of the tool, so the limit bounds how long a silent runtime
  // can hold it up.
  req.total_timeout = std::chrono::seconds(8);
  auto res = ctx.options.client.send(req);
  // No answer, an error status or an unexpected body counts as "no images", so the tool goes on
  // with text instead of failing.
  if (!res || res->status < 200 || res->status > 299) return false;
  auto body = json::parse(res->body);
  if (!body || !body->is_object()) return false;
  auto caps = body->find("capabilities");
  if (caps == body->end() || !caps->is_array()) return false;
  for (const auto& c : *caps)
    if (c.is_string() && c.get<std::string>() == "vision") return true;
  return false;
}

json::Value view_preview_spec() {
  return json::Value{
      {"type", "function"},
      {"function",
       {{"name", kName},
        {"description",
         "Look at the web page you are building (the project's index.html) as the user sees it: returns a screenshot "
         "when you can see images, otherwise the page title, its visible text and any console errors. Use it after "
         "changing the page to check your work, and fix what looks wrong."},
        {"parameters",
         {{"type", "object"}, {"properties", json::Value::object()}, {"required", json::Value::array()}}}}}};
}

}  // namespace

void offer_view_preview(const RunContext& ctx, std::vector<json::Value>& specs, std::vector<std::string>& names) {
  // Makes a repeated call harmless. The spec and the name are added together below, so the two
  // lists stay in step.
  if (std::find(names.begin(), names.end(), kName) != names.end()) return;
  if (!ctx.options.previews) return;
  if (!preview::walk_html_pages(ctx.root)) return;
  specs.push_back(view_preview_spec());
  names.push_back(kName);
}

std::string decode_basic_entities(std::string_view text) {
  std::string s(text);
  s = text::replace_all(s, "&nbsp;", " ");
  s = text::replace_all(s, "&lt;", "<");
  s = text::replace_all(s, "&gt;", ">");
  s = text::replace_all(s, "&quot;", "\"");
  s = text::replace_all(s, "&#39;", "'");
  // The ampersand goes last: done first, "&amp;lt;" would become "&lt;" and then "<", although the
  // page shows "&lt;".
  s = text::replace_all(s, "&amp;", "&");
  return s;
}

std::pair<std::string, std::string> page_text_from_html(std::string_view html) {
  std::string title;
  re2::StringPiece group;
  // The title is read from the untouched HTML, because the hidden_re pass below removes the head
  // that holds it.
  if (re2::RE2::PartialMatch(html, title_re(), &group))
    title = collapse(decode_basic_entities(std::string_view(group.data(), group.size())));
  std::string body(html);
  re2::RE2::GlobalReplace(&body, hidden_re(), " ");
  // Tags become spaces rather than nothing, so "<p>a</p><p>b</p>" reads "a b" and not "ab";
  // collapse then shrinks the extra spaces.
  re2::RE2::GlobalReplace(&body, tag_re(), " ");
  std::string visible = collapse(decode_basic_entities(body));
  if (visible.size() > kVisibleBytes) {
    // UTF-8 continuation bytes have 10 as their top bits, so the loop steps back to a byte that
    // starts a character. If a three-byte character starts at 2047, the byte at 2048 is a
    // continuation, cut becomes 2047 and the whole character is dropped.
    std::size_t cut = kVisibleBytes;
    while (cut > 0 && (static_cast<unsigned char>(visible[cut]) & 0xC0) == 0x80) --cut;
    visible.resize(cut);
  }
  return {title, visible};
}

std::string preview_console_text(const std::string& page, const std::string& title, const std::string& note,
                                 const std::vector<std::string>& console, const std::string& visible) {
  std::string out = "Page: " + page + "\nTitle: " + (title.empty() ? "(none)" : title) + "\n";
  if (!note.empty()) out += note + "\n";
  if (console.empty()) {
    out += "Console: no output.\n";
  } else {
    out += "Console (" + std::to_string(console.size()) + " line" + (console.size() == 1 ? "" : "s") + "):\n";
    for (const auto& l : console) out += "- " + l + "\n";
  }
  if (!visible.empty()) out += "Visible text:\n" + visible + "\n";
  return out;
}

ToolOutcome view_preview_tool(RunContext& ctx) {
  auto previews = ctx.options.previews;
  if (!previews) return {false, false, "Error: the preview is not available in this session."};
  const std::string root = ctx.root.string();
  runs::AgentSession snap = runs::run_snapshot(*ctx.run);
  auto opened =
      preview::start_static_server(*previews, root, runs::changed_files(snap.events, root), std::nullopt, true);
  if (!opened) return {false, false, "Error: " + opened.error()};
  // The server can start for a folder that has no page yet; the model is then told to create one.
  if (!opened->url || !opened->entry)
    return {false, false,
            "Error: this project has no web page yet (no index.html or other .html file). Create one first."};
  // Held in a local until the function returns, so it spans the file read and both Chrome runs.
  runs::ProjectBusyGuard busy = runs::acquire_busy(previews->busy_folders, root);
  const std::string page = *opened->entry;
  std::string html;
  // A page that can't be read or isn't valid UTF-8 leaves html empty, and the tool carries on with
  // an empty title and text from the file.
  if (auto text = files::read_regular_prefix(ctx.root / page, 512000); text && unicode::is_valid(text->bytes))
    html = std::move(text->bytes);
  const auto [file_title, file_text] = page_text_from_html(html);

  if (model_sees_images(ctx)) {
    auto dir = files::TempDir::create("morrowvane-view-");
    if (dir) {
      const fs::path png = dir->path() / "page.png";
      auto console = preview::chrome_capture(*opened->url, png);
      // Only a missing Chrome falls through to the ways below; any other capture error is reported
      // to the model.
      if (!console && console.error() != preview::kNoChrome) return {false, false, "Error: " + console.error()};
      if (console) {
        ::chmod(png.c_str(), 0600);
        auto bytes = files::read_file(png, preview::kScreenshotLimit);
        // If the image can't be read within the limit, control also falls through, and the model
        // gets text instead.
        if (bytes) {
          // The image is left in the context as base64, and the text returned below announces that
          // it follows. The visible text is passed empty because the picture already shows it.
          ctx.screenshot = text::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
          return {false, true,
                  preview_console_text(page, file_title, "A 1280x800 screenshot of the page follows as an image.",
                                       *console, "")};
        }
      }
    }
  }
  if (auto browser = preview::find_chrome()) {
    auto ran = preview::chrome_dump(*browser, *opened->url);
    if (!ran) return {false, false, "Error: " + ran.error()};
    // Title and text come from Chrome's dump here, not from the file; lossy makes the dump valid
    // UTF-8 before the byte-based cut.
    const auto [title, visible] = page_text_from_html(unicode::lossy(ran->html));
    return {false, true, preview_console_text(page, title, "", ran->console, visible)};
  }
  // Reached only when no Chrome is found; the note tells the model what this view can't show, so
  // that it doesn't take missing script output for a fault in the page.
  return {false, true,
          preview_console_text(page, file_title,
                               "Chrome is not installed, so this is the page's HTML text only: scripts did not run and "
                               "the console is not available.",
                               {}, file_text)};
}

}  // namespace mv::agent
