// The eight project-context commands of the front end: activate, release,
// status, diagnostics, copied diagnostics, update now, rebuild and deleting
// a project's local data. Paths are checked first ("invalid_path: …"); a
// failure of the manager is answered by its class name alone (ipc_error).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ravel {

class CommandRegistry;

namespace project_context {

/// The trimmed path, or the "invalid_path: {message}" text: empty, not
/// absolute, or not an existing directory, worded for the label ("project"
/// or "workspace").
std::expected<std::string, std::string> validate_directory(std::string_view value, std::string_view label);

/// A checked (project, optional workspace) pair; a blank workspace is none.
struct CommandScope {
    std::string project;
    std::optional<std::string> workspace;
};
std::expected<CommandScope, std::string> validate_scope(std::string_view project,
                                                        std::optional<std::string> const& workspace);

}  // namespace project_context

void register_project_context_commands(CommandRegistry& registry);

}  // namespace ravel
