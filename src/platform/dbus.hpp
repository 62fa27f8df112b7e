#pragma once
// Our own connection to the session bus, for the tray and desktop notifications: a private
// GDBus connection (its unique name is ours alone and goes with it) and one thread, "mv-dbus",
// running the main context on which its exported objects are called and its names watched.
// Only the platform module's sources include this header (it brings GIO's).

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "base/result.hpp"
#include "platform/gio.hpp"

namespace mv::platform {

// The session bus, with a thread of its own that runs GIO's loop: every call and callback on
// the connection happens there. Not copied; one per program (the services own it).
class SessionBus {
 public:
  // Opens GIO (the first time) and connects to the session bus of DBUS_SESSION_BUS_ADDRESS;
  // fails with a sentence when GIO cannot be opened, there is no bus or it does not answer. A
  // cancel of `stop` cuts the connecting short.
  static Result<std::unique_ptr<SessionBus>> open(const CancelToken& stop = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Borrowed: valid while this object lives; use it only on the bus thread.
  GDBusConnection* connection() const { return conn_; }
  // Runs f on the bus thread and waits for it (at once when called there).
  void run(const std::function<void()>& f);
  // Runs f on the bus thread later.
  void post(std::function<void()> f);
  bool on_bus_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // What calls made on the connection take, so the program's end can cut them short.
  GCancellable* cancellable() const { return cancellable_; }
  // Ends the calls under way (they fail as cancelled) and every later one.
  void cancel_calls();

 private:
  // Made by open() alone; every pointer is owned and released by the destructor, after the thread
  // is joined.
  SessionBus(GDBusConnection* conn, GMainContext* context, GCancellable* cancellable);
  GDBusConnection* conn_;
  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* cancellable_;
  std::thread thread_;
};

// The text of a D-Bus failure without GDBus's remote-error prefix; frees the error.
std::string take_error_text(GError* error);

}  // namespace mv::platform
