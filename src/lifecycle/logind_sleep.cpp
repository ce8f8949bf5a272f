// logind's PrepareForSleep signal as the sleep notification source.
#include <future>
#include <thread>

#include <spdlog/spdlog.h>

#include "lifecycle/gio_library.h"
#include "lifecycle/sleep_observer.h"
#include "runtime/panic.h"
#include "runtime/thread_start.h"

namespace ravel {

namespace {

// Subscribes on a thread that runs its own GLib main context, so signals
// arrive whether or not the shell runs a GLib loop.
class LogindSleepNotifications final : public SleepNotifications {
public:
    // Ends the worker before the members it uses go away: the quit makes run() leave its loop and
    // clean up, and the join waits for that. A failed subscribe() leaves loop_ null and no
    // joinable thread, so both steps are skipped.
    ~LogindSleepNotifications() override {
        if (loop_) {
            // Loaded: a loop only runs once the library was.
            gio::Library const& g = gio::load().library;
            // The worker owns context_ from the push in run() on, so the callback is queued for
            // that thread, not run here. A quit sent just before main_loop_run therefore still
            // ends the loop.
            g.main_context_invoke(context_, [](gpointer l) -> gboolean {
                gio::load().library.main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            }, loop_);
        }
        if (thread_.joinable()) thread_.join();
    }

    // Blocks until run() reports success or failure. on_ is set before the thread starts, so the
    // worker can read it without a lock. After a success it must not be called again: assigning
    // over a running thread_ terminates the process.
    bool subscribe(std::function<void(bool)> on) override {
        on_ = std::move(on);
        std::promise<bool> started;
        auto ready = started.get_future();
        auto thread = start_thread([this, &started] { run(started); });
        if (!thread) {
            spdlog::warn("[lifecycle] logind sleep notifications unavailable: {}", thread.error());
            return false;
        }
        thread_ = std::move(*thread);
        // run() holds a reference to the local promise, so this function must not return before
        // the value is set.
        bool ok = ready.get();
        if (!ok) thread_.join();
        return ok;
    }

private:
    static void on_signal(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*,
                          GVariant* parameters, gpointer self) {
        gio::Library const& g = gio::load().library;
        gboolean start = FALSE;
        // variant_get needs a value that matches its format, so a signal with another payload is
        // dropped.
        if (!g.variant_is_of_type(parameters, gio::variant_type("(b)"))) return;
        g.variant_get(parameters, "(b)", &start);
        static_cast<LogindSleepNotifications*>(self)->on_(start != FALSE);
    }

    // Each early return sets the promise first; otherwise subscribe() would wait forever.
    void run(std::promise<bool>& started) {
        set_current_thread_name("logind-sleep");
        gio::LoadResult const& loaded = gio::load();
        if (!loaded.loaded) {
            spdlog::info("[lifecycle] logind sleep notifications unavailable: {}", loaded.failure);
            started.set_value(false);
            return;
        }
        gio::Library const& g = loaded.library;
        // The context made at start where there is one: GLib ends the
        // process when it cannot open the descriptor a new one needs.
        context_ = gio::take_prepared_context();
        if (!context_) {
            if (!gio::descriptor_available()) {
                spdlog::info("[lifecycle] logind sleep notifications unavailable: no descriptor left for a main context");
                started.set_value(false);
                return;
            }
            context_ = g.main_context_new();
        }
        // GDBus delivers a signal to the context that is the thread default at subscription, so
        // the push has to come before the subscribe call.
        g.main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g.bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) {
            spdlog::info("[lifecycle] logind sleep notifications unavailable: {}",
                         error ? error->message : "no system bus");
            if (error) g.error_free(error);
            g.main_context_pop_thread_default(context_);
            g.main_context_unref(context_);
            context_ = nullptr;
            started.set_value(false);
            return;
        }
        guint id = g.dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                      "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
        // Set before the promise is fulfilled, since the destructor reads loop_ without a lock
        // once subscribe() has returned.
        loop_ = g.main_loop_new(context_, FALSE);
        started.set_value(true);
        g.main_loop_run(loop_);
        // on_signal gets a bare pointer to this object, so the subscription must end before the
        // destructor's join returns.
        g.dbus_connection_signal_unsubscribe(bus, id);
        g.object_unref(bus);
        g.main_loop_unref(loop_);
        g.main_context_pop_thread_default(context_);
        g.main_context_unref(context_);
    }

    std::function<void(bool)> on_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

}  // namespace

std::unique_ptr<SleepNotifications> logind_sleep_notifications() {
    return std::make_unique<LogindSleepNotifications>();
}

}  // namespace ravel
