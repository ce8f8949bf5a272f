/*
 * Holds the two constant agent descriptions and turns one of them, with a session's directory,
 * model and effort, into an argument vector. The alternative held in a profile's launch member
 * decides which inputs reach the command line: one form uses the directory alone, the other the
 * model and effort alone. The argument tables have static storage because the profiles hold spans
 * into them, not copies.
 */
#include "agents/acp/profiles.h"

#include "agents/grok/grok_detection.h"
#include "agents/mcp_registry/opencode_servers.h"
#include "agents/opencode/opencode_detection.h"

namespace ravel::agents::acp {

namespace {

constexpr std::string_view kProfileOpenCodeArgs[] = {"acp"};

constexpr std::string_view kProfileGrokPreArgs[] = {"--permission-mode", "default", "agent", "--no-leader"};
constexpr std::string_view kProfileGrokFixedArgs[] = {"stdio"};

// Adds the flag and its value as two elements, or neither. With no model and no effort given, a
// bare "-m" would leave "stdio" standing where the model belongs.
void profile_append_flag(std::vector<std::string>& out, std::optional<std::string_view> flag,
                         std::optional<std::string> const& value) {
    if (!flag || !value || value->empty()) return;
    out.emplace_back(*flag);
    out.push_back(*value);
}

}  // namespace

AgentProfile const kOpenCodeProfile{
    .agent_id = AgentId::OpenCode,
    .id = "opencode",
    .name = "OpenCode",
    .binary = opencode::kOpenCodeExecutable,
    .launch = CwdFlagLaunch{kProfileOpenCodeArgs},
    .min_version = opencode::kOpenCodeMinVersion,
    .tested_version = opencode::kOpenCodeTestedMaxVersion,
    .site = "https://opencode.ai",
    .install_command = "curl -fsSL https://opencode.ai/install | bash",
    .install_command_windows = std::nullopt,
    .install_hint = " (or `npm install -g opencode-ai`), then sign in with: opencode auth login",
    .instructions_meta_key = std::nullopt,
    .process_kind = pid_tracker::OwnedProcessKind::OpenCodeSession,
    .discover_mcp_servers = &mcp_registry::opencode_servers,
    .locate_binary = &opencode::locate_binary,
    .settings_binary_override = &opencode::settings_binary_override,
    .probe_parsed_version = &opencode::probe_parsed_version,
};

AgentProfile const kGrokProfile{
    .agent_id = AgentId::Grok,
    .id = "grok",
    .name = "Grok Build",
    .binary = grok::kGrokExecutable,
    .launch = FlagsLaunch{kProfileGrokPreArgs, "-m", "--reasoning-effort", kProfileGrokFixedArgs},
    .min_version = grok::kGrokMinVersion,
    .tested_version = grok::kGrokTestedMaxVersion,
    .site = "https://x.ai/cli",
    .install_command = "curl -fsSL https://x.ai/cli/install.sh | bash",
    .install_command_windows = "irm https://x.ai/cli/install.ps1 | iex",
    .install_hint = ", then sign in with: grok login",
    .instructions_meta_key = "rules",
    .process_kind = pid_tracker::OwnedProcessKind::GrokSession,
    .discover_mcp_servers = nullptr,
    .locate_binary = &grok::locate_binary,
    .settings_binary_override = &grok::settings_binary_override,
    .probe_parsed_version = &grok::probe_parsed_version,
};

// The array is static and holds pointers, so callers may keep the reference or a profile pointer
// without owning anything.
std::array<AgentProfile const*, 2> const& acp_profiles() {
    static constexpr std::array<AgentProfile const*, 2> kProfiles{&kOpenCodeProfile, &kGrokProfile};
    return kProfiles;
}

// For Grok with model "m1" and no effort this gives --permission-mode default agent --no-leader -m
// m1 stdio; for OpenCode in /w it gives acp --cwd /w, whatever the model.
std::vector<std::string> AgentProfile::spawn_args(std::string_view working_dir, std::optional<std::string> const& model,
                                                  std::optional<std::string> const& effort) const {
    std::vector<std::string> out;
    if (auto const* cwd = std::get_if<CwdFlagLaunch>(&launch)) {
        for (auto arg : cwd->args) out.emplace_back(arg);
        out.emplace_back("--cwd");
        out.emplace_back(working_dir);
        return out;
    }
    // std::get throws when the variant holds something else, so a third launch form needs its own
    // branch before this line.
    auto const& flags = std::get<FlagsLaunch>(launch);
    for (auto arg : flags.pre_args) out.emplace_back(arg);
    profile_append_flag(out, flags.model_flag, model);
    profile_append_flag(out, flags.effort_flag, effort);
    for (auto arg : flags.fixed_args) out.emplace_back(arg);
    return out;
}

}  // namespace ravel::agents::acp
