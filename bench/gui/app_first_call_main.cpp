// The desktop application as app/main.cpp starts it, with one difference for
// the start-up benchmark: the first call of the page that reaches the
// command handler prints "first-call <name>" on standard output and asks the
// application to exit (the call itself is still handled). Built only for
// the benchmark.
#include <cstdio>
#include <cstdlib>

#include "app/startup.h"
#include "platform/gtk/gtk_display.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_splash_window.h"
#include "platform/gtk/main_loop_signals.h"
#include "platform/invocation.h"

namespace {

class FirstCallShell final : public ravel::GtkShell {
public:
    using GtkShell::GtkShell;

    void set_invocation_handler(std::function<void(ravel::Invocation)> handler) override {
        GtkShell::set_invocation_handler([this, handler = std::move(handler)](ravel::Invocation inv) {
            if (!seen_) {
                seen_ = true;
                std::printf("first-call %s\n", inv.command.c_str());
                std::fflush(stdout);
                request_exit(0);
            }
            handler(std::move(inv));
        });
    }

private:
    bool seen_ = false;  // calls arrive on the main thread
};

}  // namespace

int main() {
    ravel::MainLoopExitSignals exit_signals(ravel::ExitSignalSet::at_entry());
    int code = ravel::run_application(
        exit_signals,
        [](ravel::ShellEnvironment const& env) -> std::unique_ptr<ravel::Shell> {
            if (!ravel::gtk_display_available()) {
                std::fputs("no display\n", stderr);
                return nullptr;
            }
            return std::make_unique<FirstCallShell>(env.data_dir.string(), env.log_dir.string());
        },
        [](ravel::SplashContent const& content) { return ravel::make_gtk_splash_window(content); });
    std::fflush(nullptr);
    std::_Exit(code);
}
