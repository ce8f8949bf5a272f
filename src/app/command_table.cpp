/*
 * Gathers the command sets of the application's modules into one registry. register_all_commands
 * passes the same CommandRegistry by reference to one registration function after another and
 * keeps no state of its own. What each set contains is decided inside those functions; this list
 * settles which of them take part and in what order. Including a module's header without calling
 * its function adds nothing here.
 */
#include "app/command_table.h"

#include "agent_config/agent_config_commands.h"
#include "agents/acp/commands/agent_list_commands.h"
#include "assistant_chat/commands/assistant_chat_commands.h"
#include "browser_proof/commands/browser_proof_commands.h"
#include "agents/claude_code/commands/claude_status_commands.h"
#include "agents/codex/commands/codex_commands.h"
#include "providers/commands/provider_commands.h"
#include "cloud/commands/cloud_commands.h"
#include "task_collaboration/commands/task_collaboration_commands.h"
#include "task_board_sync/commands/task_board_sync_commands.h"
#include "agents/grok/commands/grok_commands.h"
#include "agents/opencode/commands/opencode_commands.h"
#include "app/handover_commands.h"
#include "app/merge_integration_commands.h"
#include "app/opencode_handover_commands.h"
#include "app/session_recovery_commands.h"
#include "app/session_resume_commands.h"
#include "app/session_start_commands.h"
#include "app/session_turn_commands.h"
#include "attachments/attachment_commands.h"
#include "changelog/commands/changelog_commands.h"
#include "monitoring/commands/monitor_commands.h"
#include "disk_cleanup/disk_cleanup_commands.h"
#include "documentation/commands/documentation_commands.h"
#include "git/git_commands.h"
#include "git_changes/git_changes_commands.h"
#include "git_conflict/git_conflict_commands.h"
#include "git_expert/git_expert_commands.h"
#include "fleet/fleet_commands.h"
#include "git_write/git_write_commands.h"
#include "language_services/language_service_commands.h"
#include "merge_integration/merge_handover_commands.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/gates/gate_commands.h"
#include "orchestration/sessions/commands.h"
#include "preflight/commands/preflight_commands.h"
#include "project_context/commands/project_context_commands.h"
#include "project_files/project_files_commands.h"
#include "recall/commands/recall_commands.h"
#include "session/dederevoro_commands.h"
#include "session/session_close_commands.h"
#include "session/session_file_commands.h"
#include "session/session_listing_commands.h"
#include "settings/commands/settings_commands.h"
#include "spec_writer/commands/spec_writer_commands.h"
#include "practice/commands/studio_commands.h"
#include "team/effects/team_control_commands.h"
#include "team/effects/team_lifecycle_commands.h"
#include "terminal/terminal_commands.h"
#include "preview/commands/preview_commands.h"
#include "project_tools/commands/run_build_commands.h"
#include "project_tools/commands/scaffold_commands.h"
#include "shell/command_registry.h"
#include "shell/commands/guide_commands.h"
#include "shell/commands/lifecycle_commands.h"
#include "shell/commands/shell_commands.h"
#include "shell/commands/snapshot_command.h"
#include "shell/commands/usage_commands.h"
#include "shell/retired_commands.h"
#include "shell/window_commands.h"
#include "run_modes/commands/run_mode_commands.h"
#include "splash/splash_commands.h"
#include "usage/usage_commands.h"
#include "worktree/worktree_commands.h"

namespace ravel {

// Adding a module takes two edits: its header among the includes and its call in this list. The
// calls run unconditionally from top to bottom and no result is looked at, so an exception ends
// the list early: if register_git_commands, the seventh call, threw, the six sets before it would
// have been through and nothing after it would run.
void register_all_commands(CommandRegistry& registry) {
    register_shell_commands(registry);
    // Runs ahead of the feature modules. Before moving it, check how CommandRegistry treats a name
    // that is registered twice, since order could then matter.
    register_retired_commands(registry);
    register_browser_proof_commands(registry);
    register_splash_commands(registry);
    register_window_commands(registry);
    register_settings_commands(registry);
    register_git_commands(registry);
    register_git_changes_commands(registry);
    register_git_conflict_commands(registry);
    register_git_write_commands(registry);
    register_git_expert_commands(registry);
    register_worktree_commands(registry);
    register_lifecycle_commands(registry);
    register_snapshot_commands(registry);
    register_guide_commands(registry);
    // A different function from register_account_usage_commands further down; neither call
    // replaces the other.
    register_usage_commands(registry);
    register_claude_status_commands(registry);
    register_codex_commands(registry);
    register_provider_commands(registry);
    register_cloud_commands(registry);
    register_task_collaboration_commands(registry);
    register_task_board_sync_commands(registry);
    register_opencode_commands(registry);
    register_grok_commands(registry);
    register_agent_list_commands(registry);
    register_session_listing_commands(registry);
    register_session_start_commands(registry);
    register_dederevoro_commands(registry);
    register_session_turn_commands(registry);
    register_session_close_commands(registry);
    register_session_resume_commands(registry);
    // One of three separate handover registrations in this list, beside the merge and the OpenCode
    // ones; each needs its own call.
    register_handover_commands(registry);
    register_merge_integration_commands(registry);
    // This function lives in the namespace merge_integration, so the call needs the qualifier. It
    // does not stand in for register_merge_integration_commands just above, which is a function of
    // its own.
    merge_integration::register_merge_handover_commands(registry);
    fleet::register_fleet_commands(registry);
    register_opencode_handover_commands(registry);
    register_session_recovery_commands(registry);
    register_project_files_commands(registry);
    register_agent_config_commands(registry);
    register_changelog_commands(registry);
    register_documentation_commands(registry);
    register_spec_writer_commands(registry);
    // Orchestration is registered in three parts: this call, the gates and the sessions. Dropping
    // one leaves the other two in place, so a missing part would not show up as a build error.
    register_orchestration_commands(registry);
    register_orchestration_gate_commands(registry);
    orchestration_sessions::register_orchestration_session_commands(registry);
    register_team_lifecycle_commands(registry);
    register_team_control_commands(registry);
    register_project_context_commands(registry);
    register_disk_cleanup_commands(registry);
    register_account_usage_commands(registry);
    register_session_file_commands(registry);
    register_attachment_commands(registry);
    register_language_service_commands(registry);
    register_terminal_commands(registry);
    register_run_build_commands(registry);
    register_scaffold_commands(registry);
    register_preview_commands(registry);
    register_recall_commands(registry);
    register_preflight_commands(registry);
    register_assistant_chat_commands(registry);
    register_run_mode_commands(registry);
    // Qualified with practice, although the function's name speaks of studio; search for that name
    // when looking for its definition.
    practice::register_studio_commands(registry);
    register_monitor_commands(registry);
}

}  // namespace ravel
