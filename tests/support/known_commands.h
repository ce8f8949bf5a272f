// The full table of the application's IPC command names, for tests that check
// what the dispatcher registers against it.
#pragma once

#include <span>
#include <string_view>

namespace ravel::test {

/// One command of the table.
struct KnownCommand {
    std::string_view name;
    int subsystem;
    bool sync;
};

/// Every command of the table (614), grouped by owning subsystem.
std::span<KnownCommand const> known_commands();

}  // namespace ravel::test
