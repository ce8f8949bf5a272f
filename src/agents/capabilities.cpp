/*
 * Builds the feature-flag tables of the agent kinds. Each call fills a fresh set and returns it by
 * value, so nothing is shared between callers and no order of calls matters. Claude Code and Codex
 * have fixed tables, while the two ACP kinds share one function whose differences hang on a single
 * boolean. All three functions assign the same flags in the same order, false ones included, so
 * the tables can be compared row by row; a new flag belongs in each of them.
 */
#include "agents/capabilities.h"

#include <cstdio>
#include <cstdlib>

namespace ravel::agents {

AgentCapabilitySet claude_code_capabilities() {
    AgentCapabilitySet c;
    c.agent_id = AgentId::ClaudeCode;
    c.display_name = "Claude Code";
    c.supports_interrupt = true;
    c.supports_set_model = true;
    c.supports_initialize = true;
    c.supports_set_permission_mode = true;
    c.supports_resume_session = true;
    c.supports_developer_instructions = true;
    c.supports_thinking_blocks = true;
    c.supports_subagents = true;
    c.supports_tasks_protocol = true;
    c.supports_external_approval_hook = true;
    c.supports_protected_path_denials = true;
    c.supports_raw_stream_log = true;
    c.supports_project_doc_injection = false;
    c.supports_sandbox_modes = false;
    c.supports_approval_policy = false;
    c.supports_session_mode = true;
    c.supports_mcp_management = true;
    c.supports_in_app_login = true;
    c.supports_audit_patch_role = true;
    c.supports_cost_reporting = true;
    c.supports_usage_reporting = true;
    c.supports_image_input = true;
    c.supports_reject_with_feedback = true;
    c.supports_cli_overlay = true;
    return c;
}

AgentCapabilitySet codex_capabilities() {
    AgentCapabilitySet c;
    c.agent_id = AgentId::Codex;
    c.display_name = "OpenAI Codex";
    c.supports_interrupt = true;
    c.supports_set_model = true;
    c.supports_initialize = true;
    // Codex is the mirror of Claude Code here: no permission mode, but sandbox modes and an
    // approval policy, which Claude Code lacks.
    c.supports_set_permission_mode = false;
    c.supports_resume_session = true;
    c.supports_developer_instructions = true;
    c.supports_thinking_blocks = true;
    c.supports_subagents = true;
    c.supports_tasks_protocol = false;
    c.supports_external_approval_hook = false;
    c.supports_protected_path_denials = true;
    c.supports_raw_stream_log = true;
    c.supports_project_doc_injection = true;
    c.supports_sandbox_modes = true;
    c.supports_approval_policy = true;
    c.supports_session_mode = false;
    c.supports_mcp_management = true;
    c.supports_in_app_login = false;
    c.supports_audit_patch_role = false;
    c.supports_cost_reporting = false;
    c.supports_usage_reporting = true;
    c.supports_image_input = true;
    c.supports_reject_with_feedback = false;
    c.supports_cli_overlay = true;
    return c;
}

AgentCapabilitySet acp_capabilities_for(AgentId kind) {
    // The check ends the process with abort() instead of an assert, so it also holds in builds
    // that define NDEBUG. Another ACP kind has to be admitted here first.
    if (kind != AgentId::OpenCode && kind != AgentId::Grok) {
        std::fputs("internal error: entered unreachable code: acp_capabilities_for called for a non-ACP agent\n",
                   stderr);
        std::abort();
    }
    // Past the check, false can only mean OpenCode. A flag set to `grok` is therefore on for Grok
    // alone: OpenCode gets supports_set_model = false, Grok gets true. A third kind would silently
    // take the OpenCode values.
    bool const grok = kind == AgentId::Grok;
    AgentCapabilitySet c;
    c.agent_id = kind;
    c.display_name = grok ? "Grok Build" : "OpenCode";
    c.supports_interrupt = true;
    c.supports_set_model = grok;
    c.supports_initialize = true;
    c.supports_set_permission_mode = false;
    c.supports_resume_session = true;
    c.supports_developer_instructions = true;
    c.supports_thinking_blocks = true;
    c.supports_subagents = true;
    c.supports_tasks_protocol = false;
    c.supports_external_approval_hook = grok;
    c.supports_protected_path_denials = false;
    c.supports_raw_stream_log = true;
    c.supports_project_doc_injection = grok;
    c.supports_sandbox_modes = false;
    c.supports_approval_policy = false;
    c.supports_session_mode = true;
    c.supports_mcp_management = false;
    c.supports_in_app_login = false;
    c.supports_audit_patch_role = false;
    c.supports_cost_reporting = true;
    c.supports_usage_reporting = true;
    // The one flag that OpenCode has and Grok lacks.
    c.supports_image_input = !grok;
    c.supports_reject_with_feedback = false;
    c.supports_cli_overlay = false;
    return c;
}

}  // namespace ravel::agents
