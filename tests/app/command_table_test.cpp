/*
 * Holds the registered commands against a table of known ones, by name and by sync mode, then
 * prints progress per subsystem. The check runs one way: a registered name must be in the table,
 * while a table name not yet registered only lowers the printed count.
 */
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "shell/command_registry.h"
#include "support/known_commands.h"

namespace ravel {
namespace {

// Every command the application registers must be one of the table's names,
// in the table's mode; the output lists what is registered so far.
TEST(CommandTable, RegisteredCommandsMatchTheTable) {
    CommandRegistry registry;
    register_all_commands(registry);

    std::map<std::string_view, test::KnownCommand> known;
    // emplace keeps the first entry of a repeated name, so a duplicate leaves the map smaller than
    // the table.
    for (auto const& c : test::known_commands()) known.emplace(c.name, c);
    ASSERT_EQ(known.size(), test::known_commands().size()) << "the table repeats a name";

    std::map<int, std::vector<std::string>> by_subsystem;
    for (auto const& name : registry.names()) {
        SCOPED_TRACE(name);
        auto it = known.find(name);
        // Must stop the test here, since the end iterator is dereferenced below.
        ASSERT_NE(it, known.end()) << "not a command of the table";
        CommandEntry const* entry = registry.find(name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->mode == CommandMode::Sync, it->second.sync) << "wrong mode";
        by_subsystem[it->second.subsystem].push_back(name);
    }

    std::map<int, int> table_counts;
    for (auto const& c : test::known_commands()) ++table_counts[c.subsystem];
    std::cout << "registered " << registry.size() << " of " << known.size() << " commands\n";
    for (auto const& [subsystem, total] : table_counts) {
        // contains comes first because operator[] would insert an empty entry.
        auto done = by_subsystem.contains(subsystem) ? by_subsystem[subsystem].size() : 0;
        if (done) std::cout << "  subsystem " << subsystem << ": " << done << " of " << total << "\n";
    }
}

}  // namespace
}  // namespace ravel
