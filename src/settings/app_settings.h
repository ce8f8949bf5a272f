// AppSettings: the user's settings record, one JSON object in settings.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "json/read.h"
#include "settings/codex_policy.h"
#include "settings/default_texts.h"
#include "settings/project_context_config.h"
#include "settings/recall_config.h"
#include "settings/remote_settings.h"
#include "settings/settings_records.h"

namespace ravel {

using StringMap = std::map<std::string, std::string>;
using StringListMap = std::map<std::string, std::vector<std::string>>;

/// The ninety settings keys in their written order, then every other
/// top-level key carried along unchanged. Member initialisers are the values
/// of keys missing from a stored object; record_default() is the record used
/// when there is no file at all. In memory (the "wire form") `api_keys` holds
/// the provider keys in plain text; only the file holds them sealed under
/// `apiKeysEncrypted`.
struct AppSettings {
    std::string theme = "sand";
    std::string language = "system";
    std::uint32_t font_size = 13;
    std::string send_shortcut = "cmd+enter";
    std::optional<std::string> terminal_shell;
    std::uint32_t terminal_font_size = 13;
    std::vector<QuickCommand> quick_commands = default_quick_commands();
    StringMap api_keys;
    /// Sealed keys. On disk: every key. In memory: only the sealed keys that
    /// could not be opened, carried so that no write loses them.
    StringMap api_keys_encrypted;
    std::map<std::string, ModelPricing> model_pricing = default_model_pricing();
    bool changelog_enabled = false;
    std::string changelog_provider = default_changelog_provider();
    std::string changelog_model = default_changelog_model();
    std::string changelog_prompt = default_changelog_prompt();
    bool changelog_include_code_context = true;
    StringMap documentation_prompts = default_documentation_prompts();
    bool documentation_context_enabled = true;
    std::uint32_t documentation_context_budget_chars = 12000;
    StringMap documentation_model_by_agent;
    StringMap documentation_effort_by_agent;
    std::vector<AssistantShortcut> assistant_shortcuts;
    std::string assistant_default_provider = "claude-code";
    StringMap assistant_default_model;
    std::uint32_t preview_default_width = 1024;
    std::uint32_t preview_default_height = 768;
    bool preview_auto_start = false;
    std::optional<std::string> preview_custom_dev_command;
    bool preview_console_auto_open = true;
    StringMap preview_last_urls;
    std::string task_board_planning_model = "gemini-3.5-flash";
    std::uint32_t task_board_max_tokens = 64000;
    std::uint32_t task_board_max_retries = 3;
    bool task_board_auto_start_next = true;
    bool task_board_auto_open_slide_over = true;
    bool trivia_enabled = false;
    bool usage_auto_sync_enabled = true;
    std::uint32_t usage_refresh_interval_mins = 2;
    std::uint64_t default_context_window = 1000000;
    bool auto_open_files = false;
    std::optional<std::string> claude_binary_override;
    /// Base address of the npm registry asked for the latest Claude Code
    /// release; none: the public registry.
    std::optional<std::string> npm_registry_url;
    /// Address of the Claude Code install script that the not-found message
    /// names; none: the published script.
    std::optional<std::string> claude_install_script_url;
    /// Origin of the Ravelthorn Cloud API; none: the production service.
    std::optional<std::string> cloud_api_base_url;
    /// Host of the Ravelthorn Cloud web pages; none: the production host.
    std::optional<std::string> cloud_web_host;
    bool onboarding_completed = false;
    std::optional<std::string> studio_profile;
    std::optional<std::string> practice_locale;
    std::optional<std::string> cabinet_name;
    std::optional<std::string> cabinet_path;
    std::optional<std::string> cabinet_backup_path;
    std::optional<std::string> cabinet_portal_url;
    std::optional<std::string> default_shell_mode;
    bool api_key_banner_dismissed = false;
    std::optional<std::string> last_clone_directory;
    std::uint32_t max_coding_agent_sessions = 20;
    StringListMap mcp_allowlist_by_project;
    std::uint32_t max_live_agent_sessions = 20;
    std::uint32_t idle_session_reap_minutes = 0;
    bool session_logs_enabled = true;
    bool loop_metrics_enabled = false;
    std::uint32_t session_logs_retention_days = 30;
    bool codex_debug_logging_enabled = true;
    std::uint64_t codex_auto_compact_token_limit = 180000;
    std::uint32_t codex_native_agent_limit = 4;
    std::string speech_transcribe_model = "gpt-4o-mini-transcribe";
    std::string speech_structure_model = "gpt-4o-mini";
    bool speech_talk_and_point = false;
    bool super_bro_enabled = false;
    bool super_bro_opt_in_migrated = false;
    std::string super_bro_provider = "auto";
    std::string super_bro_model = "auto";
    std::optional<std::string> default_thinking_effort;
    std::optional<std::string> default_codex_reasoning_effort;
    bool default_ultracode = false;
    StringMap pinned_project_modes;
    std::map<std::string, CodexSessionPolicy> pinned_project_codex_policies;
    StringMap preferred_workspace_modes;
    std::optional<std::string> isolated_worktree_root;
    std::vector<std::string> managed_worktree_roots;
    std::map<std::string, ProjectRunBuildConfig> project_run_build;
    StringMap run_build_targets;
    StringListMap approved_tools_by_project;
    StringMap default_agent_by_task;
    std::vector<std::string> agent_display_order;
    bool second_opinion_privacy_acknowledged = false;
    RecallConfig recall;
    VozCodingConfig voz = VozCodingConfig::record_default();
    BrowserProofSettings browser_proof;
    OpenCodeSettings opencode;
    GrokSettings grok;
    RemoteSettings remote;
    bool documentation_enabled = true;
    ProjectContextConfig project_context;
    bool supervised_git_integration = false;

    /// Every top-level key the record does not declare, by key.
    std::map<std::string, Json> other_keys;

    /// The record used when there is no settings file (and by callers that
    /// fall back to defaults): the missing-key defaults, except that the
    /// Vezar-Oze opt-in migration counts as done.
    static AppSettings record_default();

    bool operator==(AppSettings const&) const = default;
};

/// Parses the settings file's text into a JSON value without judging its
/// fields: nothing before or after the value but white space (a byte-order
/// mark is refused), every member kept, repeats included.
std::expected<Json, std::string> parse_settings_document(std::string_view text);

/// Reads the settings file's text: one JSON object, nothing before or after
/// it but white space (a byte-order mark is refused), repeated fields refused,
/// repeated map keys keep their last value. The error is the reader's text.
std::expected<AppSettings, std::string> read_app_settings_text(std::string_view text);

/// The settings as the file holds them: indented by two spaces, no line feed
/// after the closing brace.
std::string app_settings_file_text(AppSettings const& settings);

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::AppSettings)
