/*
 * Edits a child's environment as a plain list of "NAME=value" strings. Lookup, replacement and
 * removal all match through environment_entry_name, so they agree on where a name ends; the
 * comparison is exact and case-sensitive.
 */
#include "agents/claude_code/child_environment.h"

#include "process/child_environment.h"

namespace ravel::agents::claude_code {

EnvironmentList current_environment_list() { return inherited_environment(); }

// An entry without "=" counts as all name, and the result is a view into entry, valid only as long
// as that text.
std::string_view environment_entry_name(std::string_view entry) {
    auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

void set_environment_value(EnvironmentList& env, std::string_view name, std::string_view value) {
    std::string entry = std::string(name) + "=" + std::string(value);
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
        if (environment_entry_name(*it) != name) {
            ++it;
            continue;
        }
        // Once the first match holds the new value, later duplicates are erased; erase returns the
        // following iterator, so this branch must not advance it again.
        if (placed) {
            it = env.erase(it);
            continue;
        }
        *it = entry;
        placed = true;
        ++it;
    }
    if (!placed) env.push_back(std::move(entry));
}

void remove_environment_value(EnvironmentList& env, std::string_view name) {
    std::erase_if(env, [name](std::string const& entry) { return environment_entry_name(entry) == name; });
}

std::optional<std::string> environment_value(EnvironmentList const& env, std::string_view name) {
    // For "A=1" and name "A" the value starts at index 2. A bare "A" is no longer than its name
    // and gives an empty string, which differs from the nullopt of a missing name.
    for (auto const& entry : env)
        if (environment_entry_name(entry) == name)
            return entry.size() > name.size() ? entry.substr(name.size() + 1) : std::string();
    return std::nullopt;
}

}  // namespace ravel::agents::claude_code
