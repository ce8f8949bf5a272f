// logind's PrepareForSleep signal as the sleep notification source.
#include <gio/gio.h>

#include <future>
#include <thread>

#include <spdlog/spdlog.h>

#include "lifecycle/sleep_observer.h"
#include "runtime/panic.h"

namespace ravel {

namespace {

// Subscribes on a thread that runs its own GLib main context, so signals
// arrive whether or not the shell runs a GLib loop.
class LogindSleepNotifications final : public SleepNotifications {
public:
    ~LogindSleepNotifications() override {
        if (loop_) {
            GMainLoop* loop = loop_;
            g_main_context_invoke(context_, [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            }, loop);
        }
        if (thread_.joinable()) thread_.join();
    }

    bool subscribe(std::function<void(bool)> on) override {
        on_ = std::move(on);
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] { run(started); });
        bool ok = ready.get();
        if (!ok) thread_.join();
        return ok;
    }

private:
    static void on_signal(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const*,
                          GVariant* parameters, gpointer self) {
        gboolean start = FALSE;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        g_variant_get(parameters, "(b)", &start);
        static_cast<LogindSleepNotifications*>(self)->on_(start != FALSE);
    }

    void run(std::promise<bool>& started) {
        set_current_thread_name("logind-sleep");
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus) {
            spdlog::info("[lifecycle] logind sleep notifications unavailable: {}",
                         error ? error->message : "no system bus");
            if (error) g_error_free(error);
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
            context_ = nullptr;
            started.set_value(false);
            return;
        }
        guint id = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                                      "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
        loop_ = g_main_loop_new(context_, FALSE);
        started.set_value(true);
        g_main_loop_run(loop_);
        g_dbus_connection_signal_unsubscribe(bus, id);
        g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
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
