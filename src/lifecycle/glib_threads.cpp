#include "lifecycle/glib_threads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "lifecycle/gio_library.h"
#include "runtime/thread_start.h"

namespace ravel {

namespace {

// The threads GLib makes below: its worker context's, the D-Bus one, and
// the "pool-spawner" its first thread pool (GTask's) starts where the
// system does not tell a thread's scheduling settings.
constexpr std::size_t kGlibThreads = 3;

// Has GLib make the thread its D-Bus connections share, by a connection
// over one end of a socket pair that is never used (no authentication, no
// message processed); GLib keeps the thread for the process's life.
std::expected<void, std::string> make_dbus_thread(gio::Library const& g) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(std::string("could not make a socket pair: ") + std::strerror(errno));
    ::close(pair[1]);
    GError* error = nullptr;
    GSocket* socket = g.socket_new_from_fd(pair[0], &error);
    if (!socket) {
        std::string reason = error ? error->message : "no socket";
        if (error) g.error_free(error);
        ::close(pair[0]);
        return std::unexpected("could not wrap a socket: " + reason);
    }
    GSocketConnection* stream = g.socket_connection_factory_create_connection(socket);
    g.object_unref(socket);
    GDBusConnection* connection =
        g.dbus_connection_new_sync(reinterpret_cast<GIOStream*>(stream), nullptr, G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING,
                                   nullptr, nullptr, &error);
    g.object_unref(stream);
    if (!connection) {
        std::string reason = error ? error->message : "no connection";
        if (error) g.error_free(error);
        return std::unexpected("could not make a D-Bus connection: " + reason);
    }
    g.object_unref(connection);
    return {};
}

}  // namespace

std::expected<void, std::string> start_glib_threads() {
    gio::LoadResult const& loaded = gio::load();
    if (!loaded.loaded) {
        spdlog::info("[startup] GIO is not loaded ({}); GLib makes no threads here", loaded.failure);
        return {};
    }
    if (auto room = room_for_threads(kGlibThreads); !room) return std::unexpected(room.error());
    gio::Library const& g = loaded.library;
    // GTask's type sets up its thread pool with a source on GLib's worker
    // context, which starts the worker's thread.
    (void)g.task_get_type();
    // GLib ends the process when it cannot make the thread; any other
    // failure leaves it to be made by the first connection, as before.
    if (auto made = make_dbus_thread(g); !made)
        spdlog::warn("[startup] GLib's D-Bus thread was not made at start: {}", made.error());
    // The sleep observer's main context, which would otherwise be made as
    // the instance becomes ready.
    if (gio::descriptor_available()) gio::keep_prepared_context(g.main_context_new());
    return {};
}

}  // namespace ravel
