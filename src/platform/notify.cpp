/*
 * Sends one desktop notification by a blocking D-Bus call to the notification server. Before each
 * send it asks the server for its capabilities, and the answer decides whether the body is
 * escaped. Both calls carry the same time limit and the bus's cancellable, so cancelling that ends
 * either one early.
 */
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
  const GioApi& g = gio();
  GVariant* reply =
      g.g_dbus_connection_call_sync(bus.connection(), kName, kPath, kName, "GetCapabilities", nullptr,
                                    variant_type("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, bus.cancellable(), nullptr);
  if (!reply) return false;
  bool markup = false;
  GVariantIter* caps = nullptr;
  // The iterator made here has to be freed apart from the reply. "&s" lends each string out of the
  // reply, so the reply is released last.
  g.g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  while (g.g_variant_iter_loop(caps, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
  g.g_variant_iter_free(caps);
  g.g_variant_unref(reply);
  return markup;
}

}  // namespace

Status notify_on_bus(SessionBus& bus, const std::string& title, const std::string& body) {
  const GioApi& g = gio();
  // A failed capability call counts as no markup, and the body then goes out as it is.
  const std::string shown = server_has_markup(bus) ? text::html_escape(body) : body;
  GVariantBuilder actions, hints;
  g.g_variant_builder_init(&actions, variant_type("as"));
  g.g_variant_builder_init(&hints, variant_type("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g.g_dbus_connection_call_sync(
      bus.connection(), kName, kPath, kName, "Notify",
      g.g_variant_new("(susssasa{sv}i)", "Morrowvane", 0u, "", title.c_str(), shown.c_str(), &actions, &hints, -1),
      variant_type("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, bus.cancellable(), &error);
  if (!reply) return fail(ErrorCode::unavailable, take_error_text(error));
  g.g_variant_unref(reply);
  return {};
}

}  // namespace mv::platform
