// The native window under a (virtual) display: a test page talks to the bridge.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#if __has_include(<gtk/gtk.h>)
#include <gtk/gtk.h>
// Without the GTK header the macro stays undefined, which #if reads as 0, and the size test at the
// end of the file is left out.
#define MV_TEST_HAVE_GTK 1
#endif

#include "app/invoke.hpp"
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

// The @...@ marks are filled in by run_page() before the script is served. Calls are matched to
// replies by id through `waiting`. The report is not sent at the end of the main function but from
// receive(), when the event arrives that the "ready" call sets off, so a report also proves that
// events reach the page.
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
let control = null;
const leaks = [];
async function finish() {
  await call("report", {
    echoed, streamed, refused, inside, outside, control, leaks, seqs: seen.seqs, event: seen.event,
    origin: location.origin, secure: window.isSecureContext,
    uuid: typeof crypto.randomUUID === "function",
    stored: storedBefore,
  });
}
(async () => {
  echoed = await call("echo", {value: "hello"});
  streamed = await call("stream", {n: 5, onEvent: {"@CHANNEL@": 9}});
  try { await call("plugin:opener|open_path", {path: "/"}); } catch (e) { refused = e; }
  inside = await image("mv://asset" + "@INSIDE@");
  outside = await image("mv://asset" + "@OUTSIDE@");
  // The database beside the images folder holds image bytes here, so a leak would load; the
  // same bytes inside the folder under the same extension show that it would.
  control = await image("@CONTROL@");
  for (const url of @REFUSED@) if (await image(url)) leaks.push(url);
  localStorage.setItem("mv.test", "kept");
  await call("plugin:event|listen", {event: "platform://navigate"});
  await call("ready", {});
})();
)";

// A 2x2 PNG.
const char kPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00"
    "\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x0e\x49\x44\x41\x54\x78\x9c\x63\xf8\x0f"
    "\x05\x0c\x30\x06\x00\x8f\x82\x0f\xf1\x3c\xa5\x56\x51\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42"
    "\x60\x82";

// The page's own form of an asset address: the absolute path without its leading "/",
// encoded as one component.
std::string asset_url(const std::string& absolute) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "mv://asset/";
  for (unsigned char c : absolute.substr(1)) {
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

const char* kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";

class WindowTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // GTEST_SKIP returns from SetUp() at once and the test body does not run, so the files and
    // paths below are set only when a window can be opened.
    if (!display_named()) GTEST_SKIP() << "No display (DISPLAY unset): run under scripts/with-test-session.";
    if (!window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
    inside = data_dir() / "images" / "pic.svg";
    outside = data_dir() / "outside.svg";
    // Both files hold the same valid picture, so a difference in loading comes from where they lie
    // and not from what they contain.
    mv::testing::write_file(inside, kSvg);
    mv::testing::write_file(outside, kSvg);
    // The length is passed explicitly because the PNG has zero bytes, the first right after its
    // 8-byte signature, where a plain C string would end. The 1 taken off is the literal's closing
    // zero.
    const std::string png(kPng, sizeof kPng - 1);
    mv::testing::write_file(data_dir() / "images" / "control.sqlite", png);
    mv::testing::write_file(data_dir() / "morrowvane.sqlite", png);
  }

  // Opens the window on the test page and runs its loop until the page reports (or a generous
  // limit passes). Returns the report's arguments.
  json::Ordered run_page(bool* was_visible = nullptr) {
    std::string script = kScript;
    // Each replacement length is the length of its mark, 8 for "@INSIDE@" and 9 for the others. If
    // a mark is missing from the script, find() returns npos and replace() throws, so the two must
    // be changed together.
    script.replace(script.find("@INSIDE@"), 8, inside.string());
    script.replace(script.find("@OUTSIDE@"), 9, outside.string());
    script.replace(script.find("@CHANNEL@"), 9, app::kChannelRefKey);
    const std::string images = (data_dir() / "images").string();
    script.replace(script.find("@CONTROL@"), 9, asset_url(images + "/control.sqlite"));
    json::Ordered refused_urls = json::Ordered::array();
    // These tails follow the unencoded folder path, so the request carries the dots and slashes
    // exactly as written here.
    for (const char* tail : {"/../morrowvane.sqlite", "/%2E%2E/morrowvane.sqlite", "/%2e%2e%2fmorrowvane.sqlite",
                                    "/..%2Fmorrowvane.sqlite"})
      refused_urls.push_back("mv://asset" + images + tail);
    refused_urls.push_back(asset_url(images + "/../morrowvane.sqlite"));
    // asset_url() encodes the percent signs again: "%2E" goes out as "%252E", and one decoding
    // leaves the text "%2E%2E" and not "..".
    refused_urls.push_back(asset_url(images + "/%2E%2E/morrowvane.sqlite"));
    refused_urls.push_back(asset_url((data_dir() / "morrowvane.sqlite").string()));
    refused_urls.push_back("mv://asset/..%2Fmorrowvane.sqlite");
    // A JSON array is also a valid JavaScript array literal, so it can stand directly in the
    // page's for loop.
    script.replace(script.find("@REFUSED@"), 9, json::write(refused_urls));

    // The command handler is built before the window exists, so it captures this pointer by
    // reference; it is set after open_window() succeeds and before run().
    Shell* shell_ptr = nullptr;
    std::mutex m;
    json::Ordered report;
    bool inline_ran = false;
    ShellOptions o;
    o.data_dir = data_dir();
    o.start_path = "/test.html";
    // The answer to "/test.js" is the filled-in script and to any other path the page. Both carry
    // the headers made from `csp`, which the page needs for the policy to apply to its inline
    // script.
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
      // The page calls this last, after its image checks and after listening for the event, so the
      // event finds the results complete and finish() can send them.
      if (inv.command == "ready") {
        inv.reply->ok(nullptr);
        shell_ptr->emit("platform://navigate", "/settings");
        return true;
      }
      if (inv.command == "report") {
        std::lock_guard lk(m);
        // A call from the inline script is only noted. It neither replaces the real report nor
        // ends the loop, so the module script still gets to finish.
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
      // The null value is not an object, so a caller's is_object() assertion stops the test there.
      return nullptr;
    }
    shell_ptr = shell->get();
    EXPECT_FALSE((*shell)->main_visible());  // created hidden
    std::atomic<bool> done{false};
    // Gives the page up to 900 waits of 100 ms, about 90 seconds, then ends the loop with code 2,
    // which the check on `code` below reports. Without it a silent page would hang the test.
    std::thread watchdog([&] {
      for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) shell_ptr->quit(2);
    });
    const int code = (*shell)->run();
    // Must be set before the join: the watchdog looks at it between waits and leaves within about
    // 100 ms, where it would otherwise sit out its whole limit.
    done = true;
    watchdog.join();
    EXPECT_EQ(code, 0) << "the page did not report in time";
    if (was_visible) *was_visible = (*shell)->main_visible();
    // The visibility is read first because this destroys the shell. Ending the window here also
    // lets a test call run_page() again and open a new one on the same data folder.
    shell->reset();
    std::lock_guard lk(m);
    EXPECT_FALSE(inline_ran) << "an inline script without a hash ran";
    return report;
  }

  fs::path inside, outside;
};

TEST_F(WindowTest, ThePageReachesTheBridgeUnderItsPolicy) {
  // Starts as true so that the final check passes only if run_page() really stored false.
  bool visible = true;
  const json::Ordered r = run_page(&visible);
  ASSERT_TRUE(r.is_object()) << json::write(r);
  EXPECT_EQ(r["echoed"], "hello");
  EXPECT_EQ(r["streamed"], 5);
  // Each pair is the channel's sequence number and the `i` of its message. Both count from 0, so
  // the text shows that five messages came, in order, with none lost or repeated.
  EXPECT_EQ(json::write(r["seqs"]), "[[0,0],[1,1],[2,2],[3,3],[4,4]]");
  EXPECT_EQ(r["event"], "/settings");
  // The page catches the rejected promise and reports its error, so this is the text the bridge
  // sent back.
  EXPECT_EQ(r["refused"], "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_EQ(r["origin"], "mv://app");
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["uuid"], true);
  EXPECT_EQ(r["inside"], true) << "a file of the images folder loads";
  EXPECT_EQ(r["outside"], false) << "a file beside the images folder is refused";
  EXPECT_EQ(r["control"], true) << "image bytes under an unknown extension load from the images folder";
  EXPECT_EQ(json::write(r["leaks"]), "[]") << "the database beside the images folder was served";
  EXPECT_FALSE(visible) << "nothing showed the window";
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  const json::Ordered first = run_page();
  ASSERT_TRUE(first.is_object());
  // The script reads the stored value before it writes "kept", so the first run sees null even
  // though it stores the value later on.
  EXPECT_TRUE(first["stored"].is_null());
  // Both runs belong to one test and share its data_dir(), the only link between the two windows.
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
  // Returns at once in effect, since quit() was called beforehand; the visibility is checked only
  // after the loop has had the chance to carry out the show.
  EXPECT_EQ((*shell)->run(), 0);
  EXPECT_TRUE((*shell)->main_visible());
}

// A page that lags behind its messages holds them as waiting: what the terminal's reader looks
// at before it reads on. Once the page has caught up, nothing waits.
TEST_F(WindowTest, MessagesThePageHasNotRunYetCountAsWaiting) {
  const char* page = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/lag.js"></script></head><body></body></html>)";
  // The busy loop holds the page's only script thread for 1.5 seconds inside the first receive(),
  // so later messages cannot run. The report goes out at the 32nd message: one short one and 31
  // padded ones.
  std::string script = R"(
const post = (m) => window.webkit.messageHandlers.mv.postMessage(JSON.stringify(m));
let got = 0, stalled = false;
window.__mvBridge = {
  receive(m) {
    if (m.kind !== "channel") return;
    if (!stalled) {  // the page is busy for a while with its first message
      stalled = true;
      const until = Date.now() + 1500;
      while (Date.now() < until) {}
    }
    if (++got === 32) post({kind: "call", id: 2, cmd: "report", args: {got}});
  },
};
post({kind: "call", id: 1, cmd: "flood", args: {onEvent: {"@CHANNEL@": 4}}});
)";
  script.replace(script.find("@CHANNEL@"), 9, app::kChannelRefKey);

  Shell* shell_ptr = nullptr;
  app::ChannelPtr channel;
  std::atomic<std::size_t> most{0};
  std::atomic<int> got{0};
  // Starts at 1, not 0, so the check at the end fails if the settling thread never stored a count.
  std::atomic<std::size_t> settled{1};
  // Both threads are started inside the command handler but declared here, so that they can be
  // joined after the loop ends. A std::thread destroyed while joinable would terminate the
  // program.
  std::thread sampler, settle;
  ShellOptions o;
  o.data_dir = data_dir();
  o.start_path = "/lag.html";
  o.files = [&](std::string_view path, const std::string& csp) {
    FileAnswer a;
    a.headers = common_headers(csp);
    a.content_type = path == "/lag.js" ? "text/javascript" : "text/html; charset=utf-8";
    a.body = path == "/lag.js" ? script : page;
    return a;
  };
  o.commands = [&](app::Invocation& inv) {
    if (inv.command == "flood") {
      channel = inv.open_channel((*inv.args)["onEvent"]["__channel"].get<std::uint64_t>());
      const std::string pad(64 * 1024, 'x');
      // This short message sets off the stall; the padded ones must come after it, inside the 1.5
      // seconds.
      channel->send(json::Ordered{{"pad", "first"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the page is in its stall now
      for (int i = 1; i < 32; ++i) channel->send(json::Ordered{{"pad", pad}});
      // Takes 100 samples 10 ms apart, about a second, and keeps the largest. Only this thread
      // writes `most`, so the separate load and store cannot lose a value. It holds its own copy
      // of the channel pointer.
      sampler = std::thread([&, ch = channel] {
        for (int i = 0; i < 100; ++i) {
          most = std::max(most.load(), ch->waiting());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      inv.reply->ok(nullptr);
      return true;
    }
    if (inv.command == "report") {
      got = (*inv.args)["got"].get<int>();
      inv.reply->ok(nullptr);
      // The script that carried the last message ends after this call: wait for the count.
      settle = std::thread([&] {
        for (int i = 0; i < 500 && channel->waiting() != 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Read once more after at most 500 waits of 10 ms, so a count that never falls to zero is
        // recorded as it is and fails the test. The loop is ended only afterwards.
        settled = channel->waiting();
        shell_ptr->quit(0);
      });
      return true;
    }
    return false;
  };
  auto shell = open_window(o);
  ASSERT_TRUE(shell.ok()) << shell.error();
  shell_ptr = shell->get();
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    // About 60 seconds in all, well beyond the page's stall and the settling time.
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) shell_ptr->quit(2);
  });
  EXPECT_EQ((*shell)->run(), 0) << "the page did not take its messages in time";
  done = true;
  watchdog.join();
  // Either thread may never have started if the page did not make its call, and joining such a
  // thread throws. The joins come before the reset because `settle` uses shell_ptr.
  if (sampler.joinable()) sampler.join();
  if (settle.joinable()) settle.join();
  EXPECT_EQ(got.load(), 32);
  // That is 2,031,616 bytes, the padding of the 31 long messages alone; the first message and the
  // JSON around the padding are not needed to reach it.
  EXPECT_GE(most.load(), std::size_t{31} * 64 * 1024) << "messages behind a busy page were not counted";
  EXPECT_EQ(settled.load(), 0u) << "the page has run every message";
  shell->reset();
}

#if MV_TEST_HAVE_GTK
// The GTK window of the shell (the only toplevel in the main window's role).
GtkWindow* main_gtk_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    // A window may have no role, and a string_view must not be built from null, so the pointer is
    // tested first.
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    if (role && std::string_view(role) == "main") found = GTK_WINDOW(l->data);
  }
  // Frees only the list, not the windows in it, so `found` stays usable; it is null when no window
  // has the role.
  g_list_free(all);
  return found;
}

// Runs the GTK loop on this thread until `done` holds or a generous limit passes.
template <class Pred>
bool pump_until(Pred done) {
  // At most 3000 rounds with a 10 ms sleep, about 30 seconds plus the time spent on events. `done`
  // is called several times a round, so it must bear being repeated.
  for (int i = 0; i < 3000 && !done(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!done()) g_usleep(10 * 1000);
  }
  return done();
}

TEST_F(WindowTest, OpensAt1360By880AndCannotShrinkBelow1100By720) {
  ShellOptions o;
  o.data_dir = data_dir();
  auto shell = open_window(o);
  ASSERT_TRUE(shell.ok()) << shell.error();
  (*shell)->show_main(false);
  // Set by the condition below, which looks the window up afresh each time; once the assertion has
  // passed it is not null. This test drives GTK through pump_until() and never calls run().
  GtkWindow* w = nullptr;
  ASSERT_TRUE(pump_until([&] {
    w = main_gtk_window();
    // Mapped alone is not enough: a GTK widget reports a width of 1 until it has been given its
    // real size.
    return w && gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_allocated_width(GTK_WIDGET(w)) > 1;
  }));
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1360);
  EXPECT_EQ(height, 880);
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(w)), 1360);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(w)), 880);

  // Asked for less than the minimum, the window stops at the minimum.
  gtk_window_resize(w, 600, 400);
  // Waits for any change from 1360, not for 1100, so that a wrong minimum shows up in the
  // comparisons below with its actual number.
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(w)) != 1360; }))
      << "the window did not take a new size";
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 720);
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(w)), 1100);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(w)), 720);

  // Larger sizes are the user's to choose.
  gtk_window_resize(w, 1200, 800);
  // The width was 1100 before this, so reaching 1200 shows that the window can grow again and is
  // not held at its minimum.
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(w)) == 1200; }));
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(w)), 800);
}
#endif

}  // namespace
}  // namespace mv::shell
