// The tray icon on a real session bus, seen from the desktop's side: a dbusmock
// StatusNotifierWatcher takes the item, the test reads its properties and menu and clicks.
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "bus_mock.hpp"
#include "platform/dbus.hpp"
#include "platform/tray.hpp"

namespace mv::platform {
namespace {

using testing::MockService;
using testing::test_bus;

const std::string kWatcherTemplate = (testing::source_dir() / "tests/fakes/sni_watcher.py").string();
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// What the handlers saw.
struct Seen {
  // The handlers append under this lock and the tests read under it, so neither side depends on
  // which thread delivers a click.
  std::mutex m;
  std::vector<std::string> menu;
  // An entry is empty when the click came without a usable place, which is how (0, 0) is reported.
  std::vector<std::optional<std::pair<int, int>>> clicks;
};

class TrayTest : public ::testing::Test {
 protected:
  testing::PrivateBus private_bus;  // first: it outlives everything on it
  // A fatal failure here keeps the test body from running, so the tests may use `bus` without
  // checking it.
  void SetUp() override {
    MV_NEEDS_TEST_BUS();
    auto b = SessionBus::open();
    ASSERT_TRUE(b.ok()) << b.error();
    bus = std::move(*b);
  }
  // Makes a tray whose handlers record into `seen`. They capture `this`, so the tray must go
  // before the fixture does; the tests hold it in a local variable for that reason. A failed
  // create is reported and gives null, which callers assert on, because a fatal assertion cannot
  // be used in a function that returns a value.
  std::shared_ptr<Tray> make_tray(std::optional<TrayPixmap> icon = std::nullopt) {
    TrayHandlers h;
    h.menu = [this](const std::string& id) {
      std::lock_guard lk(seen.m);
      seen.menu.push_back(id);
    };
    h.activate = [this](std::optional<std::pair<int, int>> at) {
      std::lock_guard lk(seen.m);
      seen.clicks.push_back(at);
    };
    auto t = Tray::create(*bus, std::move(h), std::move(icon));
    EXPECT_TRUE(t.ok()) << t.error();
    return t.ok() ? *t : nullptr;
  }
  // Calls the tray by its bus name over test_bus(), not over the tray's own `bus`, and waits at
  // most 3000 ms. A floating `args` is consumed by the call. The caller owns the returned reply;
  // null means an error reply or a timeout, with the reason put in `error` when one is given.
  GVariant* call(const Tray& t, const char* path, const char* iface, const char* method, GVariant* args,
                 std::string* error = nullptr) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(test_bus(), t.bus_name().c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &e);
    if (!r && error) *error = take_error_text(e);
    else if (e) g_error_free(e);
    return r;
  }
  // Get answers with a variant inside a tuple. The inner value is returned with a reference of its
  // own, so it outlives the reply and the caller must unref it.
  GVariant* property(const Tray& t, const char* name) {
    GVariant* r = call(t, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  // The menu as rows ("id-less" rows: the label, "---" for separators, "|off" when disabled),
  // and the item ids of this layout.
  std::vector<std::string> menu_rows(const Tray& t, std::vector<int>* ids = nullptr, guint32* revision = nullptr) {
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty name list asks for
    // every property.
    GVariant* r = call(t, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0)));
    std::vector<std::string> out;
    if (!r) return out;
    guint32 rev = 0;
    GVariant* root = nullptr;
    // The reply is the revision and then the root as (id, properties, children), so child 2 of the
    // root is the list of rows.
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
    if (revision) *revision = rev;
    GVariant* kids = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
      GVariant* boxed = g_variant_get_child_value(kids, i);
      // Children travel as an array of variants, so each must be unboxed before its id and
      // properties can be read.
      GVariant* item = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(item, 0, "i", &id);
      props = g_variant_get_child_value(item, 1);
      if (ids) ids->push_back(id);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      // A lookup leaves the variable alone when the key is absent, so a row that does not mention
      // "enabled" counts as enabled.
      gboolean enabled = TRUE;
      g_variant_lookup(props, "enabled", "b", &enabled);
      // "&s" borrows the text from `props`, so the label is copied into `out` before the unrefs
      // below. Separators put their id in `ids` too, which keeps ids and rows in step by index.
      if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") out.push_back("---");
      else if (g_variant_lookup(props, "label", "&s", &label)) out.push_back(std::string(label) + (enabled ? "" : "|off"));
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  // True means the tray answered, not that a handler ran: a click on a disabled row is answered as
  // well.
  bool click(const Tray& t, int id, std::string* error = nullptr) {
    GVariant* r = call(t, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  // Asks at least once, and looks at the deadline only after a failed try, so a condition that
  // already holds returns without sleeping.
  static bool within(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<SessionBus> bus;
  Seen seen;
};

TEST_F(TrayTest, TheWatcherTakesTheItemAndItsPropertiesAreThoseOfAnApplication) {
  MockService watcher(kWatcherTemplate, kWatcher);
  // Two pixels of four bytes, alpha first: ff 10 20 30 and ff 40 50 60, which makes the 8 bytes
  // given as the length.
  TrayPixmap icon{2, 1, std::string("\xff\x10\x20\x30\xff\x40\x50\x60", 8)};
  auto tray = make_tray(icon);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->bus_name(), "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  // Registration finishes some time after create() returns, so the watcher's calls are read only
  // once the tray reports itself shown.
  ASSERT_TRUE(within([&] { return tray->shown(); })) << "the watcher did not take the item";
  const auto calls = watcher.calls("/StatusNotifierWatcher", "RegisterStatusNotifierItem");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(testing::arg_text(calls[0], 0), tray->bus_name());

  GVariant* v = property(*tray, "ItemIsMenu");
  ASSERT_TRUE(v);
  // False tells the desktop to send a left click as Activate instead of opening the menu.
  EXPECT_FALSE(g_variant_get_boolean(v));
  g_variant_unref(v);
  v = property(*tray, "Menu");
  EXPECT_STREQ(g_variant_get_string(v, nullptr), "/MenuBar");
  g_variant_unref(v);
  v = property(*tray, "ToolTip");
  const gchar* title = nullptr;
  // A tooltip is (icon name, pixmaps, title, text), so the title is child 2. It points into `v`
  // and has to be compared before the unref.
  g_variant_get_child(v, 2, "&s", &title);
  EXPECT_STREQ(title, "Morrowvane");
  g_variant_unref(v);
  v = property(*tray, "IconPixmap");
  ASSERT_EQ(g_variant_n_children(v), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  gsize n = 0;
  // `data` points into `bytes`, so it is compared before that is released.
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(std::string(data, n), icon.argb);
  g_variant_unref(bytes);
  g_variant_unref(v);
  for (const char* name : {"Id", "Category", "Status", "Title"}) {
    v = property(*tray, name);
    ASSERT_TRUE(v) << name;
    g_variant_unref(v);
  }
}

TEST_F(TrayTest, MenuRowsClicksAndStaleIds) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  std::vector<int> ids;
  guint32 first_revision = 0;
  EXPECT_EQ(menu_rows(*tray, &ids, &first_revision),
            (std::vector<std::string>{"Open Morrowvane", "Quick ask\u2026", "---", "No agents working|off", "---",
                                      "No pending approvals|off", "---", "Check for updates\u2026", "Quit Morrowvane"}));
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_TRUE(click(*tray, ids[1]));  // "Quick ask…"
  EXPECT_TRUE(click(*tray, ids[3]));  // the disabled header: answered, nothing done

  TrayRecord r;
  r.runs = {{"r_1", "fix_login"}};
  r.approvals = 1;
  tray->refresh(r);
  std::vector<int> now;
  guint32 revision = 0;
  const auto rows = menu_rows(*tray, &now, &revision);
  EXPECT_GT(revision, first_revision);
  EXPECT_EQ(rows[3], "1 agent working|off");
  // A single underscore in a menu label marks the access key, so a real one must be written twice.
  EXPECT_EQ(rows[4], "  fix__login") << "a literal underscore is doubled";
  EXPECT_EQ(rows[6], "1 pending approval\u2026");
  // An id of the old layout matches nothing of the new one, though an item sits at its place.
  std::string error;
  // ids[4] was the second separator. The run now stands at index 4 and pushes the approvals row
  // from 5 to 6.
  EXPECT_FALSE(click(*tray, ids[4], &error));
  EXPECT_NE(error.find("No menu item with id"), std::string::npos) << error;
  EXPECT_TRUE(click(*tray, now[4]));
  EXPECT_TRUE(click(*tray, now[6]));

  // The same record again changes nothing on the bus.
  tray->refresh(r);
  EXPECT_EQ(tray->revision(), revision);
  std::lock_guard lk(seen.m);
  // The disabled header and the stale id left no entry. There is no wait before this read, so it
  // counts on a handler having run before its click is answered.
  EXPECT_EQ(seen.menu, (std::vector<std::string>{"quick", "run:r_1", "approvals"}));
}

TEST_F(TrayTest, ActivateIsTheLeftClickWithItsPlace) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  for (auto [x, y] : {std::pair{1900, 1070}, std::pair{0, 0}}) {
    GVariant* r = call(*tray, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y));
    ASSERT_TRUE(r);
    g_variant_unref(r);
  }
  GVariant* r = call(*tray, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
                     g_variant_new("(ii)", 5, 5));
  ASSERT_TRUE(r);
  g_variant_unref(r);
  std::lock_guard lk(seen.m);
  ASSERT_EQ(seen.clicks.size(), 2u) << "a middle click is no activation";
  EXPECT_EQ(seen.clicks[0], (std::pair{1900, 1070}));
  EXPECT_FALSE(seen.clicks[1]) << "(0, 0) gives no place";
}

TEST_F(TrayTest, AWatcherThatRestartsTakesTheItemAgain) {
  auto watcher = std::make_unique<MockService>(kWatcherTemplate, kWatcher);
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(within([&] { return tray->shown(); }));
  watcher->stop();
  // Without waiting for this, the check after the restart could pass on the old registration.
  EXPECT_TRUE(within([&] { return !tray->shown(); }));
  // The new mock is built before the assignment destroys the old one, so the old one had to be
  // stopped first to give up the name.
  watcher = std::make_unique<MockService>(kWatcherTemplate, kWatcher);
  EXPECT_TRUE(within([&] { return tray->shown(); })) << "not registered with the new watcher";
  EXPECT_EQ(watcher->calls("/StatusNotifierWatcher", "RegisterStatusNotifierItem").size(), 1u);
}

TEST_F(TrayTest, NoWatcherOrNoHostMeansNotShownAndNoFailure) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  // That something does not happen can only be checked after a fixed wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(tray->shown());
  tray.reset();
  MockService hostless(kWatcherTemplate, kWatcher, R"({"host": false})");
  tray = make_tray();
  // Waiting for the registration to arrive shows that the tray stays hidden for want of a host,
  // not because it has yet to register.
  ASSERT_TRUE(within([&] { return !hostless.calls("/StatusNotifierWatcher", "RegisterStatusNotifierItem").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(tray->shown()) << "a watcher without a host shows nothing";
}

TEST_F(TrayTest, TheBusNameGoesWithTheTray) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  // Copied, since the name is needed after the tray is gone.
  const std::string name = tray->bus_name();
  EXPECT_TRUE(testing::name_owned(name));
  tray.reset();
  EXPECT_TRUE(testing::name_within(name, false, std::chrono::seconds(2)));
}

TEST(TrayPixmap, DecodesThePngAsNetworkOrderArgb) {
  // A 1x1 PNG, opaque red.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00"
      "\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      70);
  auto p = pixmap_from_png(png);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1);
  // Alpha, red, green, blue. The length 4 is needed because the text would otherwise end at its
  // first zero byte, after two.
  EXPECT_EQ(p->argb, std::string("\xff\xff\x00\x00", 4));
  EXPECT_FALSE(pixmap_from_png("not a png"));
}

}  // namespace
}  // namespace mv::platform
