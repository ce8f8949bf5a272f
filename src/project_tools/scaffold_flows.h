// New projects: from a template repository (clone, fresh history), from a
// generator command (with post-setup commands), each followed by install,
// checks, the agent instruction file, trace export and a commit; every step
// reported as "scaffold-progress".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project_tools/scaffold_runner.h"

namespace ravel {

class Shell;

/// Where the flows find their resources and the trace receiver.
struct ScaffoldEnvironment {
    std::expected<std::filesystem::path, std::string> resource_dir;
    std::optional<std::uint16_t> trace_receiver_port;  ///< none while the receiver has not started
};

/// Creates parent/name from the template's repository.
std::expected<ScaffoldResult, std::string> scaffold_from_template(Shell& app, ScaffoldEnvironment const& env,
                                                                  std::string const& template_id,
                                                                  std::string const& project_path,
                                                                  std::string const& project_name);

/// Creates parent/name with a generator command line, then the post-setup commands.
std::expected<ScaffoldResult, std::string> scaffold_from_cli(Shell& app, ScaffoldEnvironment const& env,
                                                             std::string const& template_id,
                                                             std::string const& cli_command,
                                                             std::string const& project_path,
                                                             std::string const& project_name,
                                                             std::vector<std::string> const& post_commands);

/// Writes CLAUDE.md from the template's resource; its warnings (none or one).
std::vector<std::string> write_claude_md(Shell& app,
                                         std::expected<std::filesystem::path, std::string> const& resource_dir,
                                         std::string const& project_path, std::string const& template_id,
                                         std::string const& template_name, std::string const& project_name);

/// Runs the post-setup commands in order, stopping at the first failure.
std::vector<std::string> run_post_commands(Shell& app, std::vector<std::string> const& commands,
                                           std::string const& project_path);

}  // namespace ravel
