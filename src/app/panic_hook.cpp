/*
 * Appends fatal failures to panic.log and chains a recording step in front of the terminate
 * handler that was installed before.
 */
#include "app/panic_hook.h"

#include <exception>

#include "core/app_paths.h"

namespace ravel {

void record_panic(PanicInfo const& info) {
    auto dir = app_data_dir();
    if (!dir) return;
    append_panic_record(*dir / "panic.log", info);
}

void install_panic_hook() {
    // The static initializer runs once, so a second call cannot store this handler as its own
    // predecessor and make it call itself without end.
    static std::terminate_handler previous = std::set_terminate([] {
        PanicInfo info{current_thread_name(), "<unknown>", "<non-string panic payload>"};
        // Terminate can also be reached with no active exception; the placeholder message then
        // stays.
        if (std::current_exception()) info.message = current_exception_text();
        record_panic(info);
        if (previous) previous();
        // A terminate handler must not return, so this ends the process if the previous one is
        // absent or comes back.
        std::abort();
    });
}

}  // namespace ravel
