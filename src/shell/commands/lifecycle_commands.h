// Shell commands about the shell's own resources and logs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ravel {

class CommandRegistry;

/// The directory of the running executable, which holds "resources/".
std::expected<std::filesystem::path, std::string> application_resource_dir();

/// The whole text of resource_dir/resources/user-guide.md. Errors:
/// "Failed to resolve user guide path: {}" (no resource directory, passed
/// in), "Failed to read user guide: {}".
std::expected<std::string, std::string> read_user_guide(
    std::expected<std::filesystem::path, std::string> const& resource_dir);

/// wake_pong, consume_wake_recovery_flag, append_diagnostic_log, read_user_guide.
void register_lifecycle_commands(CommandRegistry& registry);

}  // namespace ravel
