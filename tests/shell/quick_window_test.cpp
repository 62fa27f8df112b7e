// The quick-ask window and the quit question of the native window, under a (virtual) display.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#if __has_include(<gtk/gtk.h>)
#include <gtk/gtk.h>
#define MV_TEST_HAVE_GTK 1
#endif

#include "app/invoke.hpp"
#include "shell/quick_place.hpp"
#include "shell/shell.hpp"
#include "support/temp_home.hpp"

namespace mv::shell {
namespace {

#if MV_TEST_HAVE_GTK

// The quick page: listens to platform://quick-shown, reports through get_setting (a command the
// quick window may call), and tries one it may not.
const char* kQuickPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/quick.js"></script></head><body></body></html>)";
const char* kQuickScript = R"(
const post = (m) => window.webkit.messageHandlers.mv.postMessage(JSON.stringify(m));
const waiting = new Map();
let next = 1;
const call = (cmd, args) => new Promise((ok, no) => { const id = next++; waiting.set(id, {ok, no}); post({kind: "call", id, cmd, args}); });
window.__mvBridge = {
  receive(m) {
    if (m.kind === "reply") { const w = waiting.get(m.id); waiting.delete(m.id); m.ok ? w.ok(m.value) : w.no(m.error); }
    if (m.kind === "event" && m.event === "platform://quick-shown") call("get_setting", {key: "shown"});
  },
};
(async () => {
  await call("plugin:event|listen", {event: "platform://quick-shown"});
  let refused = null;
  try { await call("delete_chat", {id: "x"}); } catch (e) { refused = e; }
  await call("get_setting", {key: "loaded", refused, path: location.pathname});
})();
)";

// Call it on the GTK thread. It gives null when no window has the title, and the last match when
// several do.
GtkWindow* toplevel_titled(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::string(t) == title) found = GTK_WINDOW(l->data);
  }
  // Frees the list alone: the windows in it belong to GTK, so the returned pointer is borrowed.
  g_list_free(all);
  return found;
}

// Runs f on the GTK thread and waits for it.
void on_gtk(std::function<void()> f) {
  // Needs a running main loop, and must not be called on the GTK thread itself: the wait would
  // block the loop that has to run f.
  std::promise<void> done;
  // The heap copy outlives this scope's statement, but it refers to f and done on this stack,
  // which the wait below keeps alive until f has run.
  auto* heap = new std::function<void()>([&] {
    f();
    done.set_value();
  });
  // The destroy callback deletes the heap copy when GLib drops the source, which G_SOURCE_REMOVE
  // brings about after one run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  done.get_future().wait();
}

bool within(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // A steady clock, so a change of the system time neither shortens nor stretches the limit. The
  // condition is tried at least once, even with a limit of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class QuickWindowTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // A skip in SetUp also keeps the test body from running, so the tests may count on a display
    // and a built window.
    if (!display_named()) GTEST_SKIP() << "No display (DISPLAY unset): run under scripts/with-test-session.";
    if (!window_built()) GTEST_SKIP() << "Built without the desktop window (MV_BUILD_SHELL=OFF).";
  }
};

TEST_F(QuickWindowTest, TheQuickWindowShowsItsPageHidesOnFocusLossAndIgnoresTheClickThatTookTheFocus) {
  std::mutex m;
  std::vector<std::string> reports;  // "window key"
  json::Ordered loaded;
  ShellOptions o;
  o.data_dir = data_dir();
  o.files = [&](std::string_view path, const std::string& csp) {
    FileAnswer a;
    a.headers = common_headers(csp);
    a.content_type = path == "/quick.js" ? "text/javascript" : "text/html; charset=utf-8";
    a.body = path == "/quick.js" ? kQuickScript : path == "/quick" ? kQuickPage : "<!doctype html><p>main</p>";
    return a;
  };
  // Claims get_setting alone and uses it as the page's way to report. An entry joins the window's
  // label and the key, as in "quick loaded", which shows which window called.
  o.commands = [&](app::Invocation& inv) {
    if (inv.command != "get_setting") return false;
    // The checking thread looks through the reports in has() while they are being added to.
    std::lock_guard lk(m);
    reports.push_back(inv.window + " " + (*inv.args)["key"].get<std::string>());
    if ((*inv.args)["key"] == "loaded") loaded = *inv.args;
    inv.reply->ok(nullptr);
    return true;
  };
  auto shell = open_window(o);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Shell* sh = shell->get();
  std::thread loop_watch;
  std::atomic<bool> failed{false};
  std::string failure;
  // Keeps the first failure: exchange lets one caller write the text, and later failures leave it
  // alone. The text is read after the join, so it needs no lock.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok && !failed.exchange(true)) failure = what;
    return ok;
  };
  auto has = [&](const std::string& r) {
    std::lock_guard lk(m);
    return std::find(reports.begin(), reports.end(), r) != reports.end();
  };
  // The steps run on a second thread because run() holds this one. The inner lambda lets a failed
  // step return early and still reach quit(0), without which run() would not end.
  loop_watch = std::thread([&] {
    [&] {
      EXPECT_FALSE(sh->quick_visible());
      sh->show_quick(std::nullopt);
      if (!check(within([&] { return has("quick loaded"); }), "the quick page did not load")) return;
      sh->show_quick(std::nullopt);  // the page listens now
      if (!check(within([&] { return has("quick shown"); }), "no platform://quick-shown")) return;
      check(sh->quick_visible(), "shown");
      on_gtk([&] {
        GtkWindow* q = toplevel_titled("Morrowvane \u00b7 Quick ask");
        if (!check(q != nullptr, "no window titled Morrowvane · Quick ask")) return;
        check(!gtk_window_get_decorated(q), "decorated");
        check(!gtk_window_get_resizable(q), "resizable");
        check(gtk_window_get_skip_taskbar_hint(q), "has a taskbar entry");
        int w = 0, h = 0;
        gtk_window_get_size(q, &w, &h);
        check(w == 380 && h == 460, "size " + std::to_string(w) + "x" + std::to_string(h));
        // The focus goes elsewhere: it hides.
        GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
        // The event owns a reference to its window, which gdk_event_free drops, hence the extra
        // g_object_ref.
        e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(q))));
        e->focus_change.send_event = TRUE;
        e->focus_change.in = FALSE;
        gtk_widget_event(GTK_WIDGET(q), e);
        gdk_event_free(e);
      });
      if (!check(within([&] { return !sh->quick_visible(); }, std::chrono::seconds(2)), "not hidden on focus loss"))
        return;
      // The tray click that took the focus comes right after: the window stays hidden.
      sh->toggle_quick(std::pair{1900, 1070});
      // 150 ms after the toggle the window must still be hidden. With the next 300 ms, the second
      // toggle comes at least 450 ms after the ignored one and counts as a click of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      check(!sh->quick_visible(), "the click that took the focus showed it again");
      // A later click shows it; one more hides it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sh->toggle_quick(std::pair{1900, 1070});
      check(within([&] { return sh->quick_visible(); }, std::chrono::seconds(2)), "a later click did not show it");
      // Beside the click: above it in the lower half, 8 px inside the monitor's edges.
      on_gtk([&] {
        GtkWindow* q = toplevel_titled("Morrowvane \u00b7 Quick ask");
        GdkRectangle g{};
        gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                                   gtk_widget_get_window(GTK_WIDGET(q))), &g);
        int x = 0, y = 0;
        gtk_window_get_position(q, &x, &y);
        // The expected place is computed for the monitor the window is really on, so the test does
        // not depend on the size of the display.
        const auto want = quick_position(std::pair<double, double>{1900, 1070}, 1.0,
                                         MonitorRect{double(g.x), double(g.y), double(g.width), double(g.height)});
        check(x == want.first && y == want.second, "placed at " + std::to_string(x) + "," + std::to_string(y));
      });
      sh->toggle_quick(std::nullopt);
      check(within([&] { return !sh->quick_visible(); }, std::chrono::seconds(2)), "a click did not hide it");
    }();
    sh->quit(0);
  });
  EXPECT_EQ(sh->run(), 0);
  loop_watch.join();
  EXPECT_FALSE(failed) << failure;
  std::lock_guard lk(m);
  ASSERT_TRUE(loaded.is_object());
  EXPECT_EQ(loaded["path"], "/quick");
  // The refusal comes from the window's own check on the caller: the commands lambda above has no
  // answer for delete_chat.
  EXPECT_EQ(loaded["refused"], "Command delete_chat not allowed by ACL");
  EXPECT_FALSE(sh->main_visible()) << "the main window stays as it was";
}

TEST_F(QuickWindowTest, TheQuitQuestionIsAWarningWithItsTwoButtonsAndTheLoopsEndAnswersNo) {
  ShellOptions o;
  o.data_dir = data_dir();
  auto shell = open_window(o);
  ASSERT_TRUE(shell.ok()) << shell.error();
  Shell* sh = shell->get();
  std::promise<bool> first, second;
  // confirm() holds its caller until there is an answer, so it gets a thread of its own while the
  // loop runs here. The second question is asked once the first has been answered.
  std::thread asker([&] {
    first.set_value(sh->confirm("Quit Morrowvane?", "1 agent is working.", "Quit and stop", "Keep working"));
    second.set_value(sh->confirm("Quit Morrowvane?", "Again", "Quit and stop", "Keep working"));
  });
  std::vector<std::string> buttons;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::thread answerer([&] {
    GtkWindow* d = nullptr;
    // The result may be ignored: if no dialog appears in time, d stays null, the next step does
    // nothing, and quit is still reached.
    within([&] {
      on_gtk([&] { d = toplevel_titled("Quit Morrowvane?"); });
      return d != nullptr;
    });
    on_gtk([&] {
      if (!d) return;
      g_object_get(d, "message-type", &type, nullptr);
      // Asking for cancel first and OK second fixes the order of the labels compared below,
      // whatever the layout of the dialog.
      for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK})
        if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response))
          buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    });
    // The second question is left open: the loop's end answers it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sh->quit(0);
  });
  EXPECT_EQ(sh->run(), 0);
  answerer.join();
  asker.join();
  // The OK response gives true; the question still open when the loop ends gives false, so nothing
  // is stopped without a yes. Both threads are joined by now, so get() does not wait.
  EXPECT_TRUE(first.get_future().get());
  EXPECT_FALSE(second.get_future().get());
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(buttons, (std::vector<std::string>{"Keep working", "Quit and stop"}));
}

#endif

}  // namespace
}  // namespace mv::shell
