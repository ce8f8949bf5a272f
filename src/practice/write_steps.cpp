/*
 * Gives a set hook each step, and only without one lets the environment variables hold the
 * process.
 */
#include "practice/write_steps.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/fs.h"

namespace ravel::practice {

void WriteSteps::reach(std::string_view step) const {
    if (hook_) {
        hook_(step);
        return;
    }
    char const* held = std::getenv("RAVELTHORN_TEST_HOLD_STEP");
    if (!held || step != held) return;
    if (char const* mark = std::getenv("RAVELTHORN_TEST_HOLD_MARK"); mark && *mark)
        (void)atomic_write_file(mark, std::to_string(::getpid()));
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
}

}  // namespace ravel::practice
