/*
 * Checks when a command line selects helper mode: an empty result means a normal start, a number
 * is the exit code to end with.
 */
#include "app/command_gate_helper.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

TEST(CommandGateHelper, OnlyTheExactFirstArgumentSelectsHelperMode) {
    struct Case {
        std::vector<char const*> argv;
        std::optional<int> want;
    };
    // The match is exact and bound to position 1: a trailing space, another version suffix or a
    // later position gives no code. Extra arguments after the flag still give 125.
    Case const cases[] = {
        {{"ravelthorn"}, std::nullopt},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v1"}, 125},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v1", "make test"}, 125},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v2"}, std::nullopt},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v1 "}, std::nullopt},
        {{"ravelthorn", "x", "--ravelthorn-command-gate-helper-v1"}, std::nullopt},
        {{"ravelthorn", "--display=:1"}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        EXPECT_EQ(command_gate_helper_exit_code(static_cast<int>(c.argv.size()), c.argv.data()), c.want);
    }
}

}  // namespace
}  // namespace ravel
