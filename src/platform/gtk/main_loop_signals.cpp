#include "platform/gtk/main_loop_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

#include "runtime/panic.h"
#include "runtime/thread_start.h"

namespace ravel {

struct MainLoopExitSignals::Impl {
    explicit Impl(ExitSignalSet taken) : taken(std::move(taken)) {}

    ExitSignalSet const taken;
    std::mutex mutex;
    std::function<void(int)> on_signal;  // empty until start()
    std::vector<int> early;              // received before start()
    std::vector<GSource*> sources;
    GMainContext* context = nullptr;     // the sources' own; null: the default one
    GMainLoop* loop = nullptr;
    std::thread thread;

    struct Source {
        Impl* impl;
        int signal;
    };

    static gboolean on_source(gpointer data) {
        auto const* source = static_cast<Source const*>(data);
        source->impl->deliver(source->signal);
        return G_SOURCE_CONTINUE;
    }

    static void free_source(gpointer data) { delete static_cast<Source*>(data); }

    void deliver(int signal) {
        std::function<void(int)> handler;
        {
            std::lock_guard lock(mutex);
            if (!on_signal) {
                early.push_back(signal);
                return;
            }
            handler = on_signal;
        }
        handler(signal);
    }

    // The sources' context and the thread that runs it; without a thread
    // the sources go on the default context, which the main thread runs.
    void start_own_thread() {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        auto started = start_thread([this] {
            set_current_thread_name("exit-signals");
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        if (started) {
            thread = std::move(*started);
            return;
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        loop = nullptr;
        context = nullptr;
    }
};

MainLoopExitSignals::MainLoopExitSignals(ExitSignalSet taken) : impl_(std::make_unique<Impl>(std::move(taken))) {}

MainLoopExitSignals::~MainLoopExitSignals() {
    for (GSource* source : impl_->sources) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    if (impl_->thread.joinable()) {
        // The quit goes through the loop's own context: a quit before the
        // thread began to run the loop would be undone by g_main_loop_run.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            impl_->loop, nullptr);
        g_source_attach(quit, impl_->context);
        g_source_unref(quit);
        impl_->thread.join();
    }
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    if (impl_->context) g_main_context_unref(impl_->context);
}

void MainLoopExitSignals::prepare() {
    impl_->start_own_thread();
    for (int signal : impl_->taken.signals()) {
        GSource* source = g_unix_signal_source_new(signal);
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_callback(source, &Impl::on_source, new Impl::Source{impl_.get(), signal}, &Impl::free_source);
        g_source_attach(source, impl_->context);
        impl_->sources.push_back(source);
    }
    // One that was already pending at entry was left blocked for this: its
    // source now takes it.
    sigset_t taken = impl_->taken.as_sigset();
    ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

std::expected<void, std::string> MainLoopExitSignals::start(std::function<void(int signal)> on_signal) {
    std::vector<int> early;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->on_signal = on_signal;
        early.swap(impl_->early);
    }
    for (int signal : early) on_signal(signal);
    return {};
}

}  // namespace ravel
