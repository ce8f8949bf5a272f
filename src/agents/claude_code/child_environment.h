// The environment of a Claude Code CLI child as a list of "NAME=value"
// entries, and the edits the launch makes to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::agents::claude_code {

/// "NAME=value" entries, in the order the child receives them.
using EnvironmentList = std::vector<std::string>;

/// This process's environment as a child inherits it (inherited_environment()).
EnvironmentList current_environment_list();
/// The name of an entry (the text before its first "=").
std::string_view environment_entry_name(std::string_view entry);
/// Sets name to value: replaces the first entry of that name (dropping any
/// later ones), else appends.
void set_environment_value(EnvironmentList& env, std::string_view name, std::string_view value);
/// Removes every entry of that name.
void remove_environment_value(EnvironmentList& env, std::string_view name);
/// The value of the first entry of that name, if any.
std::optional<std::string> environment_value(EnvironmentList const& env, std::string_view name);

}  // namespace ravel::agents::claude_code
