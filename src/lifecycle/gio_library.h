// GIO loaded at start (glib_threads.h) or when the system-bus observers
// first need it: dlopen of libgio-2.0.so.0 (which brings GObject and GLib)
// with the functions they call bound by name, so nothing loads GLib at exec.
// Included only by the observers' sources and glib_threads.cpp; the GLib
// types come from the development headers, nothing from them is linked.
#pragma once

#include <gio/gio.h>

#include <string>

namespace ravel::gio {

/// The bound functions of the loaded library; each one is what its GLib name says.
struct Library {
    decltype(&::g_bus_get_sync) bus_get_sync;
    decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
    decltype(&::g_dbus_connection_new_sync) dbus_connection_new_sync;
    decltype(&::g_dbus_connection_signal_subscribe) dbus_connection_signal_subscribe;
    decltype(&::g_dbus_connection_signal_unsubscribe) dbus_connection_signal_unsubscribe;
    decltype(&::g_error_free) error_free;
    decltype(&::g_main_context_invoke) main_context_invoke;
    decltype(&::g_main_context_new) main_context_new;
    decltype(&::g_main_context_push_thread_default) main_context_push_thread_default;
    decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default;
    decltype(&::g_main_context_unref) main_context_unref;
    decltype(&::g_main_loop_new) main_loop_new;
    decltype(&::g_main_loop_quit) main_loop_quit;
    decltype(&::g_main_loop_run) main_loop_run;
    decltype(&::g_main_loop_unref) main_loop_unref;
    decltype(&::g_object_unref) object_unref;
    decltype(&::g_socket_connection_factory_create_connection) socket_connection_factory_create_connection;
    decltype(&::g_socket_new_from_fd) socket_new_from_fd;
    decltype(&::g_task_get_type) task_get_type;
    decltype(&::g_variant_get) variant_get;
    decltype(&::g_variant_get_string) variant_get_string;
    decltype(&::g_variant_is_of_type) variant_is_of_type;
    decltype(&::g_variant_new) variant_new;
    decltype(&::g_variant_unref) variant_unref;
};

/// What loading found: the library with every function bound, or why not.
struct LoadResult {
    Library library{};    ///< every function bound when loaded
    bool loaded = false;
    std::string failure;  ///< the loader's reason when not loaded
};

/// Loads and binds GIO the first time it is called (thread-safe); later calls
/// return the same answer. The library stays loaded for the process's lifetime.
LoadResult const& load();

/// Whether a descriptor can be opened now. GLib ends the process when it
/// cannot open the one a new main context is woken through (each
/// g_main_context_new, and each synchronous D-Bus call, opens one), so a
/// caller asks first and gives up where the process has no descriptor left.
bool descriptor_available();

/// Keeps a main context made at start for the first thread that asks for
/// one (the sleep observer's, which starts as the instance becomes ready);
/// that thread then opens nothing GLib cannot do without.
void keep_prepared_context(GMainContext* context);
/// The kept context, once (its reference passes to the caller); null when
/// none was kept or it was taken.
GMainContext* take_prepared_context();

/// A GVariant type from its type string (G_VARIANT_TYPE without the checked
/// call into GLib).
inline GVariantType const* variant_type(char const* type_string) {
    return reinterpret_cast<GVariantType const*>(type_string);
}

}  // namespace ravel::gio
