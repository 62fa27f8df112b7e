/*
 * Puts a tray icon with a menu on the session bus and keeps both in step with the program's work.
 * Pure functions turn a TrayRecord into menu entries and a tooltip; refresh() stores them under
 * m_, gives the entries new ids and signals the change, after which the host calls back into
 * Tray::Impl to read them. Clicks travel the other way: an id is looked up under the lock, the
 * call is answered, and then the handler runs with the lock released. The watcher's comings and
 * goings drive two flags, registered_ and host_, that together decide shown(). Watcher replies
 * hold a weak Life, not the Tray, because they can arrive after it is gone.
 */
#include "platform/tray.hpp"

#include <png.h>
#include <unistd.h>

#include "platform/dbus.hpp"

namespace mv::platform {

// ---- the menu model ---------------------------------------------------------------------------

std::string tray_working_label(std::size_t count) {
  // Zero has its own wording and 1 the singular. The tooltip leaves this part out at zero, so the
  // zero text shows up in the menu alone.
  if (count == 0) return "No agents working";
  if (count == 1) return "1 agent working";
  return std::to_string(count) + " agents working";
}

// Same three cases as the working label. The ellipsis follows the menu's habit for entries that
// lead on to something, so the zero text, whose entry is disabled, has none.
std::string tray_approvals_label(std::size_t count) {
  if (count == 0) return "No pending approvals";
  if (count == 1) return "1 pending approval\u2026";
  return std::to_string(count) + " pending approvals\u2026";
}

// Builds the whole menu anew from its arguments, which lets refresh() detect a change by comparing
// two vectors. The count line includes other_work, but the rows below it list runs alone: 7 runs
// and 2 other tasks give "9 agents working", five run rows and "+2 more…".
std::vector<TrayMenuEntry> tray_menu_build(std::size_t approvals, const std::optional<std::string>& update_version,
                                           const std::vector<WorkingRun>& runs, std::size_t other_work) {
  std::vector<TrayMenuEntry> m;
  m.push_back({"open", "Open Morrowvane", true});
  m.push_back({"quick", "Quick ask\u2026", true});
  // A default entry has an empty id, which is what makes it a separator.
  m.push_back({});
  m.push_back({"working", tray_working_label(runs.size() + other_work), false});
  // The "run:" prefix keeps a run's id apart from the fixed ids such as "open" or "quit" when the
  // menu handler receives the chosen string.
  for (std::size_t i = 0; i < runs.size() && i < 5; ++i) m.push_back({"run:" + runs[i].id, "  " + runs[i].label, true});
  // The size check also keeps the unsigned subtraction from wrapping round for five runs or fewer.
  if (runs.size() > 5) m.push_back({"more", "  +" + std::to_string(runs.size() - 5) + " more\u2026", true});
  m.push_back({});
  // With nothing pending the entry stays visible but disabled, and clicked() then ignores a click
  // on it.
  m.push_back({"approvals", tray_approvals_label(approvals), approvals > 0});
  m.push_back({});
  if (update_version) {
    // Leading "v"s are stripped before one is put back, so "1.4.0" and "v1.4.0" both read
    // "v1.4.0".
    std::string v = *update_version;
    while (!v.empty() && v.front() == 'v') v.erase(0, 1);
    m.push_back({"updates", "Update available: v" + v + "\u2026", true});
  } else {
    m.push_back({"updates", "Check for updates\u2026", true});
  }
  m.push_back({"quit", "Quit Morrowvane", true});
  return m;
}

// Parts with a zero count are left out: 2 runs, 1 other task and 1 approval give "Morrowvane · 3
// agents working · 1 pending approval…", and no work at all gives the bare name, the same text
// tooltip_ starts with.
std::string tray_tooltip(const TrayRecord& r) {
  std::string t = "Morrowvane";
  const std::size_t working = r.runs.size() + r.other_work;
  if (working > 0) t += " \u00b7 " + tray_working_label(working);
  if (r.approvals > 0) t += " \u00b7 " + tray_approvals_label(r.approvals);
  return t;
}

// Works byte by byte, which suits UTF-8 because "_" never occurs inside a multi-byte character. A
// run label "fix_tests" becomes "fix__tests" and is shown with one underscore.
std::string dbusmenu_label(const std::string& label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Uses libpng's simplified API in its required order: version set, header read, output format
// chosen, buffer sized, pixels read. Whatever the PNG's own colour type, libpng converts it to the
// chosen format.
std::optional<TrayPixmap> pixmap_from_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_ARGB;  // bytes A, R, G, B: ARGB32 in network byte order
  TrayPixmap p;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  // The size macro depends on the format as well as on width and height, so it must come after the
  // format is set. At four bytes a pixel, a 22 × 22 image needs 1936 bytes.
  p.argb.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 asks for tightly packed rows, which matches the buffer size above. No
  // background colour is needed because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, p.argb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

// ---- the item on the bus ----------------------------------------------------------------------

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Serves both as the watcher's bus name and as its interface name in the calls and subscriptions
// below.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The contract GIO enforces for the two exported objects: it checks a call's argument types
// against this text before method() runs, so the format strings there must match the signatures
// here. The order of the interfaces matters too, as create() takes the item as interfaces[0] and
// the menu as interfaces[1]. A property added here also needs an answer in property().
constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="a(ia{sv})" name="properties" direction="out"/></method>
  <method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/></method>
  <method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/><arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/></method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

GDBusNodeInfo* node_info() {
  const GioApi& g = gio();
  // Parsed on first use and kept for the life of the process, since both registrations refer to
  // parts of it.
  static GDBusNodeInfo* info = g.g_dbus_node_info_new_for_xml(kXml, nullptr);
  return info;
}

// Packs the icon as a list of (width, height, bytes) with one element, or none when there is no
// icon. The list type is given to the builder up front, so the empty case still has the right
// signature.
GVariant* pixmaps(const std::optional<TrayPixmap>& icon) {
  const GioApi& g = gio();
  GVariantBuilder b;
  g.g_variant_builder_init(&b, variant_type("a(iiay)"));
  if (icon) {
    // Copies the pixels into the variant, so the reply does not depend on the TrayPixmap staying
    // alive. The floating reference is taken over by the builder through "@ay".
    GVariant* bytes = g.g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
    g.g_variant_builder_add(&b, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return g.g_variant_builder_end(&b);
}

// Gives the dbusmenu properties of one entry; a null entry stands for the root, which is marked as
// having a submenu. Callers must therefore tell id 0 from an unknown id before calling, as entry()
// returns null for both.
GVariant* item_props(const TrayMenuEntry* e) {
  const GioApi& g = gio();
  GVariantBuilder b;
  g.g_variant_builder_init(&b, variant_type("a{sv}"));
  if (!e) {
    g.g_variant_builder_add(&b, "{sv}", "children-display", g.g_variant_new_string("submenu"));
  } else if (e->separator()) {
    g.g_variant_builder_add(&b, "{sv}", "type", g.g_variant_new_string("separator"));
  } else {
    // Underscores are doubled at this last step, so TrayMenuEntry keeps the plain text and menus
    // are compared without the escaping.
    g.g_variant_builder_add(&b, "{sv}", "label", g.g_variant_new_string(dbusmenu_label(e->label).c_str()));
    g.g_variant_builder_add(&b, "{sv}", "enabled", g.g_variant_new_boolean(e->enabled));
  }
  g.g_variant_builder_add(&b, "{sv}", "visible", g.g_variant_new_boolean(TRUE));
  return g.g_variant_builder_end(&b);
}

// Forms one layout node as dbusmenu defines it: id, properties, children. The "@" formats take
// over the floating references of the last two, so the caller must not release them.
GVariant* node(std::int32_t id, const TrayMenuEntry* e, GVariant* children) {
  const GioApi& g = gio();
  return g.g_variant_new("(i@a{sv}@av)", id, item_props(e), children);
}

// An array without elements cannot reveal its type, so the element type is named explicitly.
GVariant* no_children() { return gio().g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); }

}  // namespace

// Static functions because GIO calls back through plain C function pointers, with the Tray passed
// as user data. Being nested in Tray gives them its private members.
struct Tray::Impl {
  // The caller must hold m_ and must drop the pointer before releasing it, because refresh()
  // replaces menu_. Ids start at 1, so the root's 0 is never found here.
  static const TrayMenuEntry* entry(Tray& t, std::int32_t id) {
    auto it = t.ids_.find(id);
    return it == t.ids_.end() ? nullptr : &t.menu_[it->second];
  }

  // Handles the calls of both interfaces, told apart by `iface`. Each path answers the invocation
  // exactly once. User handlers run after the reply and without m_, so a slow handler does not
  // keep the host waiting and a handler may itself call refresh().
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    const GioApi& g = gio();
    auto& t = *static_cast<Tray*>(data);
    const std::string_view m = name;
    if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
      if (m == "Activate") {
        gint32 x = 0, y = 0;
        g.g_variant_get(params, "(ii)", &x, &y);
        g.g_dbus_method_invocation_return_value(call, nullptr);
        std::optional<std::pair<int, int>> at;
        // A click at (0, 0) is taken as "no place given", so the handler gets an empty optional
        // instead of a corner of the screen.
        if (x != 0 || y != 0) at = std::pair<int, int>{x, y};
        if (t.handlers_.activate) t.handlers_.activate(at);
        return;
      }
      // ContextMenu, SecondaryActivate and Scroll end here: acknowledged, without further effect.
      g.g_dbus_method_invocation_return_value(call, nullptr);  // the host opens the menu itself
      return;
    }
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariantIter* names = nullptr;
      g.g_variant_get(params, "(iias)", &parent, &depth, &names);
      // The list of wanted property names is not used; each reply carries the full set.
      g.g_variant_iter_free(names);
      // Held until the reply is built, so the revision and the ids sent with it belong to the same
      // menu.
      std::lock_guard lk(t.m_);
      GVariant* layout = nullptr;
      if (parent == 0) {
        GVariantBuilder kids;
        g.g_variant_builder_init(&kids, variant_type("av"));
        // Depth 0 asks for the root alone; other values give the whole menu, which has just one
        // level. Ids are handed out in menu order and the map is sorted by id, so walking ids_
        // keeps the entries in order.
        if (depth != 0)
          for (const auto& [id, index] : t.ids_)
            g.g_variant_builder_add(&kids, "v", node(id, &t.menu_[index], no_children()));
        layout = node(0, nullptr, g.g_variant_builder_end(&kids));
      } else if (const TrayMenuEntry* e = entry(t, parent)) {
        layout = node(parent, e, no_children());
      } else {
        // Reached when the host still holds ids from before a refresh.
        g.g_dbus_method_invocation_return_error(call, g.g_dbus_error_quark(), G_DBUS_ERROR_INVALID_ARGS,
                                                "No menu item with id %d in this layout.", parent);
        return;
      }
      g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(u@(ia{sv}av))", t.revision_, layout));
      return;
    }
    if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      GVariantIter* names = nullptr;
      g.g_variant_get(params, "(aias)", &ids, &names);
      g.g_variant_iter_free(names);
      GVariantBuilder b;
      g.g_variant_builder_init(&b, variant_type("a(ia{sv})"));
      {
        std::lock_guard lk(t.m_);
        gint32 id = 0;
        // Ids that are not in the current layout are left out of the reply, without an error for
        // the call.
        while (g.g_variant_iter_next(ids, "i", &id)) {
          if (id == 0) g.g_variant_builder_add(&b, "(i@a{sv})", 0, item_props(nullptr));
          else if (const TrayMenuEntry* e = entry(t, id)) g.g_variant_builder_add(&b, "(i@a{sv})", id, item_props(e));
        }
      }
      g.g_variant_iter_free(ids);
      g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(@a(ia{sv}))", g.g_variant_builder_end(&b)));
      return;
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* prop = nullptr;
      g.g_variant_get(params, "(i&s)", &id, &prop);
      std::lock_guard lk(t.m_);
      const TrayMenuEntry* e = entry(t, id);
      // The new dictionary has a floating reference; sinking it gives this function one to release
      // after the lookup. The root is allowed through although entry() finds nothing for 0.
      GVariant* props = (id == 0 || e) ? g.g_variant_ref_sink(item_props(e)) : nullptr;
      GVariant* value = props ? g.g_variant_lookup_value(props, prop, nullptr) : nullptr;
      if (props) g.g_variant_unref(props);
      // Covers an unknown id and a property the entry does not have, such as "label" on a
      // separator.
      if (!value) {
        g.g_dbus_method_invocation_return_error(call, g.g_dbus_error_quark(), G_DBUS_ERROR_INVALID_ARGS,
                                                "No property %s on menu item %d.", prop, id);
        return;
      }
      g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(v)", value));
      // The lookup returned a reference of our own and the reply took another, so ours is released
      // here.
      g.g_variant_unref(value);
      return;
    }
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* payload = nullptr;
      guint32 stamp = 0;
      g.g_variant_get(params, "(i&svu)", &id, &event, &payload, &stamp);
      // "v" hands out a reference that must be released, while "&s" merely borrows the text from
      // `params`.
      g.g_variant_unref(payload);
      const auto chosen = clicked(t, id, event);
      // Three outcomes: nothing means a stale id and an error reply, an empty string means a valid
      // event with nothing to do, and any other string is the chosen entry's id for the handler.
      if (!chosen) {
        g.g_dbus_method_invocation_return_error(call, g.g_dbus_error_quark(), G_DBUS_ERROR_INVALID_ARGS,
                                                "No menu item with id %d in this layout.", id);
        return;
      }
      g.g_dbus_method_invocation_return_value(call, nullptr);
      if (!chosen->empty() && t.handlers_.menu) t.handlers_.menu(*chosen);
      return;
    }
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g.g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g.g_variant_builder_init(&errors, variant_type("ai"));
      // Choices are collected first and passed on after the reply, so the whole batch is answered
      // before a handler runs.
      std::vector<std::string> chosen;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* payload = nullptr;
      guint32 stamp = 0;
      // iter_loop releases the payload of the previous round by itself. Leaving this loop early
      // would require releasing the current one by hand.
      while (g.g_variant_iter_loop(events, "(i&svu)", &id, &event, &payload, &stamp)) {
        auto c = clicked(t, id, event);
        if (!c) g.g_variant_builder_add(&errors, "i", id);
        else if (!c->empty()) chosen.push_back(*c);
      }
      g.g_variant_iter_free(events);
      g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(@ai)", g.g_variant_builder_end(&errors)));
      for (const auto& c : chosen)
        if (t.handlers_.menu) t.handlers_.menu(c);
      return;
    }
    if (m == "AboutToShow") {
      // Nothing needs updating when the menu opens, because refresh() has already announced each
      // change through LayoutUpdated.
      g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(b)", FALSE));
      return;
    }
    if (m == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g.g_variant_get(params, "(ai)", &ids);
      // `none` stays empty for the same reason as in AboutToShow; `errors` collects the ids not in
      // the current layout. Both still need a typed builder to form an "ai".
      GVariantBuilder none, errors;
      g.g_variant_builder_init(&none, variant_type("ai"));
      g.g_variant_builder_init(&errors, variant_type("ai"));
      {
        std::lock_guard lk(t.m_);
        gint32 id = 0;
        while (g.g_variant_iter_next(ids, "i", &id))
          if (id != 0 && !entry(t, id)) g.g_variant_builder_add(&errors, "i", id);
      }
      g.g_variant_iter_free(ids);
      g.g_dbus_method_invocation_return_value(
          call, g.g_variant_new("(@ai@ai)", g.g_variant_builder_end(&none), g.g_variant_builder_end(&errors)));
      return;
    }
    g.g_dbus_method_invocation_return_error(call, g.g_dbus_error_quark(), G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "Unknown method %s.", name);
  }

  // The item id chosen by a click on `id` of the current layout: empty for other events and for
  // disabled items or the root; nothing when the id is not of this layout (a stale one).
  static std::optional<std::string> clicked(Tray& t, std::int32_t id, std::string_view event) {
    std::lock_guard lk(t.m_);
    // The root check comes before the lookup, which would otherwise report id 0 as stale.
    if (id == 0) return std::string();
    const TrayMenuEntry* e = entry(t, id);
    if (!e) return std::nullopt;
    if (event != "clicked" || !e->enabled || e->separator()) return std::string();
    // Returned as a copy, so it stays valid when a refresh replaces menu_ after the lock is
    // released.
    return e->id;
  }

  // Answers GIO's property reads for both interfaces. GIO takes over the returned value; a null
  // return must come with `error` set, which the last lines do.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                            GError** error, gpointer data) {
    const GioApi& g = gio();
    auto& t = *static_cast<Tray*>(data);
    const std::string_view p = name;
    if (std::string_view(iface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g.g_variant_new_uint32(3);
      if (p == "TextDirection") return g.g_variant_new_string("ltr");
      if (p == "Status") return g.g_variant_new_string("normal");
      if (p == "IconThemePath") return g.g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);
    } else {
      if (p == "Category") return g.g_variant_new_string("ApplicationStatus");
      if (p == "Id") return g.g_variant_new_string("morrowvane");
      if (p == "Title") return g.g_variant_new_string("Morrowvane");
      if (p == "Status") return g.g_variant_new_string("Active");
      if (p == "WindowId") return g.g_variant_new_int32(0);
      // Read without the lock because icon_ is set in the constructor and does not change
      // afterwards.
      if (p == "IconPixmap") return pixmaps(t.icon_);
      if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(std::nullopt);
      if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
        return g.g_variant_new_string("");
      if (p == "ToolTip") {
        // The tooltip can be replaced by refresh() on another thread; the variant copies the text
        // while the lock is held. It goes in the title field, with the icon and body fields left
        // empty.
        std::lock_guard lk(t.m_);
        return g.g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), t.tooltip_.c_str(), "");
      }
      if (p == "ItemIsMenu") return g.g_variant_new_boolean(FALSE);
      if (p == "Menu") return g.g_variant_new_object_path(kMenuPath);
    }
    g.g_set_error(error, g.g_dbus_error_quark(), G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property %s.", name);
    return nullptr;
  }

  // ---- the watcher (bus thread) ----

  static void ask_host(Tray& t) {
    const GioApi& g = gio();
    std::weak_ptr<Life> weak = t.life_;
    g.g_dbus_connection_call(
        t.bus_.connection(), kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g.g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), variant_type("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          const GioApi& g = gio();
          // The weak pointer was allocated for this one call; GIO runs the callback once, also on
          // failure, and it is freed here.
          std::unique_ptr<std::weak_ptr<Life>> w(static_cast<std::weak_ptr<Life>*>(p));
          GVariant* reply = g.g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(src), res, nullptr);
          auto l = w->lock();
          // A failed call or an answer that is not a boolean counts as no host. The type is
          // checked first because reading a boolean from another type is an error in GLib.
          bool on = false;
          if (reply) {
            GVariant* v = nullptr;
            g.g_variant_get(reply, "(v)", &v);
            on = g.g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g.g_variant_get_boolean(v);
            g.g_variant_unref(v);
            g.g_variant_unref(reply);
          }
          // The Life can outlive its Tray's teardown for a moment, so the pointer inside it is
          // tested as well. Both the clearing and this test happen on the bus thread, so no lock
          // is needed.
          if (l && l->tray) l->tray->host_ = on;
        },
        new std::weak_ptr<Life>(weak));
  }

  // GIO calls this when the watch finds the watcher already running and again each time it
  // returns. A restarted watcher has forgotten its items, hence the new registration each time.
  static void appeared(GDBusConnection* conn, const gchar*, const gchar*, gpointer data) {
    const GioApi& g = gio();
    auto& t = *static_cast<Tray*>(data);
    g.g_dbus_connection_call(
        conn, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g.g_variant_new("(s)", t.bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          const GioApi& g = gio();
          std::unique_ptr<std::weak_ptr<Life>> w(static_cast<std::weak_ptr<Life>*>(p));
          GVariant* reply = g.g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(src), res, nullptr);
          if (reply) g.g_variant_unref(reply);
          auto l = w->lock();
          if (!l || !l->tray) return;
          // The host is asked about once the watcher has accepted the item, as shown() needs both
          // flags.
          l->tray->registered_ = reply != nullptr;
          if (reply) ask_host(*l->tray);
        },
        new std::weak_ptr<Life>(t.life_));
  }

  // Also called at the start when there is no watcher. Just the flags are reset; the exported
  // objects and the bus name stay, ready for the next appeared().
  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto& t = *static_cast<Tray*>(data);
    t.registered_ = false;
    t.host_ = false;
  }

  // Serves both the registered and the unregistered signal. It asks again because one host leaving
  // does not mean that none is left.
  static void host_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                           gpointer data) {
    ask_host(*static_cast<Tray*>(data));
  }
};

namespace {
// One table serves both objects, as its functions branch on the interface name. There is no setter
// because the XML declares all properties read-only.
const GDBusInterfaceVTable kVTable{&Tray::Impl::method, &Tray::Impl::property, nullptr, {}};
}

Tray::Tray(SessionBus& bus, TrayHandlers handlers, std::optional<TrayPixmap> icon)
    : bus_(bus), handlers_(std::move(handlers)), icon_(std::move(icon)) {
  life_ = std::make_shared<Life>(Life{this});
  // The process id keeps the names of two running instances apart: process 4321 takes
  // "org.kde.StatusNotifierItem-4321-1".
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

Result<std::shared_ptr<Tray>> Tray::create(SessionBus& bus, TrayHandlers handlers, std::optional<TrayPixmap> icon) {
  const GioApi& g = gio();
  std::shared_ptr<Tray> t(new Tray(bus, std::move(handlers), std::move(icon)));
  // Fills the menu before anything is exported, so the first GetLayout finds entries. An empty
  // record gives nine, with ids 1 to 9.
  t->refresh(TrayRecord{});
  std::string failure;
  // GIO delivers callbacks to the main context of the thread that registers them, so the setup
  // runs through the bus. `failure` is captured by reference and read right afterwards, which
  // relies on run() returning after the work is done.
  bus.run([&] {
    GError* error = nullptr;
    GDBusConnection* conn = bus.connection();
    // The raw pointer does not keep the Tray alive; the destructor must remove each registration
    // that carries it.
    t->item_reg_ = g.g_dbus_connection_register_object(conn, kItemPath, node_info()->interfaces[0], &kVTable, t.get(),
                                                       nullptr, &error);
    if (t->item_reg_) {
      t->menu_reg_ = g.g_dbus_connection_register_object(conn, kMenuPath, node_info()->interfaces[1], &kVTable, t.get(),
                                                         nullptr, &error);
    }
    // When the item fails, the menu is never tried and its id stays 0, so this one test covers
    // both.
    if (!t->menu_reg_) {
      failure = "The tray icon could not be exported: " + take_error_text(error);
      return;
    }
    // The name is requested after the objects exist, so a peer that sees it can query them at
    // once.
    GVariant* owned = g.g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g.g_variant_new("(su)", t->bus_name_.c_str(), 4u /* do not queue */), variant_type("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) {
      failure = "The tray icon's bus name could not be taken: " + take_error_text(error);
      return;
    }
    g.g_variant_unref(owned);
    t->host_sub_ =
        g.g_dbus_connection_signal_subscribe(conn, kWatcher, kWatcher, "StatusNotifierHostRegistered", kWatcherPath,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::host_changed, t.get(), nullptr);
    t->host_gone_sub_ =
        g.g_dbus_connection_signal_subscribe(conn, kWatcher, kWatcher, "StatusNotifierHostUnregistered", kWatcherPath,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::host_changed, t.get(), nullptr);
    // Started last, because appeared() announces the item and the host may then start reading it.
    t->watch_id_ = g.g_bus_watch_name_on_connection(conn, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::appeared,
                                                    &Impl::vanished, t.get(), nullptr);
  });
  // Returning here drops the last reference to the Tray, and its destructor undoes whatever steps
  // had succeeded.
  if (!failure.empty()) return fail(ErrorCode::unavailable, failure);
  return t;
}

// Takes down the exports through the bus while the members still exist, so callbacks there cannot
// run in the middle of it. An id of 0 marks a step that create() never reached.
Tray::~Tray() {
  bus_.run([this] {
    const GioApi& g = gio();
    // Done first so that watcher replies still on their way find no Tray.
    life_->tray = nullptr;
    GDBusConnection* conn = bus_.connection();
    if (watch_id_) g.g_bus_unwatch_name(watch_id_);
    if (host_sub_) g.g_dbus_connection_signal_unsubscribe(conn, host_sub_);
    if (host_gone_sub_) g.g_dbus_connection_signal_unsubscribe(conn, host_gone_sub_);
    if (item_reg_) g.g_dbus_connection_unregister_object(conn, item_reg_);
    if (menu_reg_) g.g_dbus_connection_unregister_object(conn, menu_reg_);
    // Waits one second at most and ignores a failure, so a stuck bus delays shutdown briefly at
    // worst.
    GVariant* r = g.g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g.g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (r) g.g_variant_unref(r);
  });
}

std::uint32_t Tray::revision() const {
  std::lock_guard lk(m_);
  return revision_;
}

// Builds the new texts before taking the lock, compares and swaps under it, and signals after
// releasing it. Menu and tooltip are compared separately, so a change in one does not announce the
// other.
void Tray::refresh(const TrayRecord& record) {
  const GioApi& g = gio();
  auto menu = tray_menu_build(record.approvals, record.update_version, record.runs, record.other_work);
  std::string tooltip = tray_tooltip(record);
  bool layout = false, tip = false;
  std::uint32_t revision = 0;
  {
    std::lock_guard lk(m_);
    if (menu != menu_ || ids_.empty()) {
      menu_ = std::move(menu);
      ids_.clear();
      // Fresh ids per layout: a click on an item of an older layout matches nothing.
      for (std::size_t i = 0; i < menu_.size(); ++i) ids_[next_id_++] = i;
      // Copied to a local so that the signal can carry this change's number without the lock. The
      // count starts at 1 and the refresh in create() makes it 2; if a run then adds a tenth
      // entry, revision 3 has ids 10 to 19, and a late click on id 4 is refused.
      revision = ++revision_;
      layout = true;
    }
    if (tooltip != tooltip_) {
      tooltip_ = std::move(tooltip);
      tip = true;
    }
  }
  if (!menu_reg_) return;  // not exported yet (the first refresh of create())
  // Parent 0 tells the host that the whole layout below the root has changed and is to be fetched
  // again.
  if (layout)
    g.g_dbus_connection_emit_signal(bus_.connection(), nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                    g.g_variant_new("(ui)", revision, 0), nullptr);
  // The signal carries no text; the host reads the ToolTip property again.
  if (tip)
    g.g_dbus_connection_emit_signal(bus_.connection(), nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
                                    nullptr, nullptr);
}

}  // namespace mv::platform
