#include "platform/notify.hpp"

#include "base/text.hpp"
#include "platform/dbus.hpp"

namespace mv::platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallMs = 5000;

// Asked each time: a server may be replaced while the program runs.
bool server_has_markup(SessionBus& bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus.connection(), kName, kPath, kName, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallMs,
                                                bus.cancellable(), nullptr);
  if (!reply) return false;
  bool markup = false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g_variant_iter_loop(caps, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

Status notify_on_bus(SessionBus& bus, const std::string& title, const std::string& body) {
  const std::string shown = server_has_markup(bus) ? text::html_escape(body) : body;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection(), kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Morrowvane", 0u, "", title.c_str(), shown.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, bus.cancellable(), &error);
  if (!reply) return fail(ErrorCode::unavailable, take_error_text(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace mv::platform
