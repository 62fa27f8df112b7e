/*
 * Starts helper programs for the keyring tests, prepares a message bus that offers no Secret
 * Service, and locks the default keyring. Locking goes through libsecret functions looked up at
 * run time: one macro list names them, lock_api loads them once, and lock_default_collection calls
 * them through the resulting table. Failures are reported through return values, some with a line
 * on standard error, and not by exceptions of this code's own.
 */
#include "child_run.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <libsecret/secret.h>

#include "base/loadable.hpp"
#include "base/process.hpp"

namespace mv::providers::secrets::testing {

namespace {

// The calls that lock a keyring, from the library the product opens too: the tests link no
// keyring library, so the product's own calls cannot slip past its table.
#define MV_TEST_LOCK_FUNCTIONS(X)                                                                       \
  X(secret_service_get_sync) X(secret_collection_for_alias_sync) X(secret_service_lock_sync)            \
  X(g_list_append) X(g_list_free) X(g_object_unref) X(g_error_free)

// The same macro list declares the members here and binds them in lock_api, so a function added to
// the list reaches both.
struct LockApi {
  MV_LOADABLE_MEMBERS(MV_TEST_LOCK_FUNCTIONS)
};

// The static keeps the first result for the life of the process, a failed load included.
const Result<const LockApi*>& lock_api() {
  static const auto api = loadable::load_api<LockApi>(
      "libsecret-1.so.0", "Locking the test keyring",
      [](loadable::Binder& bind, LockApi& a) { MV_LOADABLE_BIND(MV_TEST_LOCK_FUNCTIONS) });
  return api;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const std::string& input) {
  ChildRun r;
  process::Command cmd;
  cmd.argv = argv;
  process::RunLimits limits;
  limits.input = input;
  // A keyring daemon the child left behind ends with it.
  limits.kill_group_on_exit = true;
  auto ran = process::run(cmd, limits);
  // A program that could not be started leaves the result at its defaults: exit code -1 and no
  // output.
  if (!ran) {
    std::cerr << ran.error() << "\n";
    return r;
  }
  std::cerr << ran->err;
  r.out = std::move(ran->out);
  // Without a normal exit there is no code, and -1 stays.
  if (ran->status.code) r.exit_code = *ran->status.code;
  return r;
}

bool on_path(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

void write_bus_without_services(const std::filesystem::path& config, const std::filesystem::path& services) {
  std::filesystem::create_directories(services);
  // The temporary stream closes at the end of this statement, so the file is complete on return.
  // The folder of `config` must already exist; only `services` is created.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>)" << services.string() << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

bool lock_default_collection() {
  const auto& api = lock_api();
  if (!api) {
    std::cerr << api.error() << "\n";
    return false;
  }
  const LockApi& g = **api;
  GError* err = nullptr;
  SecretService* service = g.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) {
    if (err) g.g_error_free(err);
    return false;
  }
  SecretCollection* collection = g.secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &err);
  bool ok = false;
  // The alias may have no collection, which is not an error in libsecret, so the result is then
  // false with err still null.
  if (collection) {
    GList* objects = g.g_list_append(nullptr, collection);
    ok = g.secret_service_lock_sync(service, objects, nullptr, nullptr, &err) == 1;
    // This frees the list node only; the collection needs its own unref.
    g.g_list_free(objects);
    g.g_object_unref(collection);
  }
  if (err) g.g_error_free(err);
  g.g_object_unref(service);
  return ok;
}

}  // namespace mv::providers::secrets::testing
