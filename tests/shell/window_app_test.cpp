// The native window with the real command table and application state on a test data folder:
// a page's call reaches the settings and comes back; every page route of the stored front end
// loads under the window's content-security policy without a violation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#if __has_include(<gtk/gtk.h>)
#include <gtk/gtk.h>
#define MV_TEST_HAVE_GTK 1
#endif

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "base/process.hpp"
#include "shell/shell.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_home.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {
namespace {

// The least an application handle needs here: a runtime and a registry of states. Emitted events
// are dropped, so a test cannot wait for one through this handle.
class TestApp final : public app::AppHandle {
 public:
  void emit(const std::string&, const json::Ordered&) override {}
  app::StateRegistry& states() override { return states_; }
  app::Runtime& runtime() override { return runtime_; }

 private:
  // Declared before the registry, so it is destroyed after it: the states go while the runtime
  // still exists.
  app::Runtime runtime_;
  app::StateRegistry states_;
};

class WindowAppTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (!display_named()) GTEST_SKIP() << "No display (DISPLAY unset): run under scripts/with-test-session.";
    if (!window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
    // The folder is made before AppState::open is given its path.
    std::filesystem::create_directories(data_dir());
    auto st = app::AppState::open(data_dir());
    ASSERT_TRUE(st.ok()) << st.error();
    state = *st;
    app = std::make_shared<TestApp>();
    // The registry gets the same state object the tests hold, so what a page's command changes can
    // be read back through `state`.
    app->states().manage(state);
    app::register_app_commands(table);
  }
  void TearDown() override {
    // The handle goes first, since its registry refers to the state, then the fixture's own
    // pointer, and last the temporary home the state was opened in.
    app.reset();
    state.reset();
    TempHomeTest::TearDown();
  }

  // Opens the window with `files` as its pages and the real table behind the bridge. The
  // command "report" is the test's own: `on_report` gets its arguments and returns true once
  // the test has seen enough. Runs the loop until then (or a generous limit).
  void run_window(const std::string& start, std::function<FileAnswer(std::string_view, const std::string&)> files,
                  std::function<bool(const json::Ordered&)> on_report, int limit_seconds) {
    // Wraps the simpler callback and leaves the answer null. Capturing on_report by reference is
    // fine because the inner call returns after the loop has ended.
    run_window(start, std::move(files),
               [&](const json::Ordered& args, json::Ordered&) { return on_report(args); }, limit_seconds, false);
  }
  // The same, shown, and `on_report` also gives the call's answer; the window's notes go to
  // the activity log as the program's do.
  void run_window(const std::string& start, std::function<FileAnswer(std::string_view, const std::string&)> files,
                  std::function<bool(const json::Ordered&, json::Ordered&)> on_report, int limit_seconds,
                  bool show) {
    // Filled in after open_window returns: the commands lambda has to exist before the shell it
    // will tell to quit.
    Shell* shell_ptr = nullptr;
    std::mutex m;
    ShellOptions o;
    o.data_dir = data_dir();
    o.start_path = start;
    o.files = std::move(files);
    o.note = [this](const std::string& level, const std::string& text) { state->activity_log(level, "window", text); };
    o.commands = [&, this](app::Invocation& inv) -> bool {
      if (inv.command == "report") {
        bool enough = false;
        json::Ordered answer = nullptr;
        {
          // One report is handled at a time, so the callbacks can add to plain vectors without a
          // lock of their own.
          std::lock_guard lk(m);
          enough = on_report(inv.args ? *inv.args : json::Ordered(), answer);
        }
        // The answer goes out after on_report has returned. A page that awaits its report
        // therefore stands still while the test looks at the screen or the window's name.
        inv.reply->ok(answer);
        if (enough) shell_ptr->quit(0);
        return true;
      }
      // Everything but "report" goes to the real table, and its result is passed on, so an unknown
      // command is refused as in the program.
      return table.invoke(app, std::move(inv));
    };
    auto shell = open_window(o);
    // A failed ASSERT leaves this function, not the test that called it. The callers therefore
    // check afterwards that reports arrived.
    ASSERT_TRUE(shell.ok()) << shell.error();
    shell_ptr = shell->get();
    if (show) shell_ptr->show_main(true);
    std::atomic<bool> done{false};
    // Looks every 100 ms whether the run is over: a limit of 90 makes 900 rounds. When they run
    // out, quit(2) ends the loop with a code that the check at the end tells from the normal 0.
    std::thread watchdog([&] {
      for (int i = 0; i < limit_seconds * 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) shell_ptr->quit(2);
    });
    const int code = (*shell)->run();
    done = true;
    // Joined before the shell is destroyed, because the watchdog may still use shell_ptr. It
    // notices `done` within about 100 ms.
    watchdog.join();
    // Destroys the window here and not at the end of the scope, so a caller can check right after
    // the call that the web processes are gone.
    shell->reset();
    EXPECT_EQ(code, 0) << "the page did not report in time";
  }

  app::CommandTable table;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<TestApp> app;
};

// The script is a file of its own, not inline, because the window's script-src does not carry
// 'unsafe-inline'.
const char* kCallPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/calls.js"></script></head><body></body></html>)";

// attempt() stores each outcome as {ok: value} or {error: text}, so a refused call does not end
// the sequence and the last message can report all five. That report uses id 0, which is not in
// the map since ids start at 1, so its reply is ignored.
const char* kCallScript = R"(
const post = (m) => window.webkit.messageHandlers.mv.postMessage(JSON.stringify(m));
const waiting = new Map();
let nextId = 1;
function call(cmd, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, {resolve, reject});
    post({kind: "call", id, cmd, args});
  });
}
window.__mvBridge = {
  receive(m) {
    if (m.kind !== "reply") return;
    const w = waiting.get(m.id);
    waiting.delete(m.id);
    if (w) m.ok ? w.resolve(m.value) : w.reject(m.error);
  },
};
(async () => {
  const out = {};
  const attempt = async (name, cmd, args) => {
    try { out[name] = {ok: await call(cmd, args)}; } catch (e) { out[name] = {error: e}; }
  };
  await attempt("stored", "get_setting", {key: "sidebar"});
  await attempt("missing", "get_setting", {key: "never_set"});
  await attempt("badKey", "get_setting", {key: 5});
  await attempt("saved", "set_setting", {key: "from_page", value: {z: 1, a: "two"}});
  await attempt("unknown", "no_such_command", {});
  post({kind: "call", id: 0, cmd: "report", args: out});
})();
)";

TEST_F(WindowAppTest, APageCallReachesTheSettingsAndItsAnswerComesBack) {
  // Stored straight through the state, so the page's first call reads a value that did not come
  // over the bridge.
  ASSERT_TRUE(state->settings_set("sidebar", json::parse_sorted(R"({"order":["chat","agents"],"wide":true})").value()).ok());
  json::Ordered report;
  run_window(
      "/calls.html",
      [](std::string_view path, const std::string& csp) {
        FileAnswer a;
        a.headers = common_headers(csp);
        a.content_type = path == "/calls.js" ? "text/javascript" : "text/html; charset=utf-8";
        a.body = path == "/calls.js" ? kCallScript : kCallPage;
        return a;
      },
      [&](const json::Ordered& r) {
        report = r;
        // One report holds every outcome, so the first one ends the run.
        return true;
      },
      90);
  ASSERT_TRUE(report.is_object()) << json::write(report);
  EXPECT_EQ(json::write(report["stored"]), R"({"ok":{"order":["chat","agents"],"wide":true}})");
  // A key that was never set is not an error: the call succeeds with null.
  EXPECT_EQ(json::write(report["missing"]), R"({"ok":null})");
  // A key that is a number is refused, and the text must name the command so that the page's
  // author can find the bad call.
  ASSERT_TRUE(report["badKey"].contains("error")) << json::write(report["badKey"]);
  EXPECT_NE(report["badKey"]["error"].get<std::string>().find("get_setting"), std::string::npos);
  EXPECT_EQ(json::write(report["saved"]), R"({"ok":null})");
  EXPECT_EQ(json::write(report["unknown"]), R"({"error":"Command no_such_command not found"})");
  const auto saved = state->settings_get("from_page");
  ASSERT_TRUE(saved.has_value());
  // The page sent z before a, and the stored value comes back with its keys sorted. The comparison
  // is on the written text, so the order counts.
  EXPECT_EQ(json::write(*saved), R"({"a":"two","z":1})");
}

// The stored front end with `script` loaded first in every document, as /__probe.js.
FileAnswer front_end_with(std::string_view path, const std::string& csp, const std::string& script) {
  // Answered before serve_front_end is asked, which gives the entry document for an unknown path:
  // the script tag would then load HTML.
  if (path == "/__probe.js") {
    FileAnswer a;
    a.headers = common_headers(csp);
    a.content_type = "text/javascript; charset=utf-8";
    a.body = script;
    return a;
  }
  // Identity encoding keeps the body plain text, which the insertion below needs.
  FileAnswer a = serve_front_end(path, csp, Encoding::identity, "");
  if (a.content_type.starts_with("text/html")) {
    // The 6 is the length of "<head>", so the tag lands right behind it and runs before the page's
    // own scripts. A document without that exact tag is served unchanged and will not report.
    const auto head = a.body.find("<head>");
    if (head != std::string::npos) a.body.insert(head + 6, R"(<script src="/__probe.js"></script>)");
  }
  return a;
}

// Every page route of the front end, each loaded afresh (so each starts from the entry
// document through the fallback).
const char* kRoutes[] = {"/",         "/activity", "/agents",      "/appearance", "/arena",  "/chat",
                         "/evals",    "/flows",    "/ideas",       "/images",     "/lab",    "/library",
                         "/mcp",      "/models",   "/pair",        "/performance", "/projects", "/quick",
                         "/remote",   "/settings", "/skills",      "/sprites",    "/studio", "/visualizer"};

// Loaded first in the entry document, before any of the page's own scripts: records policy
// violations and files that failed to load, lets the page settle, reports, and goes on to the
// next route. The first route also starts with a saved palette that is not JSON.
const char* kProbe = R"(
(() => {
  const routes = @ROUTES@;
  const here = routes.indexOf(location.pathname);
  if (here === 0 && !sessionStorage.getItem("probe.started")) {
    sessionStorage.setItem("probe.started", "1");
    localStorage.setItem("mv.vars", "{not json");
  }
  const violations = [], failed = [], errors = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(e.violatedDirective + " " + (e.blockedURI || "inline") + " " + (e.sample || ""));
  });
  window.addEventListener("error", (e) => {
    const t = e.target;
    if (t && t !== window && t.tagName) failed.push(t.tagName + " " + (t.src || t.href || ""));
    else errors.push(String(e.message));
  }, true);
  window.addEventListener("unhandledrejection", (e) => errors.push("rejection: " + String(e.reason)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.addEventListener("load", async () => {
    for (let i = 0; i < 100; i++) {
      const root = document.getElementById("root");
      if (root && root.childElementCount > 0) break;
      await sleep(100);
    }
    await sleep(400);  // lazily loaded page code
    const root = document.getElementById("root");
    window.webkit.messageHandlers.mv.postMessage(JSON.stringify({kind: "call", id: 1e9, cmd: "report", args: {
      route: location.pathname, index: here, violations, failed, errors,
      rendered: !!(root && root.childElementCount > 0),
      background: getComputedStyle(document.body).backgroundColor,
      text: root ? root.innerText.slice(0, 600) : "",
    }}));
    if (here >= 0 && here + 1 < routes.length) setTimeout(() => location.assign(routes[here + 1]), 50);
  });
})();
)";

TEST_F(WindowAppTest, EveryStoredRouteLoadsWithoutAPolicyViolation) {
  if (!webassets::front_end_built())
    std::cerr << "[note] the front end is not built: the routes show the built-in page\n";
  json::Ordered routes = json::Ordered::array();
  for (const char* r : kRoutes) routes.push_back(r);
  std::string probe = kProbe;
  // The 8 is the length of "@ROUTES@". A JSON array is also a valid JavaScript literal, so the
  // script gets the same routes in the same order as the checks below.
  probe.replace(probe.find("@ROUTES@"), 8, json::write(routes));

  std::vector<json::Ordered> reports;
  run_window(
      kRoutes[0],
      [&](std::string_view path, const std::string& csp) { return front_end_with(path, csp, probe); },
      [&](const json::Ordered& r) {
        reports.push_back(r);
        // Ends at the last route, where index 23 + 1 reaches the 24 routes. A negative index means
        // that the page stands on a path outside the list and would not move on, so waiting longer
        // is useless.
        return r.value("index", -1) + 1 >= static_cast<int>(std::size(kRoutes)) || r.value("index", -1) < 0;
      },
      300);

  // Has to be an ASSERT: the loop uses one index for both reports and kRoutes, and the checks
  // after it read reports[0].
  ASSERT_EQ(reports.size(), std::size(kRoutes)) << "routes reported: " << reports.size();
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const json::Ordered& r = reports[i];
    EXPECT_EQ(r.value("route", ""), kRoutes[i]);
    EXPECT_EQ(json::write(r["violations"]), "[]") << kRoutes[i];
    EXPECT_EQ(json::write(r["failed"]), "[]") << kRoutes[i];
    // The probe looks for content inside #root, which is asked of the built front end and not of
    // the built-in page.
    if (webassets::front_end_built()) {
      EXPECT_TRUE(r.value("rendered", false)) << kRoutes[i] << " showed nothing";
    }
    // Script errors are printed and do not fail the test; policy violations and files that failed
    // to load do.
    if (!r["errors"].empty()) std::cerr << "[note] " << kRoutes[i] << ": " << json::write(r["errors"]) << "\n";
  }
  // The saved palette was junk: the first page still paints the dark base colour.
  if (webassets::front_end_built()) {
    EXPECT_EQ(reports[0].value("background", ""), "rgb(18, 11, 8)");
    // The phone's page in the computer's window says who serves it (the phone server, off here).
    for (const auto& r : reports) {
      if (r.value("route", "") != "/remote") continue;
      const std::string text = r.value("text", "");
      EXPECT_NE(text.find("This is the phone's page: the phone server serves it to your paired phones."), std::string::npos) << text;
      EXPECT_EQ(text.find("not found"), std::string::npos) << text;
    }
  }
}


// Walks the sidebar of the real front end the way a user does (the first-time sheet skipped,
// then each page clicked in turn) and, told so, reports each page once it shows; after a
// reload it only says it is back. Its calls are answered through the page's own bridge.
const char* kWalker = R"(
(() => {
  const mode = "@MODE@";
  const post = (m) => window.webkit.messageHandlers.mv.postMessage(JSON.stringify(m));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (f, ms) => {
    for (let t = 0; t < ms; t += 100) { const v = f(); if (v) return v; await sleep(100); }
    return null;
  };
  const mine = new Map();
  let nextId = 1e9;
  const report = (args) => new Promise((resolve) => {
    const id = nextId++;
    mine.set(id, resolve);
    post({kind: "call", id, cmd: "report", args});
  });
  const links = () => [...document.querySelectorAll("nav.sidebar a.nav-row")];
  window.addEventListener("load", async () => {
    await waitFor(() => window.__mvBridge && links().length > 0, 20000);
    const bridge = window.__mvBridge;
    const theirs = bridge.receive;
    bridge.receive = (m) => {
      const r = m && m.kind === "reply" && mine.get(m.id);
      if (!r) return theirs(m);
      mine.delete(m.id);
      r(m.value);
    };
    const skip = await waitFor(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "SKIP FOR NOW"), 5000);
    if (skip) skip.click();
    if (mode !== "walk") {
      await sleep(300);
      await report({kind: "back", path: location.pathname, pages: links().length});
      return;
    }
    const count = links().length;
    for (let i = 0; i < count; i++) {
      const a = links()[i];
      const path = new URL(a.href).pathname;
      a.click();
      const shown = await waitFor(() => location.pathname === path && links()[i].getAttribute("aria-current") === "page", 5000);
      await sleep(700);  // the page's own data and lazily loaded code
      const root = document.getElementById("root");
      await report({kind: "page", step: i, count, path, shown: !!shown, here: location.pathname, title: document.title,
                    rendered: !!(root && root.innerText.trim().length > 0)});
    }
  });
})();
)";

// The processes below this one (a single pass over /proc).
std::vector<pid_t> descendants() {
  // Maps each process to its parent. All links are gathered first, because /proc lists processes
  // by number and a child may come before its parent.
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  // With an error code given, a /proc that cannot be opened makes an empty loop and no exception.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = mv::testing::proc_file(std::stoi(name), "stat");
    // The command name stands in parentheses and may itself hold spaces or a ")". Reading from the
    // last one is exact: "42 (a) b) S 7" gives state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char st = 0;
    // Zombies are left out, so a killed process that has not been reaped yet does not count as
    // running.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &st, &ppid) == 2 && st != 'Z') parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, _] : parent) {
    pid_t p = pid;
    // Climbs from each process towards this one: with 100 as this process, 300 goes to 200, then
    // to 100, and is kept. The limit of 64 steps ends the climb even if reused numbers made the
    // links circular during the scan.
    for (int hops = 0; hops < 64 && p > 1; ++hops) {
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  // Matches the command line, at whatever depth the web process sits below this one. One that ends
  // in between simply does not match.
  for (pid_t pid : descendants())
    if (mv::testing::proc_file(pid, "cmdline").find("WebKitWebProcess") != std::string::npos) out.push_back(pid);
  return out;
}

// How many colours the top-left area of the screen, where the window stands, shows now.
int colours_of_window_now() {
  process::Command cmd;
  // ImageMagick's import copies the root window, crops it to 1100x720 at the top left corner, and
  // prints the number of distinct colours (%k).
  cmd.argv = {"import", "-window", "root", "-crop", "1100x720+0+0", "-format", "%k", "info:"};
  process::RunLimits limits;
  limits.timeout = std::chrono::milliseconds(20000);
  auto out = process::run(cmd, limits);
  // -1 stands for no picture at all. It fails the caller's "more than one colour" check like a
  // blank window does, but can be told apart in the message.
  if (!out || !out->status.success()) return -1;
  return std::atoi(out->out.c_str());
}

// The same, once the page has been painted: a page reports itself shown as soon as its text is
// there, and on a loaded machine the window may show it a moment later.
int colours_of_window() {
  int colours = colours_of_window_now();
  // Up to 40 more tries, 250 ms apart, so about 10 s plus the time of the captures. A failed
  // capture (-1) is tried again as well, and the last count is returned even if it is still 1 or
  // less.
  for (int i = 0; i < 40 && colours <= 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    colours = colours_of_window_now();
  }
  return colours;
}

TEST_F(WindowAppTest, TheWindowShowsEverySidebarPageAndComesBackWhenItsWebProcessIsKilled) {
  if (!webassets::front_end_built()) {
    const char* ci = std::getenv("CI");
    // On CI an unbuilt front end is a failure, since a skip there would hide that this test did
    // not run.
    ASSERT_FALSE(ci && std::string(ci) == "true") << "CI builds the front end";
    GTEST_SKIP() << "The front end is not built.";
  }
  // Chooses the script that the next page load gets: "walk" until the last page has been reported,
  // "back" afterwards.
  std::atomic<bool> walked{false};
  std::vector<json::Ordered> pages;
  std::vector<int> colours;
  std::vector<json::Ordered> backs;
  std::vector<pid_t> killed;
  // Kills the one web process of the window; false when there is not exactly one.
  auto kill_web_process = [&] {
    const auto procs = web_processes();
    // With none or several there is no telling which one shows the page, so nothing is killed, and
    // the callers end the run early.
    if (procs.size() != 1) return false;
    killed.push_back(procs[0]);
    ::kill(procs[0], SIGKILL);
    return true;
  };
  run_window(
      "/",
      [&](std::string_view path, const std::string& csp) {
        std::string walker = kWalker;
        // The script is made anew for every request, so the reload after the kill gets the new
        // mode. The 6 is the length of "@MODE@".
        walker.replace(walker.find("@MODE@"), 6, walked ? "back" : "walk");
        return front_end_with(path, csp, walker);
      },
      [&](const json::Ordered& r, json::Ordered&) {
        if (r.value("kind", "") == "back") {
          // Back once: killed again at once, it comes back after a wait.
          backs.push_back(r);
          // The first return kills again and keeps the loop running; the second ends it. If the
          // kill is not possible the run ends too, and the counts below show it.
          return backs.size() >= 2 || !kill_web_process();
        }
        pages.push_back(r);
        // Taken while the page waits for its answer, before it clicks the next link. One entry per
        // page keeps colours[i] in step with pages[i].
        colours.push_back(colours_of_window());
        // Steps count from 0: of 21 pages the last is step 20, where 20 + 1 is no longer below 21.
        if (r.value("step", 0) + 1 < r.value("count", 0)) return false;
        // The last page has shown: its web process is killed once.
        walked = true;
        // A successful kill returns false, so the loop goes on and waits for the page to return.
        return !kill_web_process();
      },
      240, true);

  ASSERT_EQ(pages.size(), 21u) << "pages reported: " << pages.size();
  std::set<std::string> titles;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    // insert() tells whether the title is new, so a page that left the title of an earlier one in
    // place is found.
    EXPECT_TRUE(titles.insert(p.value("title", "")).second) << p.value("path", "") << " kept the title " << p.value("title", "");
    EXPECT_TRUE(p.value("shown", false)) << p.value("path", "") << " was not reached: " << p.value("here", "");
    EXPECT_TRUE(p.value("rendered", false)) << p.value("path", "") << " showed no text";
    EXPECT_GT(colours[i], 1) << p.value("path", "") << ": the window is one colour";
  }
  ASSERT_EQ(killed.size(), 2u) << "no single WebKitWebProcess among this program's children";
  // Two different numbers show that the second kill hit the new process, started after the first
  // crash.
  EXPECT_NE(killed[0], killed[1]);
  ASSERT_EQ(backs.size(), 2u) << "the page did not come back";
  for (const auto& b : backs) {
    // The reload has to land on the page that was open when the process died, not on the start
    // page.
    EXPECT_EQ(b.value("path", ""), pages.back().value("path", "")) << "the page came back elsewhere";
    EXPECT_EQ(b.value("pages", 0), 21);
  }
  // The window's notes reach this log through the note callback set in run_window.
  auto log = app::list_activity(*state, 50);
  ASSERT_TRUE(log.ok()) << log.error();
  std::vector<std::string> said;
  for (const auto& e : *log)
    if (e.source == "window" && e.level == "warn") said.push_back(e.text);
  // Sorted so that the order in which the log lists them does not matter. The texts part after
  // "again", where the space of "again in 2 s." sorts before the full stop of "again.", so the
  // delayed one stands first.
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{
                      "The window's page stopped: its web process crashed. It is loaded again in 2 s.",
                      "The window's page stopped: its web process crashed. It is loaded again.",
                  }));
  // The window is gone: so are its web processes (a bounded look).
  std::vector<pid_t> left = web_processes();
  // Processes may need a moment to end after the window is destroyed, so they get up to 100 looks,
  // 100 ms apart, about 10 s.
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = web_processes();
  }
  EXPECT_TRUE(left.empty()) << left.size() << " web processes left running";
}

#if MV_TEST_HAVE_GTK
// At the window's smallest size (the test makes it so when the page asks): every sidebar entry
// shows, unscrolled and uncovered; then each page is clicked and reports its title, how far its
// pane scrolls sideways and which of its boxes do.
const char* kSmallWalker = R"(
(() => {
  const post = (m) => window.webkit.messageHandlers.mv.postMessage(JSON.stringify(m));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (f, ms) => {
    for (let t = 0; t < ms; t += 100) { const v = f(); if (v) return v; await sleep(100); }
    return null;
  };
  const mine = new Map();
  let nextId = 1e9;
  const report = (args) => new Promise((resolve) => {
    const id = nextId++;
    mine.set(id, resolve);
    post({kind: "call", id, cmd: "report", args});
  });
  const links = () => [...document.querySelectorAll("nav.sidebar a.nav-row")];
  window.addEventListener("load", async () => {
    await waitFor(() => window.__mvBridge && links().length > 0, 20000);
    const bridge = window.__mvBridge;
    const theirs = bridge.receive;
    bridge.receive = (m) => {
      const r = m && m.kind === "reply" && mine.get(m.id);
      if (!r) return theirs(m);
      mine.delete(m.id);
      r(m.value);
    };
    const skip = await waitFor(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "SKIP FOR NOW"), 5000);
    if (skip) skip.click();
    await report({kind: "size"});
    const sized = await waitFor(() => innerWidth === 1100 && innerHeight === 720, 10000);
    await sleep(500);
    const hidden = links().filter((a) => {
      const r = a.getBoundingClientRect();
      const list = a.closest(".nav-list").getBoundingClientRect();
      if (r.height < 1 || r.top < list.top - 0.5 || r.bottom > list.bottom + 0.5 || r.bottom > innerHeight) return true;
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !(top && a.contains(top));
    }).map((a) => a.textContent.trim());
    const count = links().length;
    await report({kind: "sidebar", sized: !!sized, width: innerWidth, height: innerHeight, count, hidden});
    for (let i = 0; i < count; i++) {
      const a = links()[i];
      const path = new URL(a.href).pathname;
      a.click();
      await waitFor(() => location.pathname === path && links()[i].getAttribute("aria-current") === "page", 5000);
      await sleep(900);
      const pane = document.querySelector(".page");
      const edge = pane ? pane.getBoundingClientRect().right : innerWidth;
      const wide = [...document.querySelectorAll(".page *")]
        .filter((e) => e.getBoundingClientRect().right > edge + 1 && ![...e.children].some((c) => c.getBoundingClientRect().right > edge + 1))
        .slice(0, 3).map((e) => e.tagName.toLowerCase() + "." + String(e.className));
      // Boxes inside the page that scroll sideways on their own (a preview wider than its column).
      const scrollers = [...document.querySelectorAll(".page *")].filter((e) => {
        const st = getComputedStyle(e);
        return (st.overflowX === "auto" || st.overflowX === "scroll") && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1;
      }).slice(0, 3).map((e) => e.tagName.toLowerCase() + "." + String(e.className));
      await report({kind: "page", step: i, count, path, title: document.title,
                    sideways: pane ? pane.scrollWidth - pane.clientWidth : -1, wide, scrollers});
    }
  });
})();
)";

// The X window's own name (_NET_WM_NAME) of the program's 1100×720 window, as xprop reads it.
std::string x_window_name() {
  // Gives the program's output, or an empty string when it fails, runs past 10 s or cannot be
  // started, so the parsing below finds nothing instead of stopping.
  auto run = [](std::vector<std::string> argv) {
    process::Command cmd;
    cmd.argv = std::move(argv);
    // The titles hold a "·". In a UTF-8 locale xprop prints it as it is, so the text can be
    // compared with the page's title.
    cmd.env = {{"LC_ALL", "C.UTF-8"}};
    process::RunLimits limits;
    limits.timeout = std::chrono::milliseconds(10000);
    auto out = process::run(cmd, limits);
    return out && out->status.success() ? out->out : std::string();
  };
  std::istringstream tree(run({"xwininfo", "-root", "-tree"}));
  for (std::string line; std::getline(tree, line);) {
    // Both marks are needed: the class name picks out the program's windows, and the size,
    // followed by the "+" of the position, picks out the main one after it was made small.
    if (line.find("(\"morrowvane\" ") == std::string::npos || line.find(" 1100x720+") == std::string::npos) continue;
    const auto at = line.find("0x");
    if (at == std::string::npos) continue;
    // The line begins with the window's id, so for 0x1a00003 "Chat" the text from 0x to the next
    // space is 0x1a00003.
    const std::string id = line.substr(at, line.find(' ', at) - at);
    const std::string prop = run({"xprop", "-id", id, "-notype", "_NET_WM_NAME"});
    // From the first quote to the last, so quotes within the title stay part of it. A window
    // without the property has no quotes, and the search goes on with the next line.
    const auto q = prop.find('"');
    const auto e = prop.rfind('"');
    if (q != std::string::npos && e > q) return prop.substr(q + 1, e - q - 1);
  }
  return "";
}

TEST_F(WindowAppTest, AtTheSmallestSizeEverySidebarEntryShowsAndTheWindowIsNamedAfterEachPage) {
  if (!webassets::front_end_built()) {
    const char* ci = std::getenv("CI");
    ASSERT_FALSE(ci && std::string(ci) == "true") << "CI builds the front end";
    GTEST_SKIP() << "The front end is not built.";
  }
  json::Ordered sidebar;
  std::vector<json::Ordered> pages;
  // Filled together with pages, one name for each report, so the same index fits both.
  std::vector<std::string> names;
  run_window(
      "/",
      [&](std::string_view path, const std::string& csp) { return front_end_with(path, csp, kSmallWalker); },
      [&](const json::Ordered& r, json::Ordered&) {
        const std::string kind = r.value("kind", "");
        // The page asks for the size once its first-time sheet is out of the way, then waits up to
        // 10 s until it measures 1100×720 itself. The answer need not wait for the resize.
        if (kind == "size") {
          // The GTK thread makes the main window as small as it may be.
          g_idle_add(+[](gpointer) -> gboolean {
            // g_idle_add takes a plain C function, which is why the lambda captures nothing and
            // finds the main window by its role.
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next) {
              const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
              if (role && std::string_view(role) == "main") gtk_window_resize(GTK_WINDOW(l->data), 1100, 720);
            }
            g_list_free(all);
            return G_SOURCE_REMOVE;
          }, nullptr);
          // False here and for "sidebar" keeps the run going: these two reports come before the
          // pages and are not counted among them.
          return false;
        }
        if (kind == "sidebar") {
          sidebar = r;
          return false;
        }
        pages.push_back(r);
        // Read before the page gets its answer, so the window still shows the page just reported
        // and not the next one.
        names.push_back(x_window_name());
        return r.value("step", 0) + 1 >= r.value("count", 0);
      },
      240, true);

  // An ASSERT, because the measurements that follow mean nothing at another size.
  ASSERT_TRUE(sidebar.value("sized", false)) << "the page never saw 1100×720: " << json::write(sidebar);
  EXPECT_EQ(sidebar.value("count", 0), 21);
  EXPECT_EQ(json::write(sidebar["hidden"]), "[]") << "sidebar entries out of sight at 1100×720";
  ASSERT_EQ(pages.size(), 21u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    const std::string path = p.value("path", "");
    // The page sends -1 when it has no .page element, and that is the default here too, so a page
    // without a pane fails instead of passing as one that does not scroll.
    EXPECT_EQ(p.value("sideways", -1), 0) << path << " scrolls sideways: " << json::write(p["wide"]);
    EXPECT_EQ(json::write(p["scrollers"]), "[]") << path << ": boxes that scroll sideways";
    // Compares the name set on the X window with the document's title, which shows that the title
    // reached the window system.
    EXPECT_EQ(names[i], p.value("title", "")) << path << ": the X window is not named after the page";
  }
  // The check above would also pass if title and window name were wrong in the same way, so these
  // pages are held to their exact names. The other pages have the comparison with document.title
  // alone.
  const std::map<std::string, std::string> own = {
      {"/library", "Library · Morrowvane"}, {"/chat", "Chat · Morrowvane"},       {"/arena", "Arena · Morrowvane"},
      {"/evals", "Evals · Morrowvane"},     {"/models", "Models · Morrowvane"},   {"/projects", "Projects · Morrowvane"},
      {"/skills", "Skills · Morrowvane"},   {"/mcp", "MCP Tools · Morrowvane"},   {"/images", "Image Studio · Morrowvane"},
      {"/lab", "Model Lab · Morrowvane"},   {"/ideas", "Idea Wren · Morrowvane"},
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto it = own.find(pages[i].value("path", ""));
    if (it != own.end()) {
      EXPECT_EQ(names[i], it->second);
    }
  }
}
#endif

}  // namespace
}  // namespace mv::shell
