#include "providers/secret_backend_libsecret.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "base/loadable.hpp"

namespace mv::providers::secrets {

namespace {

// The keyring's client library, opened on the first use of the keyring. GLib's, GObject's and
// GIO's functions are found through its handle (a handle's look-up also searches what the
// library loaded): they come with it, so one open says whether the keyring can be used at all,
// and they are the very copies libsecret itself calls. Every GLib call here goes through this
// table, the ones GLib's macros hide too (error domains, type checks).
// clang-format off
#define MV_SECRET_FUNCTIONS(X)                                                                          \
  X(secret_service_get_sync) X(secret_password_lookup_sync) X(secret_password_search_sync)              \
  X(secret_password_store_sync) X(secret_password_clear_sync) X(secret_password_free)                   \
  X(secret_password_wipe) X(secret_item_get_type) X(secret_item_get_locked)                             \
  X(g_free) X(g_error_free) X(g_list_free_full) X(g_object_unref) X(g_type_check_instance_is_a)         \
  X(g_io_error_quark) X(g_spawn_error_quark) X(g_spawn_exit_error_quark) X(g_dbus_error_quark)          \
  X(g_dbus_error_strip_remote_error) X(g_cancellable_new) X(g_cancellable_cancel)                       \
  X(g_cancellable_is_cancelled) X(g_dbus_address_get_for_bus_sync)                                      \
  X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_close_sync)
// clang-format on

struct SecretApi {
  MV_LOADABLE_MEMBERS(MV_SECRET_FUNCTIONS)
};

Result<const SecretApi*> secret_api() {
  static loadable::Kept<SecretApi> api([] {
    return loadable::load_api<SecretApi>(
        "libsecret-1.so.0", "The system keyring",
        [](loadable::Binder& bind, SecretApi& a) { MV_LOADABLE_BIND(MV_SECRET_FUNCTIONS) });
  });
  return api.get();
}

constexpr const char* kServiceAttr = "service";
constexpr const char* kAccountAttr = "account";

// Our schema. DONT_MATCH_NAME: look-ups match items by `service` and `account` alone, so items
// written by other tools (secret-tool, older builds) under the same attributes are found too.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.morrowvane.Secret";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0].name = kServiceAttr;
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = kAccountAttr;
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// True when the failure means nothing provides the Secret Service: no session bus to connect
// to, or a bus on which no program owns (or can be started as) org.freedesktop.secrets.
bool no_service(const SecretApi& g, const GError* err) {
  if (err->domain == g.g_io_error_quark()) return true;  // connecting to the session bus failed
  // Finding the bus started `dbus-launch` (no bus address, DISPLAY set) and it failed.
  if (err->domain == g.g_spawn_error_quark() || err->domain == g.g_spawn_exit_error_quark()) return true;
  if (err->domain != g.g_dbus_error_quark()) return false;
  switch (err->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_AUTH_FAILED:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_ADDRESS_IN_USE:
    case G_DBUS_ERROR_NO_NETWORK: return true;
    default: return false;
  }
}

// The error's text (without the remote D-Bus error name), of kind `unavailable` when no Secret
// Service is there to answer; frees the error.
Error take_error(const SecretApi& g, GError* err) {
  if (!err) return fail("unknown error");
  const ErrorCode code = no_service(g, err) ? ErrorCode::unavailable : ErrorCode::other;
  g.g_dbus_error_strip_remote_error(err);
  std::string text = err->message && *err->message ? err->message : "unknown error";
  g.g_error_free(err);
  return fail(code, std::move(text));
}

// How long finding and greeting the session bus may take. libsecret itself waits without end
// for a bus socket that accepts and never answers.
constexpr auto kBusLimit = std::chrono::seconds(3);
// A bus that did not answer within kBusLimit is not asked again for this long, so a stuck bus
// costs one wait, not one per call.
constexpr auto kSilentBusPause = std::chrono::seconds(10);

// Connects to the session bus once, within kBusLimit, and closes the connection again: whether a
// bus is there to answer libsecret. Its failure is of kind `unavailable`: no Secret Service can
// be reached without a bus. Once a bus has answered it is not probed again.
Status reach_session_bus(const SecretApi& g) {
  static std::mutex mu;
  static bool reached = false;
  static std::chrono::steady_clock::time_point silent_until{};
  std::lock_guard lock(mu);
  if (reached) return {};
  if (std::chrono::steady_clock::now() < silent_until)
    return fail(ErrorCode::unavailable, "the session bus does not answer");

  GCancellable* cancel = g.g_cancellable_new();
  std::mutex wait_mu;
  std::condition_variable wait_cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock l(wait_mu);
    if (!wait_cv.wait_for(l, kBusLimit, [&] { return done; })) g.g_cancellable_cancel(cancel);
  });
  GError* err = nullptr;
  gchar* address = g.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &err);
  GDBusConnection* bus = nullptr;
  if (address) {
    bus = g.g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &err);
    g.g_free(address);
  }
  {
    std::lock_guard l(wait_mu);
    done = true;
  }
  wait_cv.notify_one();
  timer.join();
  const bool timed_out = g.g_cancellable_is_cancelled(cancel);
  g.g_object_unref(cancel);
  if (bus) {
    g.g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g.g_object_unref(bus);
    if (err) g.g_error_free(err);
    reached = true;
    return {};
  }
  if (timed_out) {
    if (err) g.g_error_free(err);
    silent_until = std::chrono::steady_clock::now() + kSilentBusPause;
    return fail(ErrorCode::unavailable, "the session bus does not answer");
  }
  std::string text = err && err->message && *err->message ? err->message : "no session bus";
  if (err) g.g_error_free(err);
  return fail(ErrorCode::unavailable, std::move(text));
}

}  // namespace

LibsecretBackend::LibsecretBackend(std::string service_name) : service_(std::move(service_name)) {}

Status LibsecretBackend::open(std::string_view /*item*/) {
  // Connects to the session bus and opens a session with the Secret Service; the service object
  // is shared by libsecret for the rest of the process, so this is cheap after the first call.
  // Whatever keeps it from opening, no Secret Service can be reached: the failure is of kind
  // `unavailable` (a locked or damaged item shows later, in read). A keyring library that cannot
  // be opened is such a failure too, with the loader's sentence.
  auto api = secret_api();
  if (!api) return std::move(api).take_error();
  const SecretApi& g = **api;
  if (Status bus = reach_session_bus(g); !bus) return bus;
  GError* err = nullptr;
  SecretService* service = g.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!service) {
    Error e = take_error(g, err);
    return fail(ErrorCode::unavailable, std::move(e.text));
  }
  if (err) g.g_error_free(err);
  g.g_object_unref(service);
  return {};
}

Result<std::optional<std::string>> LibsecretBackend::read(std::string_view item) {
  auto api = secret_api();
  if (!api) return std::move(api).take_error();
  const SecretApi& g = **api;
  const std::string account(item);
  GError* err = nullptr;
  gchar* text = g.secret_password_lookup_sync(schema(), nullptr, &err, kServiceAttr, service_.c_str(), kAccountAttr,
                                              account.c_str(), nullptr);
  if (err) {
    if (text) g.secret_password_free(text);
    return take_error(g, err);
  }
  if (text) {
    std::string secret(text);
    g.secret_password_free(text);
    return std::optional<std::string>(std::move(secret));
  }

  // Nothing came back. That means no item only when no item matches at all: a look-up answers
  // nothing too when the item sits in a keyring that stays locked (the unlock prompt failed or
  // was dismissed) or holds something other than text. Those are failures, so that a caller
  // never takes an unreadable item for a missing one and writes over it.
  GList* found = g.secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, kServiceAttr,
                                               service_.c_str(), kAccountAttr, account.c_str(), nullptr);
  if (err) {
    g.g_list_free_full(found, g.g_object_unref);
    return take_error(g, err);
  }
  if (!found) return std::optional<std::string>();
  bool locked = false;
  // SECRET_IS_ITEM and SECRET_ITEM, spelled out so their type check goes through the table.
  const GType item_type = g.secret_item_get_type();
  for (GList* l = found; l; l = l->next) {
    auto* instance = static_cast<GTypeInstance*>(l->data);
    if (instance && g.g_type_check_instance_is_a(instance, item_type) &&
        g.secret_item_get_locked(static_cast<SecretItem*>(l->data)))
      locked = true;
  }
  g.g_list_free_full(found, g.g_object_unref);
  if (locked) return fail(ErrorCode::refused, "the keyring that holds the item is locked");
  return fail("the item's secret is not text");
}

Status LibsecretBackend::write(std::string_view item, std::string_view secret) {
  auto api = secret_api();
  if (!api) return std::move(api).take_error();
  const SecretApi& g = **api;
  const std::string account(item);
  const std::string label = service_ + ": " + account;
  std::string text(secret);
  GError* err = nullptr;
  const gboolean stored =
      g.secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &err,
                                   kServiceAttr, service_.c_str(), kAccountAttr, account.c_str(), nullptr);
  g.secret_password_wipe(text.data());
  if (err) return take_error(g, err);
  if (!stored) return fail("the keyring did not store the item");
  return {};
}

Status LibsecretBackend::remove(std::string_view item) {
  auto api = secret_api();
  if (!api) return std::move(api).take_error();
  const SecretApi& g = **api;
  const std::string account(item);
  GError* err = nullptr;
  // FALSE without an error means nothing matched: a missing item counts as deleted.
  g.secret_password_clear_sync(schema(), nullptr, &err, kServiceAttr, service_.c_str(), kAccountAttr, account.c_str(),
                               nullptr);
  if (err) return take_error(g, err);
  return {};
}

}  // namespace mv::providers::secrets
