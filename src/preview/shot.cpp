#include "preview/shot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

std::optional<fs::path> find_chrome() {
  if (const char* env = std::getenv("MORROWVANE_CHROME"); env && unicode::is_valid(env)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(env), ec)) return fs::path(env);
  }
  for (const char* name : {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"})
    if (auto p = process::find_on_path(name)) return p;
  return std::nullopt;
}

std::vector<std::string> chrome_args(const fs::path& profile) {
  std::vector<std::string> a{"--headless=new",
                             "--disable-gpu",
                             "--hide-scrollbars",
                             "--no-first-run",
                             "--no-default-browser-check",
                             "--disable-extensions",
                             "--mute-audio",
                             "--disable-background-networking",
                             "--use-mock-keychain",
                             "--password-store=basic",
                             "--disable-sync",
                             "--user-data-dir=" + profile.string(),
                             "--window-size=1280,800"};
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  a.push_back("--remote-debugging-pipe");
  return a;
}

std::mutex& chrome_slot() {
  static std::mutex slot;
  return slot;
}

namespace {

using Clock = std::chrono::steady_clock;

// The largest message read from the browser: a screenshot within kScreenshotLimit, as base64,
// inside its answer.
constexpr std::size_t kMaxMessage = kScreenshotLimit / 3 * 4 + 4096;
// After the load event, the page's scripts and timers get this long before it is taken.
constexpr std::chrono::milliseconds kSettle{700};
constexpr const char* kChromeEnded = "Chrome ended before the page was captured.";

// One line of the console from a console call or an uncaught exception; empty for none.
std::string console_line(const json::Value& msg) {
  const std::string method = msg.value("method", "");
  const json::Value params = msg.value("params", json::Value::object());
  std::string text;
  if (method == "Runtime.consoleAPICalled") {
    for (const auto& arg : params.value("args", json::Value::array())) {
      if (!arg.is_object()) continue;
      std::string part;
      if (auto v = arg.find("value"); v != arg.end()) part = v->is_string() ? v->get<std::string>() : v->dump();
      else if (auto d = arg.find("description"); d != arg.end() && d->is_string()) part = d->get<std::string>();
      if (!text.empty()) text += ' ';
      text += part;
    }
  } else if (method == "Runtime.exceptionThrown") {
    const json::Value details = params.value("exceptionDetails", json::Value::object());
    const json::Value exception = details.value("exception", json::Value::object());
    text = exception.value("description", details.value("text", ""));
  }
  return unicode::truncate(unicode::trim(unicode::lossy(text)), kConsoleLineChars);
}

// The DevTools protocol over the browser's pipe: each message a JSON text and a NUL. Commands
// carry ids and are answered by id; events that come meanwhile go to the console or are noted.
// Every read is bounded by the capture's deadline and by kMaxMessage.
class DevTools {
 public:
  DevTools(process::StdinPipe to, process::LineReader from, Clock::time_point deadline)
      : to_(std::move(to)), from_(std::move(from)), deadline_(deadline) {}

  Result<json::Value> call(const std::string& method, json::Value params, const std::string& session = {}) {
    const int id = next_id_++;
    json::Value msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    if (auto st = to_.write(text); !st) return fail(ErrorCode::unavailable, kChromeEnded);
    for (;;) {
      auto got = next(deadline_);
      if (!got) return std::move(got).take_error();
      if (!*got) return fail(ErrorCode::timed_out, kChromeTooLong);
      const json::Value& m = **got;
      if (!m.contains("id")) {
        event(m);
        continue;
      }
      if (m["id"] != id) continue;
      if (auto e = m.find("error"); e != m.end())
        return fail(ErrorCode::unavailable,
                    "Chrome could not " + method + ": " +
                        unicode::truncate(e->value("message", std::string("no reason given")), 200));
      return m.value("result", json::Value::object());
    }
  }

  // Reads events until `method` has come (true), or until `until` (false); the deadline's end
  // and the browser's are errors.
  Result<bool> wait_for(const std::string& method, Clock::time_point until) {
    while (!seen_.contains(method)) {
      auto got = next(std::min(until, deadline_));
      if (!got) return std::move(got).take_error();
      if (!*got) {
        if (until < deadline_) return false;
        return fail(ErrorCode::timed_out, kChromeTooLong);
      }
      if (!(*got)->contains("id")) event(**got);
    }
    return true;
  }

  std::vector<std::string> console;

 private:
  void event(const json::Value& m) {
    const std::string method = m.value("method", "");
    if (!method.empty()) seen_.insert(method);
    if (console.size() >= kConsoleLines) return;
    if (std::string line = console_line(m); !line.empty()) console.push_back(std::move(line));
  }

  // The next message; nothing once `until` has come.
  Result<std::optional<json::Value>> next(Clock::time_point until) {
    for (;;) {
      if (const auto nul = buf_.find('\0', scanned_); nul != std::string::npos) {
        auto parsed = json::parse_sorted(std::string_view(buf_).substr(0, nul));
        buf_.erase(0, nul + 1);
        scanned_ = 0;
        if (!parsed || !parsed->is_object()) return fail(ErrorCode::invalid, "Chrome sent a message that is not JSON.");
        return std::optional<json::Value>(std::move(*parsed));
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxMessage) return fail(ErrorCode::invalid, "Chrome sent a message too large to read.");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::optional<json::Value>();
      switch (from_.read_some(buf_, std::size_t{1} << 20, left)) {
        case process::ReadStatus::line: break;
        case process::ReadStatus::timed_out: return std::optional<json::Value>();
        default: return fail(ErrorCode::unavailable, kChromeEnded);
      }
    }
  }

  process::StdinPipe to_;
  process::LineReader from_;
  Clock::time_point deadline_;
  int next_id_ = 1;
  std::string buf_;
  std::size_t scanned_ = 0;  // buf_[0, scanned_) holds no NUL
  std::set<std::string> seen_;
};

struct Loaded {
  std::vector<std::string> console;
  std::string png;   // with a screenshot
  std::string html;  // without
};

// Runs the browser in the slot with a fresh profile, opens `url` in a new page over the pipe,
// waits for its load and a moment for its scripts, and takes a screenshot or its HTML. The
// browser's group is killed before the profile goes and the slot is freed.
Result<Loaded> load_page(const fs::path& browser, const std::string& url, bool screenshot, const CaptureOptions& opts) {
  std::lock_guard slot(chrome_slot());
  auto profile = files::TempDir::create("morrowvane-chrome-", opts.temp_dir);
  if (!profile) return fail("Could not make a temporary Chrome profile: " + profile.error());
  // The browser gets the allow-listed environment of a tool, never the program's keys.
  process::Command cmd = process::spawn_tool(browser.string());
  for (auto& a : chrome_args(profile->path())) cmd.argv.push_back(std::move(a));
  cmd.in = process::Stdin::null;
  cmd.out = process::Stdout::null;
  cmd.err = process::Stderr::null;
  cmd.extra_pipes = {process::ExtraPipe::to_child, process::ExtraPipe::from_child};
  // Chromium keeps its own temporary folders (org.chromium.Chromium.*) in TMPDIR and removes
  // them only on a clean exit, which a killed group never has: they go inside the profile, and
  // with it.
  const fs::path browser_temp = profile->path() / "tmp";
  if (::mkdir(browser_temp.c_str(), 0700) == 0) cmd.env["TMPDIR"] = browser_temp.string();
  auto started = process::Child::start(cmd);
  if (!started) return fail("Could not start Chrome (" + browser.string() + "): " + started.error());
  process::Child child = std::move(*started);
  // The browser's helpers outlive its main process for a moment; they go with its group before
  // the profile they write to is removed.
  struct EndGroup {
    process::Child& c;
    ~EndGroup() {
      c.kill();
      c.reap();
    }
  } end_group{child};

  const auto deadline = Clock::now() + opts.limit;
  DevTools dt(std::move(*child.take_extra_writer(0)), std::move(*child.take_extra_reader(1)), deadline);
  auto target = dt.call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return std::move(target).take_error();
  auto attached = dt.call("Target.attachToTarget", {{"targetId", target->value("targetId", "")}, {"flatten", true}});
  if (!attached) return std::move(attached).take_error();
  const std::string session = attached->value("sessionId", "");
  for (const auto& [method, params] : std::vector<std::pair<std::string, json::Value>>{
           {"Page.enable", json::Value::object()},
           {"Runtime.enable", json::Value::object()},
           {"Emulation.setDeviceMetricsOverride",
            {{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}},
           {"Page.navigate", {{"url", url}}}})
    if (auto r = dt.call(method, params, session); !r) return std::move(r).take_error();
  if (auto loaded = dt.wait_for("Page.loadEventFired", deadline); !loaded) return std::move(loaded).take_error();
  if (auto settled = dt.wait_for("", std::min(deadline, Clock::now() + kSettle)); !settled)
    return std::move(settled).take_error();

  Loaded out;
  if (screenshot) {
    auto shot = dt.call("Page.captureScreenshot", {{"format", "png"}}, session);
    if (!shot) return std::move(shot).take_error();
    auto bytes = text::base64_decode(shot->value("data", ""));
    if (!bytes || bytes->empty()) return fail("Chrome did not produce a screenshot.");
    out.png = std::move(*bytes);
  } else {
    auto page = dt.call("Runtime.evaluate",
                        {{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}}, session);
    if (!page) return std::move(page).take_error();
    out.html = page->value("result", json::Value::object()).value("value", "");
  }
  out.console = std::move(dt.console);
  return out;
  // The group goes here (EndGroup), then the profile (TempDir), then the slot.
}

}  // namespace

Result<std::vector<std::string>> chrome_capture(const std::string& url, const fs::path& png,
                                                const CaptureOptions& opts) {
  auto browser = find_chrome();
  if (!browser) return fail(kNoChrome);
  if (png.has_parent_path()) {
    if (auto made = files::make_dirs(png.parent_path()); !made)
      return fail("Could not save the screenshot: " + made.error());
  }
  std::error_code ignored;
  fs::remove(png, ignored);
  auto loaded = load_page(*browser, url, true, opts);
  if (!loaded) return std::move(loaded).take_error();
  if (auto st = files::write_atomic(png, loaded->png, 0600); !st)
    return fail("Could not save the screenshot: " + st.error());
  return std::move(loaded->console);
}

Result<PageDump> chrome_dump(const fs::path& browser, const std::string& url, const CaptureOptions& opts) {
  auto loaded = load_page(browser, url, false, opts);
  if (!loaded) return std::move(loaded).take_error();
  return PageDump{std::move(loaded->html), std::move(loaded->console)};
}

}  // namespace mv::preview
