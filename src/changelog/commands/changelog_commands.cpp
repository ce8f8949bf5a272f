#include "changelog/commands/changelog_commands.h"

#include "app_state/app_state.h"
#include "changelog/capture.h"
#include "changelog/entries.h"
#include "changelog/summarize.h"
#include "changelog/turn_diff.h"
#include "settings/settings_store.h"
#include "shell/command.h"
#include "storage/changelog_entries.h"

namespace ravel {

namespace {

using changelog::CaptureRequest;

std::vector<changelog::ChangelogEntry> entries_of(std::vector<ChangelogEntryRow> const& rows) {
    std::vector<changelog::ChangelogEntry> out;
    out.reserve(rows.size());
    for (auto const& row : rows) out.push_back(changelog::changelog_entry_from_row(row));
    return out;
}

}  // namespace

void register_changelog_commands(CommandRegistry& r) {
    add_command(r, "capture_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("projectPath"),
                     arg<std::vector<std::string>>("toolsUsed"), arg<std::string>("userPrompt"),
                     arg<std::string>("assistantSummary"), arg<std::string>("sessionMode")),
                [](AppState& s, std::string session_id, std::string project_path, std::vector<std::string> tools,
                   std::string prompt, std::string summary, std::string mode) {
                    CaptureRequest request{std::move(session_id), std::move(project_path), std::move(tools),
                                           std::move(prompt),     std::move(summary),      std::move(mode)};
                    return changelog::capture_changelog_entry_locked(s.changelog_capture_locks, *s.db, request,
                                                                     [] { return get_settings(); });
                });

    add_command(r, "summarize_captured_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("captureId"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& capture_id, std::string const& session_id) {
                    return changelog::summarize_captured_changelog_entry_impl(*s.db, capture_id, session_id,
                                                                              [] { return get_settings(); });
                });

    add_command(r, "generate_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("projectPath"),
                     arg<std::string>("userPrompt"), arg<std::string>("assistantSummary"),
                     arg<std::vector<std::string>>("toolsUsed"), arg<std::string>("sessionMode")),
                [](AppState& s, std::string session_id, std::string project_path, std::string prompt,
                   std::string summary, std::vector<std::string> tools, std::string mode) {
                    CaptureRequest request{std::move(session_id), std::move(project_path), std::move(tools),
                                           std::move(prompt),     std::move(summary),      std::move(mode)};
                    return changelog::generate_changelog_entry(s.changelog_capture_locks, *s.db, request,
                                                               [] { return get_settings(); });
                });

    add_command(r, "get_changelog_entries", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& session_id) -> Result<std::vector<changelog::ChangelogEntry>> {
                    return entries_of(TRY(list_changelog_entries(*s.db, session_id)));
                });

    add_command(r, "get_project_changelog_entries", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s,
                   std::string const& project_path) -> Result<std::vector<changelog::ProjectChangelogEntry>> {
                    auto rows = TRY(list_changelog_entries_by_project(*s.db, project_path));
                    std::vector<changelog::ProjectChangelogEntry> out;
                    out.reserve(rows.size());
                    for (auto const& row : rows) out.push_back(changelog::project_changelog_entry_from_row(row));
                    return out;
                });

    add_command(r, "delete_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("entryId")),
                [](AppState& s, std::string const& entry_id) { return delete_changelog_entry(*s.db, entry_id); });

    add_command(r, "changelog_turn_diff", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("entryId"),
                     arg<std::string>("projectPath")),
                [](AppState& s, std::string const& session_id, std::string const& entry_id,
                   std::string const& project_path) {
                    return changelog::changelog_turn_diff(*s.db, session_id, entry_id, project_path);
                });
}

}  // namespace ravel
