#include "platform/dbus.hpp"

#include <pthread.h>

#include <future>

namespace mv::platform {

std::string take_error_text(GError* error) {
  if (!error) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

Result<std::unique_ptr<SessionBus>> SessionBus::open() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return fail(ErrorCode::unavailable, "No session bus is available: " + take_error_text(error));
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!conn) return fail(ErrorCode::unavailable, "The session bus could not be reached: " + take_error_text(error));
  // The program ends through its own exit path, never because the bus went away.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return std::unique_ptr<SessionBus>(new SessionBus(conn, g_main_context_new()));
}

SessionBus::SessionBus(GDBusConnection* conn, GMainContext* context)
    : conn_(conn), context_(context), loop_(g_main_loop_new(context, FALSE)) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    pthread_setname_np(pthread_self(), "mv-dbus");
    g_main_context_push_thread_default(context_);
    started.set_value();
    g_main_loop_run(loop_);
    // What was posted after the loop stopped still runs (each waits for its answer).
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  ready.wait();
}

SessionBus::~SessionBus() {
  cancel_calls();
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_object_unref(conn_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_object_unref(cancellable_);
}

void SessionBus::post(std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void SessionBus::run(const std::function<void()>& f) {
  if (on_bus_thread()) {
    f();
    return;
  }
  std::promise<void> done;
  auto wait = done.get_future();
  post([&] {
    f();
    done.set_value();
  });
  wait.wait();
}

}  // namespace mv::platform
