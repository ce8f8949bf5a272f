/*
 * Recognises the helper flag and answers it with a refusal.
 */
#include "app/command_gate_helper.h"

#include <cstdio>

namespace ravel {

namespace {
constexpr int kHelperRefused = 125;
}  // namespace

std::optional<int> command_gate_helper_exit_code(int argc, char const* const* argv) {
    // A null argv[1] must be ruled out before string_view measures it.
    if (argc < 2 || !argv || !argv[1] || std::string_view(argv[1]) != kCommandGateHelperFlag) return std::nullopt;
    std::fprintf(stderr, "ravelthorn: the command-gate helper is not available in this build\n");
    return kHelperRefused;
}

}  // namespace ravel
