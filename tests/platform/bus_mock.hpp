#pragma once
// A private session bus for one test (its own dbus-daemon, so tests running side by side never
// meet on well-known names), python3-dbusmock services on it, each in a process group of its
// own and ended (its name waited off the bus) when the object goes, and the test's own client
// connection for looking at what our objects export.

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/ci.hpp"
#include "support/temp_home.hpp"

namespace mv::testing {

inline GDBusConnection*& test_bus_slot() {
  static GDBusConnection* bus = nullptr;
  return bus;
}
// The test's own connection to its private bus (nullptr while there is none).
inline GDBusConnection* test_bus() { return test_bus_slot(); }

// A dbus-daemon of the test's own; DBUS_SESSION_BUS_ADDRESS names it while the object lives
// (children started meanwhile, and our SessionBus, use it).
class PrivateBus {
 public:
  PrivateBus() {
    process::Command c;
    c.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    c.err = process::Stderr::null;
    auto child = process::Child::start(c);
    if (!child) return;
    daemon_.emplace(std::move(*child));
    out_ = daemon_->take_stdout();
    if (!out_) return;
    auto line = out_->read_line(std::chrono::milliseconds(10000));
    if (line.status != process::ReadStatus::line || line.line.text.empty()) return;
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.line.text.c_str(), 1);
    test_bus_slot() = g_dbus_connection_new_for_address_sync(
        line.line.text.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (test_bus_slot()) g_dbus_connection_set_exit_on_close(test_bus_slot(), FALSE);
  }
  ~PrivateBus() {
    if (GDBusConnection* c = test_bus_slot()) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
      test_bus_slot() = nullptr;
    }
    if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (daemon_) {
      daemon_->kill();
      daemon_->reap();
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return test_bus() != nullptr; }

 private:
  std::optional<process::Child> daemon_;
  std::optional<process::LineReader> out_;
  std::optional<std::string> saved_;
};

inline bool name_owned(const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(test_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// Waits up to `limit` for `name` to be owned (or, with owned = false, to be free).
inline bool name_within(const std::string& name, bool owned, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (name_owned(name) == owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return name_owned(name) == owned;
}

class MockService {
 public:
  // `template_name`: one of dbusmock's templates or a path; `name`: the bus name it takes.
  MockService(std::string template_name, std::string name, std::string parameters = "")
      : name_(std::move(name)), object_() {
    process::Command c;
    // Debian's Python, which has python3-dbusmock (not another python3 first on PATH).
    c.argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", std::move(template_name)};
    if (!parameters.empty()) {
      c.argv.push_back("--parameters");
      c.argv.push_back(std::move(parameters));
    }
    c.out = process::Stdout::null;
    c.err = process::Stderr::null;
    auto child = process::Child::start(c);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    EXPECT_TRUE(name_within(name_, true)) << "dbusmock did not take " << name_;
  }
  ~MockService() { stop(); }
  MockService(const MockService&) = delete;
  MockService& operator=(const MockService&) = delete;

  void stop() {
    if (!child_) return;
    child_->kill();
    child_->reap();
    child_.reset();
    EXPECT_TRUE(name_within(name_, false)) << name_ << " stayed on the bus";
  }

  // The recorded calls of `method` on `object`: each call's arguments.
  std::vector<GVariant*> calls(const std::string& object, const std::string& method) const {
    std::vector<GVariant*> out;
    GVariant* r = g_dbus_connection_call_sync(test_bus(), name_.c_str(), object.c_str(), "org.freedesktop.DBus.Mock",
                                              "GetMethodCalls", g_variant_new("(s)", method.c_str()),
                                              G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return out;
    GVariant* list = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      out.push_back(g_variant_get_child_value(call, 1));
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
  }
  // The recorded calls of `method`, once there is at least one (or what there is after `limit`):
  // a bus name can be taken before the call that follows it is recorded.
  std::vector<GVariant*> calls_within(const std::string& object, const std::string& method,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto out = calls(object, method);
      if (!out.empty() || std::chrono::steady_clock::now() >= end) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void clear_calls(const std::string& object) const {
    GVariant* r = g_dbus_connection_call_sync(test_bus(), name_.c_str(), object.c_str(), "org.freedesktop.DBus.Mock",
                                              "ClearCalls", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                              nullptr);
    if (r) g_variant_unref(r);
  }

 private:
  std::string name_;
  std::string object_;
  std::optional<process::Child> child_;
};

// The text of argument `i` of a recorded call (an av).
inline std::string arg_text(GVariant* args, gsize i) {
  GVariant* boxed = g_variant_get_child_value(args, i);
  GVariant* v = g_variant_get_variant(boxed);
  std::string text = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  g_variant_unref(boxed);
  return text;
}

}  // namespace mv::testing

// Tray and notification tests need a private bus (dbus-daemon) and python3-dbusmock.
#define MV_NEEDS_TEST_BUS()                                                               \
  do {                                                                                    \
    if (!::mv::testing::test_bus()) MV_SKIP_UNLESS_CI("No bus of the test's own (is dbus-daemon installed?)."); \
  } while (0)
