// The native window under a (virtual) display: a test page talks to the bridge.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_table.hpp"
#include "shell/shell.hpp"
#include "support/temp_home.hpp"

namespace mv::shell {
namespace {

namespace fs = std::filesystem;

// The page: one inline script (which the policy must block) and one module script that makes
// calls through the bridge and reports what it saw with the "report" command.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title>
<script>window.webkit.messageHandlers.mv.postMessage(JSON.stringify(
  {kind: "call", id: 999, cmd: "report", args: {inline: true}}));</script>
<script type="module" src="/test.js"></script>
</head><body></body></html>)";

const char* kScript = R"(
const post = (m) => window.webkit.messageHandlers.mv.postMessage(JSON.stringify(m));
const waiting = new Map();
let nextId = 1;
const seen = {seqs: [], event: null};
function call(cmd, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, {resolve, reject});
    post({kind: "call", id, cmd, args});
  });
}
window.__mvBridge = {
  receive(m) {
    if (m.kind === "reply") {
      const w = waiting.get(m.id);
      waiting.delete(m.id);
      if (w) m.ok ? w.resolve(m.value) : w.reject(m.error);
    } else if (m.kind === "channel") {
      seen.seqs.push([m.seq, m.data.i]);
    } else if (m.kind === "event") {
      seen.event = m.payload;
      finish();
    }
  },
};
function image(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });
}
const storedBefore = localStorage.getItem("mv.test");
let echoed = null, streamed = null, refused = null, inside = null, outside = null;
async function finish() {
  await call("report", {
    echoed, streamed, refused, inside, outside, seqs: seen.seqs, event: seen.event,
    origin: location.origin, secure: window.isSecureContext,
    uuid: typeof crypto.randomUUID === "function",
    stored: storedBefore,
  });
}
(async () => {
  echoed = await call("echo", {value: "hello"});
  streamed = await call("stream", {n: 5, onEvent: {"__channel": 9}});
  try { await call("plugin:opener|open_path", {path: "/"}); } catch (e) { refused = e; }
  inside = await image("mv://asset" + "@INSIDE@");
  outside = await image("mv://asset" + "@OUTSIDE@");
  localStorage.setItem("mv.test", "kept");
  await call("plugin:event|listen", {event: "platform://navigate"});
  await call("ready", {});
})();
)";

const char* kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";

class WindowTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (!display_named()) GTEST_SKIP() << "No display (DISPLAY unset): run under scripts/with-test-session.";
    if (!window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
    inside = data_dir() / "images" / "pic.svg";
    outside = data_dir() / "outside.svg";
    mv::testing::write_file(inside, kSvg);
    mv::testing::write_file(outside, kSvg);
  }

  // Opens the window on the test page and runs its loop until the page reports (or a generous
  // limit passes). Returns the report's arguments.
  json::Ordered run_page(bool* was_visible = nullptr) {
    std::string script = kScript;
    script.replace(script.find("@INSIDE@"), 8, inside.string());
    script.replace(script.find("@OUTSIDE@"), 9, outside.string());

    Shell* shell_ptr = nullptr;
    std::mutex m;
    json::Ordered report;
    bool inline_ran = false;
    ShellOptions o;
    o.data_dir = data_dir();
    o.start_path = "/test.html";
    o.files = [&](std::string_view path, const std::string& csp) {
      FileAnswer a;
      a.headers = common_headers(csp);
      if (path == "/test.js") {
        a.content_type = "text/javascript";
        a.body = script;
      } else {
        a.content_type = "text/html; charset=utf-8";
        a.body = kPage;
      }
      return a;
    };
    o.commands = [&](app::Invocation& inv) {
      if (inv.command == "ready") {
        inv.reply->ok(nullptr);
        shell_ptr->emit("platform://navigate", "/settings");
        return true;
      }
      if (inv.command == "report") {
        std::lock_guard lk(m);
        if (inv.args && inv.args->contains("inline")) {
          inline_ran = true;
        } else {
          report = inv.args ? *inv.args : json::Ordered();
          shell_ptr->quit(0);
        }
        inv.reply->ok(nullptr);
        return true;
      }
      return testing::fake_table(inv);
    };
    auto shell = open_window(o);
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return nullptr;
    }
    shell_ptr = shell->get();
    EXPECT_FALSE((*shell)->main_visible());  // created hidden
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) shell_ptr->quit(2);
    });
    const int code = (*shell)->run();
    done = true;
    watchdog.join();
    EXPECT_EQ(code, 0) << "the page did not report in time";
    if (was_visible) *was_visible = (*shell)->main_visible();
    shell->reset();
    std::lock_guard lk(m);
    EXPECT_FALSE(inline_ran) << "an inline script without a hash ran";
    return report;
  }

  fs::path inside, outside;
};

TEST_F(WindowTest, ThePageReachesTheBridgeUnderItsPolicy) {
  bool visible = true;
  const json::Ordered r = run_page(&visible);
  ASSERT_TRUE(r.is_object()) << json::write(r);
  EXPECT_EQ(r["echoed"], "hello");
  EXPECT_EQ(r["streamed"], 5);
  EXPECT_EQ(json::write(r["seqs"]), "[[0,0],[1,1],[2,2],[3,3],[4,4]]");
  EXPECT_EQ(r["event"], "/settings");
  EXPECT_EQ(r["refused"], "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_EQ(r["origin"], "mv://app");
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["uuid"], true);
  EXPECT_EQ(r["inside"], true) << "a file of the images folder loads";
  EXPECT_EQ(r["outside"], false) << "a file beside the images folder is refused";
  EXPECT_FALSE(visible) << "nothing showed the window";
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  const json::Ordered first = run_page();
  ASSERT_TRUE(first.is_object());
  EXPECT_TRUE(first["stored"].is_null());
  const json::Ordered second = run_page();
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["stored"], "kept");
}

TEST_F(WindowTest, ShowingMakesTheHiddenWindowVisible) {
  ShellOptions o;
  o.data_dir = data_dir();
  auto shell = open_window(o);
  ASSERT_TRUE(shell.ok()) << shell.error();
  EXPECT_FALSE((*shell)->main_visible());
  (*shell)->show_main(false);
  (*shell)->quit(0);  // runs after the show, in order
  EXPECT_EQ((*shell)->run(), 0);
  EXPECT_TRUE((*shell)->main_visible());
}

}  // namespace
}  // namespace mv::shell
