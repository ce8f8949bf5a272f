#include "platform/gtk/main_loop_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <mutex>
#include <vector>

namespace ravel {

struct MainLoopExitSignals::Impl {
    std::mutex mutex;
    std::function<void(int)> on_signal;  // empty until start()
    std::vector<int> early;              // received before start()
    std::vector<guint> sources;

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
};

MainLoopExitSignals::MainLoopExitSignals() : impl_(std::make_unique<Impl>()) {}

MainLoopExitSignals::~MainLoopExitSignals() {
    for (guint id : impl_->sources) g_source_remove(id);
}

void MainLoopExitSignals::prepare() {
    for (int signal : {SIGTERM, SIGINT}) {
        impl_->sources.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signal, &Impl::on_source,
                                                        new Impl::Source{impl_.get(), signal}, &Impl::free_source));
    }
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
