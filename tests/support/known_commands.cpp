/*
 * Builds the command table at compile time from included rows; the returned span stays valid.
 */
#include "support/known_commands.h"

namespace ravel::test {

std::span<KnownCommand const> known_commands() {
    static constexpr KnownCommand kCommands[] = {
#include "support/known_commands.inc"
    };
    return kCommands;
}

}  // namespace ravel::test
