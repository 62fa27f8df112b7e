/*
 * Connects to the session bus and runs a GLib main loop for it on a dedicated thread. open()
 * connects on the caller's thread, then the constructor starts the loop thread and waits until its
 * context is in place. Work reaches that thread through post(), and run() adds a wait for
 * completion. The destructor takes things apart in order: calls, connection, loop, thread, then
 * the GLib objects the thread used.
 */
#include "platform/dbus.hpp"

#include <pthread.h>

#include <future>

namespace mv::platform {

// "GDBus.Error:some.Name: text" gives "text". The strip edits the message in place, so it precedes
// the copy, and the copy precedes the free.
std::string take_error_text(GError* error) {
  if (!error) return "unknown error";
  const GioApi& g = gio();
  g.g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : "unknown error";
  g.g_error_free(error);
  return text;
}

Result<std::unique_ptr<SessionBus>> SessionBus::open(const CancelToken& stop) {
  const auto api = gio_api();
  if (!api) return api.failure();
  const GioApi& g = **api;
  // The connecting's cancellable is the calls' afterwards: a stop ends either.
  GCancellable* cancellable = g.g_cancellable_new();
  auto cut = stop.subscribe([&g, cancellable] { g.g_cancellable_cancel(cancellable); });
  GError* error = nullptr;
  gchar* address = g.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (!address) {
    // The subscription holds a bare pointer to the cancellable, so it is dropped before the unref.
    cut.reset();
    g.g_object_unref(cancellable);
    return fail(ErrorCode::unavailable, "No session bus is available: " + take_error_text(error));
  }
  GDBusConnection* conn = g.g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  g.g_free(address);
  cut.reset();
  if (!conn) {
    g.g_object_unref(cancellable);
    return fail(ErrorCode::unavailable, "The session bus could not be reached: " + take_error_text(error));
  }
  // The program ends through its own exit path, never because the bus went away.
  g.g_dbus_connection_set_exit_on_close(conn, FALSE);
  return std::unique_ptr<SessionBus>(new SessionBus(conn, g.g_main_context_new(), cancellable));
}

SessionBus::SessionBus(GDBusConnection* conn, GMainContext* context, GCancellable* cancellable)
    : conn_(conn), context_(context), loop_(gio().g_main_loop_new(context, FALSE)), cancellable_(cancellable) {
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    const GioApi& g = gio();
    pthread_setname_np(pthread_self(), "mv-dbus");
    g.g_main_context_push_thread_default(context_);
    started.set_value();
    g.g_main_loop_run(loop_);
    // What was posted after the loop stopped still runs (each waits for its answer).
    while (g.g_main_context_iteration(context_, FALSE)) {}
    g.g_main_context_pop_thread_default(context_);
  });
  ready.wait();
}

SessionBus::~SessionBus() {
  const GioApi& g = gio();
  cancel_calls();
  g.g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  // Quitting from inside the loop cannot come too early: a direct quit landing before
  // g_main_loop_run would be lost, and the join would hang.
  run([this, &g] { g.g_main_loop_quit(loop_); });
  thread_.join();
  g.g_object_unref(conn_);
  g.g_main_loop_unref(loop_);
  g.g_main_context_unref(context_);
  g.g_object_unref(cancellable_);
}

void SessionBus::cancel_calls() { gio().g_cancellable_cancel(cancellable_); }

void SessionBus::post(std::function<void()> f) {
  // The heap copy outlives this call, and GLib's destroy callback deletes it. A caller that
  // already owns the context has f run before post() returns.
  auto* heap = new std::function<void()>(std::move(f));
  gio().g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void SessionBus::run(const std::function<void()>& f) {
  // Waiting here on the bus thread would block the one thread that can run f.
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
