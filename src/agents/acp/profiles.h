// AgentProfile: the static description of one agent spoken to over the Agent
// Client Protocol (OpenCode, Grok Build): its executable and how to find it,
// its command line, supported versions, install command, process kind in the
// ownership ledger, MCP discovery and the key its session instructions use.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/agent_interfaces.h"
#include "agents/agent_types.h"
#include "process/ownership_record.h"

namespace ravel::agents::acp {

/// The command line is the arguments, then "--cwd" and the working
/// directory; model and effort never appear on it.
struct CwdFlagLaunch {
    std::span<std::string_view const> args;
};

/// The command line is the pre-arguments, the model flag and model, the effort
/// flag and effort (each pair only when given and not empty, and only when the
/// profile has the flag), then the fixed arguments. No working directory.
struct FlagsLaunch {
    std::span<std::string_view const> pre_args;
    std::optional<std::string_view> model_flag;
    std::optional<std::string_view> effort_flag;
    std::span<std::string_view const> fixed_args;
};

using ProfileLaunch = std::variant<CwdFlagLaunch, FlagsLaunch>;

/// The MCP servers an agent's own configuration declares for a project.
using McpServerDiscovery = std::vector<DiscoveredMcpServer> (*)(std::filesystem::path const& project_path);
/// The executable, honouring an override path.
using BinaryLocator = std::optional<std::filesystem::path> (*)(std::optional<std::string> const& override_path);
/// The override path stored in the settings.
using SettingsBinaryOverride = std::optional<std::string> (*)();
/// The version number the executable reports.
using ParsedVersionProbe = std::optional<std::string> (*)(std::optional<std::string> const& override_path);

/// One ACP agent. Profiles exist only as the two constants below and never
/// change.
struct AgentProfile {
    AgentId agent_id;
    std::string_view id;      ///< "opencode", "grok"
    std::string_view name;    ///< the display name
    std::string_view binary;  ///< the executable's name
    ProfileLaunch launch;
    std::string_view min_version;
    std::string_view tested_version;  ///< the newest release tested
    std::string_view site;
    std::string_view install_command;
    std::optional<std::string_view> install_command_windows;
    /// Appended directly to the install command; begins with its own separator.
    std::string_view install_hint;
    /// The member of the ACP "_meta" object carrying the session instructions;
    /// none: instructions are not sent over ACP.
    std::optional<std::string_view> instructions_meta_key;
    pid_tracker::OwnedProcessKind process_kind;
    McpServerDiscovery discover_mcp_servers = nullptr;  ///< null: the agent brings none
    BinaryLocator locate_binary = nullptr;
    SettingsBinaryOverride settings_binary_override = nullptr;
    ParsedVersionProbe probe_parsed_version = nullptr;

    /// The agent's arguments (the executable itself not included).
    std::vector<std::string> spawn_args(std::string_view working_dir, std::optional<std::string> const& model,
                                        std::optional<std::string> const& effort) const;
};

extern AgentProfile const kOpenCodeProfile;
extern AgentProfile const kGrokProfile;

/// Every ACP agent profile: OpenCode, then Grok Build.
std::array<AgentProfile const*, 2> const& acp_profiles();

}  // namespace ravel::agents::acp
