/*
 * Maps the AppSettings record to and from the JSON text of the settings file. Reading turns the
 * text into a JSON value that still holds repeated members, then runs it through the field table
 * into a record; keys the table does not declare are gathered in other_keys. Writing sends the
 * record back through the same table and indents the result. Nothing here opens a file, takes a
 * lock or seals a key, so callers bring the record in the form they want stored. A failure comes
 * back as error text, never as a partly filled record.
 */
#include "settings/app_settings.h"

#include <fmt/format.h>

#include "json/record.h"

namespace ravel::json {

// One table serves both directions, so a key's spelling, its former name and its rule for being
// left out are stated once. A key missing from the object leaves its member at the initialiser in
// the header, so changing an initialiser changes what existing files mean.
template <>
struct RecordSpec<AppSettings> {
    using S = AppSettings;
    static constexpr std::string_view name = "AppSettings";
    static constexpr bool allow_array = false;
    // Takes the keys that have no entry below, so that they are written back. Removing an entry
    // therefore does not delete its key from users' files: the value moves to other_keys.
    static constexpr auto rest = &S::other_keys;
    // The skip marks leave a key out of the written object, and the next read then falls back to
    // the member's initialiser. They fit only members that start out empty or none. quickCommands,
    // modelPricing and documentationPrompts start from default values and carry no mark: if a list
    // the user had emptied were left out, the defaults would return on the next read.
    static constexpr FieldSpec fields[] = {
        optional<&S::theme>("theme"),
        optional<&S::language>("language"),
        optional<&S::font_size>("fontSize"),
        optional<&S::send_shortcut>("sendShortcut"),
        optional<&S::terminal_shell>("terminalShell"),
        optional<&S::terminal_font_size>("terminalFontSize"),
        optional<&S::quick_commands>("quickCommands"),
        // Earlier releases named the keys changelogApiKeys; they are written
        // back under the current name.
        optional<&S::api_keys>("apiKeys").also("changelogApiKeys"),
        optional<&S::api_keys_encrypted>("apiKeysEncrypted").skip_if_empty(),
        optional<&S::model_pricing>("modelPricing").also("changelogModelPricing"),
        optional<&S::changelog_enabled>("changelogEnabled"),
        optional<&S::changelog_provider>("changelogProvider"),
        optional<&S::changelog_model>("changelogModel"),
        optional<&S::changelog_prompt>("changelogPrompt"),
        optional<&S::changelog_include_code_context>("changelogIncludeCodeContext"),
        optional<&S::documentation_prompts>("documentationPrompts"),
        optional<&S::documentation_context_enabled>("documentationContextEnabled"),
        optional<&S::documentation_context_budget_chars>("documentationContextBudgetChars"),
        optional<&S::documentation_model_by_agent>("documentationModelByAgent").skip_if_empty(),
        optional<&S::documentation_effort_by_agent>("documentationEffortByAgent").skip_if_empty(),
        optional<&S::assistant_shortcuts>("assistantShortcuts"),
        optional<&S::assistant_default_provider>("assistantDefaultProvider"),
        optional<&S::assistant_default_model>("assistantDefaultModel"),
        optional<&S::preview_default_width>("previewDefaultWidth"),
        optional<&S::preview_default_height>("previewDefaultHeight"),
        optional<&S::preview_auto_start>("previewAutoStart"),
        optional<&S::preview_custom_dev_command>("previewCustomDevCommand"),
        optional<&S::preview_console_auto_open>("previewConsoleAutoOpen"),
        optional<&S::preview_last_urls>("previewLastUrls"),
        optional<&S::task_board_planning_model>("taskBoardPlanningModel"),
        optional<&S::task_board_max_tokens>("taskBoardMaxTokens"),
        optional<&S::task_board_max_retries>("taskBoardMaxRetries"),
        optional<&S::task_board_auto_start_next>("taskBoardAutoStartNext"),
        optional<&S::task_board_auto_open_slide_over>("taskBoardAutoOpenSlideOver"),
        optional<&S::trivia_enabled>("triviaEnabled"),
        optional<&S::usage_auto_sync_enabled>("usageAutoSyncEnabled"),
        optional<&S::usage_refresh_interval_mins>("usageRefreshIntervalMins"),
        optional<&S::default_context_window>("defaultContextWindow"),
        optional<&S::auto_open_files>("autoOpenFiles"),
        optional<&S::claude_binary_override>("claudeBinaryOverride"),
        optional<&S::npm_registry_url>("npmRegistryUrl").skip_if_none(),
        optional<&S::claude_install_script_url>("claudeInstallScriptUrl").skip_if_none(),
        optional<&S::cloud_api_base_url>("cloudApiBaseUrl").skip_if_none(),
        optional<&S::cloud_web_host>("cloudWebHost").skip_if_none(),
        optional<&S::onboarding_completed>("onboardingCompleted"),
        optional<&S::studio_profile>("studioProfile"),
        optional<&S::practice_locale>("practiceLocale"),
        optional<&S::cabinet_name>("cabinetName"),
        optional<&S::cabinet_path>("cabinetPath"),
        optional<&S::cabinet_backup_path>("cabinetBackupPath"),
        optional<&S::cabinet_portal_url>("cabinetPortalUrl"),
        optional<&S::default_shell_mode>("defaultShellMode"),
        optional<&S::api_key_banner_dismissed>("apiKeyBannerDismissed"),
        optional<&S::last_clone_directory>("lastCloneDirectory"),
        optional<&S::max_coding_agent_sessions>("maxCodingAgentSessions"),
        optional<&S::mcp_allowlist_by_project>("mcpAllowlistByProject"),
        optional<&S::max_live_agent_sessions>("maxLiveAgentSessions"),
        optional<&S::idle_session_reap_minutes>("idleSessionReapMinutes"),
        optional<&S::session_logs_enabled>("sessionLogsEnabled"),
        optional<&S::loop_metrics_enabled>("loopMetricsEnabled"),
        optional<&S::session_logs_retention_days>("sessionLogsRetentionDays"),
        optional<&S::codex_debug_logging_enabled>("codexDebugLoggingEnabled"),
        optional<&S::codex_auto_compact_token_limit>("codexAutoCompactTokenLimit"),
        optional<&S::codex_native_agent_limit>("codexNativeAgentLimit"),
        optional<&S::speech_transcribe_model>("speechTranscribeModel"),
        optional<&S::speech_structure_model>("speechStructureModel"),
        optional<&S::speech_talk_and_point>("speechTalkAndPoint"),
        optional<&S::super_bro_enabled>("superBroEnabled"),
        optional<&S::super_bro_opt_in_migrated>("superBroOptInMigrated"),
        optional<&S::super_bro_provider>("superBroProvider"),
        optional<&S::super_bro_model>("superBroModel"),
        optional<&S::default_thinking_effort>("defaultThinkingEffort"),
        optional<&S::default_codex_reasoning_effort>("defaultCodexReasoningEffort"),
        optional<&S::default_ultracode>("defaultUltracode"),
        optional<&S::pinned_project_modes>("pinnedProjectModes").skip_if_empty(),
        optional<&S::pinned_project_codex_policies>("pinnedProjectCodexPolicies").skip_if_empty(),
        optional<&S::preferred_workspace_modes>("preferredWorkspaceModes").skip_if_empty(),
        optional<&S::isolated_worktree_root>("isolatedWorktreeRoot"),
        optional<&S::managed_worktree_roots>("managedWorktreeRoots").skip_if_empty(),
        optional<&S::project_run_build>("projectRunBuild").skip_if_empty(),
        optional<&S::run_build_targets>("runBuildTargets").skip_if_empty(),
        optional<&S::approved_tools_by_project>("approvedToolsByProject").skip_if_empty(),
        optional<&S::default_agent_by_task>("defaultAgentByTask").skip_if_empty(),
        optional<&S::agent_display_order>("agentDisplayOrder").skip_if_empty(),
        optional<&S::second_opinion_privacy_acknowledged>("secondOpinionPrivacyAcknowledged"),
        optional<&S::recall>("recall"),
        optional<&S::voz>("voz"),
        optional<&S::browser_proof>("browserProof"),
        optional<&S::opencode>("opencode"),
        optional<&S::grok>("grok"),
        optional<&S::remote>("remote"),
        optional<&S::documentation_enabled>("documentationEnabled"),
        optional<&S::project_context>("projectContext"),
        optional<&S::supervised_git_integration>("supervisedGitIntegration"),
    };
    // Counts entries, not accepted names: a former name given with also() belongs to an entry
    // already counted. Adding or removing a setting stops the build until this number is changed
    // too.
    static_assert(std::size(fields) == 94);
};

}  // namespace ravel::json

namespace ravel::json {

// Written by hand because reading takes a second pass after the engine. An undeclared value is
// stored as parsed and may still hold repeats inside it, so {"a":1,"a":2} under such a key becomes
// {"a":2} here.
ReadResult<AppSettings> Reader<AppSettings>::read(Json const& v) {
    // Starts from the member initialisers, not from record_default(): a stored object without
    // superBroOptInMigrated must read as false, so that the migration still counts as pending.
    AppSettings record;
    std::string error;
    if (!record_engine<AppSettings>().read(&record, v, error)) return std::unexpected(std::move(error));
    // Values carried along unchanged keep one member per key, the last one.
    for (auto& [key, value] : record.other_keys) collapse_duplicate_keys(value);
    return record;
}

// Writes what the record holds, including api_keys in plain text if they are still there. A record
// meant for the file must have its keys sealed before it gets here.
Json Writer<AppSettings>::write(AppSettings const& v) { return record_engine<AppSettings>().write(&v); }

}  // namespace ravel::json

namespace ravel {

// Differs from a plain AppSettings{} in one flag, so the two are not interchangeable: this one
// stands for a user without a settings file, the other for an object whose keys are all missing.
AppSettings AppSettings::record_default() {
    AppSettings s;
    s.super_bro_opt_in_migrated = true;
    return s;
}

// Stops before any field is judged, so a caller can look at a document that the record reader
// would refuse, such as one with a wrongly typed setting.
std::expected<Json, std::string> parse_settings_document(std::string_view text) {
    // The parser would skip a byte-order mark silently; the file must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    // Repeats must survive parsing, or the record reader could not see and refuse them. With
    // {"theme":"a","theme":"b"} this function succeeds, while read_app_settings_text reports an
    // error.
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
}

// Both stages fail with a plain string, so the caller cannot tell malformed JSON from a refused
// field except by the text.
std::expected<AppSettings, std::string> read_app_settings_text(std::string_view text) {
    auto parsed = parse_settings_document(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return json::read<AppSettings>(*parsed);
}

// Does not fail and does not touch the disk. Unless a skip mark applies, a setting is written even
// when it equals its default, which pins today's default in the file.
std::string app_settings_file_text(AppSettings const& settings) {
    return dump_json_pretty(json::write(settings), 2);
}

}  // namespace ravel
