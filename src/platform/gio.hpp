#pragma once
// GIO, GObject and GLib as the platform module calls them: through a table filled the first time
// the session bus is opened, so a start that needs no bus (browser mode, until its first desktop
// notification) maps none of the ten libraries GIO brings, nor starts GLib's worker thread. The
// module links none of them: a call made past the table fails the link.
//
// GLib's own macros call into it (G_DBUS_ERROR, G_VARIANT_TYPE, the G_DBUS_CONNECTION cast),
// so the module uses the table's or the plain casts below instead. Only the platform module's
// sources include this header.

#include <gio/gio.h>

#include "base/loadable.hpp"

// clang-format off
#define MV_GIO_FUNCTIONS(X)                                                                                         \
  X(g_free) X(g_error_free) X(g_set_error) X(g_object_unref)                                                        \
  X(g_cancellable_new) X(g_cancellable_cancel)                                                                      \
  X(g_main_context_new) X(g_main_context_unref) X(g_main_context_iteration) X(g_main_context_invoke_full)           \
  X(g_main_context_push_thread_default) X(g_main_context_pop_thread_default)                                        \
  X(g_main_loop_new) X(g_main_loop_run) X(g_main_loop_quit) X(g_main_loop_unref)                                    \
  X(g_variant_new) X(g_variant_new_array) X(g_variant_new_boolean) X(g_variant_new_fixed_array)                     \
  X(g_variant_new_int32) X(g_variant_new_uint32) X(g_variant_new_string) X(g_variant_new_object_path)               \
  X(g_variant_get) X(g_variant_get_boolean) X(g_variant_is_of_type) X(g_variant_lookup_value)                       \
  X(g_variant_ref_sink) X(g_variant_unref)                                                                          \
  X(g_variant_builder_init) X(g_variant_builder_add) X(g_variant_builder_end)                                       \
  X(g_variant_iter_next) X(g_variant_iter_loop) X(g_variant_iter_free)                                              \
  X(g_dbus_error_quark) X(g_dbus_error_strip_remote_error) X(g_dbus_address_get_for_bus_sync)                       \
  X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_set_exit_on_close)                                  \
  X(g_dbus_connection_close_sync) X(g_dbus_connection_call) X(g_dbus_connection_call_finish)                        \
  X(g_dbus_connection_call_sync) X(g_dbus_connection_emit_signal) X(g_dbus_connection_register_object)              \
  X(g_dbus_connection_unregister_object) X(g_dbus_connection_signal_subscribe)                                      \
  X(g_dbus_connection_signal_unsubscribe) X(g_dbus_method_invocation_return_value)                                  \
  X(g_dbus_method_invocation_return_error) X(g_dbus_node_info_new_for_xml)                                          \
  X(g_bus_watch_name_on_connection) X(g_bus_unwatch_name)
// clang-format on

namespace mv::platform {

// GIO's functions, opened through loadable once and kept for the life of the process.
struct GioApi {
  MV_LOADABLE_MEMBERS(MV_GIO_FUNCTIONS)
};

// The library's name and what needs it, for the sentence when it cannot be opened.
inline constexpr const char* kGioLibrary = "libgio-2.0.so.0";
inline constexpr const char* kGioFeature = "Connecting to the session bus";

// Opens GIO at the first call that can (any thread); the table lives for the life of the
// process, and a failure is tried again by the next call. GObject's and GLib's functions are
// found through GIO's handle (GIO loads both).
Result<const GioApi*> gio_api();
// The table, for code that runs only once a SessionBus exists (which needs gio_api()).
inline const GioApi& gio() { return **gio_api(); }

// G_VARIANT_TYPE as a plain cast (GLib's macro checks the string with a call of its own).
inline const GVariantType* variant_type(const char* type) { return reinterpret_cast<const GVariantType*>(type); }

}  // namespace mv::platform
