#include "agents/codex/thread_params.h"

#include <algorithm>

#include "agents/session_config.h"
#include "core/fs.h"
#include "core/text.h"

namespace ravel::agents::codex {

std::string_view const kPlanPreamble =
    "[Plan mode] You are in planning mode. Take the ENTIRE preceding conversation in this thread into account. "
    "Investigate as needed (read-only), then produce a clear, step-by-step implementation plan. Do NOT edit files, "
    "create/delete files, or run mutating commands \xE2\x80\x94 the sandbox is read-only. Present the plan for "
    "review.\n\n";

std::string_view const kNativePlanInstructions =
    "Take the entire preceding conversation in this thread into account. Investigate read-only as needed, then "
    "produce a clear, step-by-step implementation plan and present it for review. Do not edit files or run mutating "
    "commands.";

Json ServiceTier::to_json() const { return name ? Json(*name) : Json(); }

ServiceTier normalize_codex_service_tier(std::optional<std::string> const& tier) {
    if (!tier) return ServiceTier::standard();
    std::string_view text = trim(*tier);
    if (text.empty() || text == "standard" || text == "default") return ServiceTier::standard();
    if (text == "fast") return ServiceTier::named("priority");
    return ServiceTier::named(std::string(text));
}

std::optional<std::string> normalize_codex_reasoning_effort(std::optional<std::string> const& effort) {
    if (!effort) return std::nullopt;
    std::string text = to_lower_ascii(trim(*effort));
    if (text.empty()) return std::nullopt;
    bool const letters = std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!letters) return std::nullopt;
    return text;
}

Json build_thread_base_params(SessionConfig const& config, std::filesystem::path const& working_dir,
                              CodexSessionPolicy const& policy) {
    Json params = Json::object();
    params["cwd"] = utf8_lossy(working_dir.native());
    params["approvalPolicy"] = codex_approval_text(policy.approval);
    params["sandbox"] = codex_sandbox_text(policy.sandbox);
    params["personality"] = "pragmatic";
    params["serviceName"] = "ravelthorn";
    if (config.model && !config.model->empty()) params["model"] = *config.model;
    if (config.instructions) params["developerInstructions"] = *config.instructions;
    return params;
}

void add_workspace_instructions(Json& params, std::optional<std::string> const& instructions) {
    if (!instructions) return;
    std::string_view extra = trim(*instructions);
    if (extra.empty()) return;
    auto existing = params.find("developerInstructions");
    if (existing != params.end() && existing->is_string()) {
        std::string_view before = trim(existing->get_ref<std::string const&>());
        if (!before.empty()) {
            *existing = std::string(before) + "\n\n" + std::string(extra);
            return;
        }
    }
    params["developerInstructions"] = std::string(extra);
}

void apply_codex_service_tier(Json& params, std::optional<ServiceTier> const& tier) {
    if (!tier) return;
    params["serviceTier"] = tier->to_json();
}

Json build_thread_resume_params(Json const& base, std::string const& thread_id) {
    Json params = base;
    params["threadId"] = thread_id;
    return params;
}

Json build_collaboration_mode_value(std::string const& mode, std::string const& model,
                                    std::optional<std::string> const& effort,
                                    std::optional<std::string> const& developer_instructions) {
    Json settings = Json::object();
    settings["model"] = model;
    if (effort) settings["reasoning_effort"] = *effort;
    if (developer_instructions) settings["developer_instructions"] = *developer_instructions;
    Json value = Json::object();
    value["mode"] = mode;
    value["settings"] = std::move(settings);
    return value;
}

std::pair<CodexSessionPolicy, std::string> apply_plan_mode(CodexSessionPolicy policy, bool plan_mode,
                                                           bool native_active, std::string prompt) {
    if (!plan_mode) return {policy, std::move(prompt)};
    policy.sandbox = CodexSandbox::ReadOnly;
    policy.network_access = false;
    if (!native_active) prompt = std::string(kPlanPreamble) + prompt;
    return {policy, std::move(prompt)};
}

}  // namespace ravel::agents::codex
