// The values a Codex session sends about its thread: the thread/start and
// thread/resume parameters, service tier and reasoning effort, the
// collaboration-mode value of native plan mode and the prompt-preamble
// fallback of plan mode. All pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/agent_types.h"
#include "json/json.h"

namespace ravel::agents {
struct SessionConfig;
}

namespace ravel::agents::codex {

/// The preamble put in front of a plan-mode prompt when Codex's own plan
/// mode is not active (ends with two line feeds).
extern std::string_view const kPlanPreamble;
/// The developer instructions of native plan mode.
extern std::string_view const kNativePlanInstructions;

/// A service-tier selection: the default tier (sent as null) or a named tier.
struct ServiceTier {
    std::optional<std::string> name;  ///< none: the default tier

    static ServiceTier standard() { return {}; }
    static ServiceTier named(std::string n) { return {std::move(n)}; }
    bool operator==(ServiceTier const&) const = default;
    /// null for the default tier, else the name.
    Json to_json() const;
};

/// Trimmed; absent, empty, "standard" and "default" are the default tier,
/// "fast" is "priority", anything else the trimmed text.
ServiceTier normalize_codex_service_tier(std::optional<std::string> const& tier);
/// Trimmed and lower-cased; none when empty or not ASCII letters only.
std::optional<std::string> normalize_codex_reasoning_effort(std::optional<std::string> const& effort);

/// "cwd", "approvalPolicy", "sandbox", "personality", "serviceName", then
/// "model" (when set and not empty) and "developerInstructions" (when set).
Json build_thread_base_params(SessionConfig const& config, std::filesystem::path const& working_dir,
                              CodexSessionPolicy const& policy);
/// Joins the workspace instructions onto "developerInstructions".
void add_workspace_instructions(Json& params, std::optional<std::string> const& instructions);
/// Adds "serviceTier" for a determined selection.
void apply_codex_service_tier(Json& params, std::optional<ServiceTier> const& tier);
/// A copy of base with "threadId" appended.
Json build_thread_resume_params(Json const& base, std::string const& thread_id);

/// {"mode", "settings": {"model", "reasoning_effort"?, "developer_instructions"?}}.
Json build_collaboration_mode_value(std::string const& mode, std::string const& model,
                                    std::optional<std::string> const& effort,
                                    std::optional<std::string> const& developer_instructions);

/// The policy and prompt of one turn: plan mode makes the sandbox read-only
/// without network (approval kept) and, unless Codex plans natively, puts
/// the preamble in front of the prompt.
std::pair<CodexSessionPolicy, std::string> apply_plan_mode(CodexSessionPolicy policy, bool plan_mode,
                                                           bool native_active, std::string prompt);

}  // namespace ravel::agents::codex
