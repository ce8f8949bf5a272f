/*
 * Resolves GIO's functions by name at run time and hands them out as one table shared by the whole
 * process. load() runs load_once() a single time and keeps the outcome, failure included, so
 * callers check loaded before using a pointer from the table. Apart from that, one atomic slot
 * hands a main context from the code that made it to the first thread that takes it.
 */
#include "lifecycle/gio_library.h"

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

namespace ravel::gio {

namespace {

// F is deduced from the slot, so the cast takes whatever type the header declares. The compiler
// cannot check that name and slot belong together.
template <class F>
bool bind(void* handle, char const* name, F& slot, std::string& failure) {
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    if (slot) return true;
    failure = std::string("libgio-2.0.so.0 has no ") + name;
    return false;
}

// The main context made at start, until it is taken.
std::atomic<GMainContext*> prepared_context{nullptr};

LoadResult load_once() {
    LoadResult out;
    // Never closed: GLib keeps threads and type registrations that cannot be unloaded.
    void* handle = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() may return null, which a std::string must not be built from, hence the
        // fallback text.
        char const* reason = ::dlerror();
        out.failure = reason ? reason : "libgio-2.0.so.0 could not be loaded";
        return out;
    }
    Library& library = out.library;
    std::string& f = out.failure;
    // The chain stops at the first missing symbol, so failure names that one and the later slots
    // stay null.
    bool const bound =
        bind(handle, "g_bus_get_sync", library.bus_get_sync, f) &&
        bind(handle, "g_dbus_connection_call_sync", library.dbus_connection_call_sync, f) &&
        bind(handle, "g_dbus_connection_new_sync", library.dbus_connection_new_sync, f) &&
        bind(handle, "g_dbus_connection_signal_subscribe", library.dbus_connection_signal_subscribe, f) &&
        bind(handle, "g_dbus_connection_signal_unsubscribe", library.dbus_connection_signal_unsubscribe, f) &&
        bind(handle, "g_error_free", library.error_free, f) &&
        bind(handle, "g_main_context_invoke", library.main_context_invoke, f) &&
        bind(handle, "g_main_context_new", library.main_context_new, f) &&
        bind(handle, "g_main_context_push_thread_default", library.main_context_push_thread_default, f) &&
        bind(handle, "g_main_context_pop_thread_default", library.main_context_pop_thread_default, f) &&
        bind(handle, "g_main_context_unref", library.main_context_unref, f) &&
        bind(handle, "g_main_loop_new", library.main_loop_new, f) &&
        bind(handle, "g_main_loop_quit", library.main_loop_quit, f) &&
        bind(handle, "g_main_loop_run", library.main_loop_run, f) &&
        bind(handle, "g_main_loop_unref", library.main_loop_unref, f) &&
        bind(handle, "g_object_unref", library.object_unref, f) &&
        bind(handle, "g_socket_connection_factory_create_connection",
             library.socket_connection_factory_create_connection, f) &&
        bind(handle, "g_socket_new_from_fd", library.socket_new_from_fd, f) &&
        bind(handle, "g_task_get_type", library.task_get_type, f) &&
        bind(handle, "g_variant_get", library.variant_get, f) &&
        bind(handle, "g_variant_get_string", library.variant_get_string, f) &&
        bind(handle, "g_variant_is_of_type", library.variant_is_of_type, f) &&
        bind(handle, "g_variant_new", library.variant_new, f) &&
        bind(handle, "g_variant_unref", library.variant_unref, f);
    out.loaded = bound;
    return out;
}

}  // namespace

LoadResult const& load() {
    // Concurrent first callers wait for this initialisation, and a failed load is not tried again.
    static LoadResult const result = load_once();
    return result;
}

void keep_prepared_context(GMainContext* context) {
    // The exchange hands back a context nobody took, whose reference is then dropped here.
    GMainContext* const before = prepared_context.exchange(context);
    if (before) load().library.main_context_unref(before);
}

// Swapping in null in one step keeps two threads from receiving the same reference.
GMainContext* take_prepared_context() { return prepared_context.exchange(nullptr); }

bool descriptor_available() {
    // The probe is closed at once and reserves nothing: another thread may use up the last
    // descriptor after a true answer.
    int const fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace ravel::gio
