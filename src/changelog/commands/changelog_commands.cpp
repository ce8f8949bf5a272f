/*
 * Exposes the changelog functions as named commands. Each registration pairs a command name with
 * its argument list and a lambda that hands the values to the function doing the work, so little
 * is decided here beyond converting rows and checking a release version. Settings are passed on as
 * a function or read when a command runs, not when it is registered. The commands that touch
 * stored data reach the database through the shared application state, which must hold one before
 * they run.
 */
#include "changelog/commands/changelog_commands.h"

#include "app_state/app_state.h"
#include "changelog/capture.h"
#include "changelog/digest.h"
#include "changelog/entries.h"
#include "changelog/goal.h"
#include "changelog/recap.h"
#include "changelog/release_fetch.h"
#include "changelog/summarize.h"
#include "changelog/turn_diff.h"
#include "providers/key_test.h"
#include "settings/settings_store.h"
#include "shell/command.h"
#include "storage/changelog_entries.h"

namespace ravel {

namespace {

using changelog::CaptureRequest;

// Keeps the order of the rows, so the caller sees the entries as the query sorted them.
std::vector<changelog::ChangelogEntry> entries_of(std::vector<ChangelogEntryRow> const& rows) {
    std::vector<changelog::ChangelogEntry> out;
    out.reserve(rows.size());
    for (auto const& row : rows) out.push_back(changelog::changelog_entry_from_row(row));
    return out;
}

// Gives get_settings a plain signature that can be handed over as a callback. The capture calls it
// only after taking the session's lock, so a change made while it waited is still seen.
SettingsResult<AppSettings> current_settings() { return get_settings(); }

// The service addresses of the settings, the built-in ones when they cannot
// be read.
providers::ServiceEndpoints current_endpoints() {
    // Unreadable settings do not fail the command; the default-built endpoints are used instead.
    auto settings = get_settings();
    return settings ? providers::ServiceEndpoints::from_settings(*settings)
                    : providers::ServiceEndpoints();
}

}  // namespace

// In every registration the lambda's parameters stand in the same order as the entries of args,
// with the state first where it is used. Many neighbours are strings, so swapping two of them
// would still compile and silently exchange their values.
void register_changelog_commands(CommandRegistry& r) {
    add_command(r, "capture_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("projectPath"),
                     arg<std::vector<std::string>>("toolsUsed"), arg<std::string>("userPrompt"),
                     arg<std::string>("assistantSummary"), arg<std::string>("sessionMode")),
                [](AppState& s, std::string session_id, std::string project_path, std::vector<std::string> tools,
                   std::string prompt, std::string summary, std::string mode) {
                    // The members are filled by position, in the order CaptureRequest declares
                    // them: session, project, tools, prompt, summary, mode. Reordering that struct
                    // means changing this line too.
                    CaptureRequest request{std::move(session_id), std::move(project_path), std::move(tools),
                                           std::move(prompt),     std::move(summary),      std::move(mode)};
                    // The locks live in the application state because they must outlast a single
                    // call; a lock set created here would not hold back a second capture of the
                    // same session.
                    return changelog::capture_changelog_entry_locked(s.changelog_capture_locks, *s.db, request,
                                                                     current_settings);
                });

    // The captureId argument has the same key under which the capture command returns its token. A
    // folded repeat returns an empty one, so there is no new capture to summarize in that case.
    add_command(r, "summarize_captured_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("captureId"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& capture_id, std::string const& session_id) {
                    return changelog::summarize_captured_changelog_entry_impl(*s.db, capture_id, session_id,
                                                                              current_settings);
                });

    add_command(r, "generate_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("projectPath"),
                     arg<std::string>("userPrompt"), arg<std::string>("assistantSummary"),
                     arg<std::vector<std::string>>("toolsUsed"), arg<std::string>("sessionMode")),
                [](AppState& s, std::string session_id, std::string project_path, std::string prompt,
                   std::string summary, std::vector<std::string> tools, std::string mode) {
                    // This command takes its arguments in another order than the capture command,
                    // with the tools after the two texts. The initializer restores the order of
                    // the struct, so the lines above cannot be copied from one registration to the
                    // other.
                    CaptureRequest request{std::move(session_id), std::move(project_path), std::move(tools),
                                           std::move(prompt),     std::move(summary),      std::move(mode)};
                    // Receives the same lock set as the capture command, so both work with one
                    // lock per session rather than separate ones.
                    return changelog::generate_changelog_entry(s.changelog_capture_locks, *s.db, request,
                                                               current_settings);
                });

    add_command(r, "get_changelog_entries", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& session_id) -> Result<std::vector<changelog::ChangelogEntry>> {
                    // TRY leaves the lambda with the storage error when the query fails, which is
                    // why the result type is spelled out; on success the rows are converted.
                    return entries_of(TRY(list_changelog_entries(*s.db, session_id)));
                });

    add_command(r, "get_project_changelog_entries", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s,
                   std::string const& project_path) -> Result<std::vector<changelog::ProjectChangelogEntry>> {
                    // Uses a separate row conversion because the project list returns its own
                    // entry type.
                    auto rows = TRY(list_changelog_entries_by_project(*s.db, project_path));
                    std::vector<changelog::ProjectChangelogEntry> out;
                    out.reserve(rows.size());
                    for (auto const& row : rows) out.push_back(changelog::project_changelog_entry_from_row(row));
                    return out;
                });

    add_command(r, "delete_changelog_entry", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("entryId")),
                [](AppState& s, std::string const& entry_id) { return delete_changelog_entry(*s.db, entry_id); });

    add_command(r, "get_session_digest", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& session_id) {
                    return changelog::read_session_digest(*s.db, session_id);
                });

    add_command(r, "generate_session_digest", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& session_id) {
                    return changelog::generate_session_digest(*s.db, session_id, current_settings);
                });

    // The prompts come from the caller as a list, while the digest command above passes only the
    // session id.
    add_command(r, "generate_session_goal", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::vector<std::string>>("userPrompts")),
                [](AppState& s, std::string const& session_id, std::vector<std::string> const& prompts) {
                    return changelog::generate_session_goal(*s.db, session_id, prompts, current_settings);
                });

    add_command(r, "summarize_conversation_for_recap", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("transcript")),
                [](AppState& s, std::string const& session_id, std::string const& transcript) {
                    return changelog::summarize_conversation_for_recap(*s.db, session_id, transcript,
                                                                       current_settings);
                });

    // Needs no state: the provider, key and model to try are taken from the arguments, so a key
    // can be tested before it is saved. Only the service addresses come from the settings.
    add_command(r, "test_changelog_api_key", CommandMode::Async,
                args(arg<std::string>("provider"), arg<std::string>("apiKey"), arg<std::string>("model")),
                [](std::string const& provider, std::string const& key, std::string const& model) {
                    return providers::test_api_key(provider, key, model, current_endpoints());
                });

    add_command(r, "fetch_release_content", CommandMode::Async, args(arg<std::string>("version")),
                [](std::string const& version)
                    -> std::expected<std::optional<release_content::ReleaseContent>, std::string> {
                    // A version that cannot be normalized ends the command here, before a
                    // transport is created or the settings are read. The normalized form serves
                    // only as this check; the fetch receives the version as it was given.
                    if (auto normalized = release_content::normalize_version(version); !normalized)
                        return std::unexpected(normalized.error());
                    release_content::HttpReleaseContentTransport transport;
                    // The result has three outcomes: content, an empty optional, or an error text.
                    // The base address is looked up on each call, so it follows the current
                    // settings.
                    return release_content::fetch_with_transport(
                        version, transport, current_endpoints().base(providers::endpoint::kReleaseContent));
                });

    // The one command here registered as Sync; the others are Async. It needs the project path
    // besides the two ids.
    add_command(r, "changelog_turn_diff", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("entryId"),
                     arg<std::string>("projectPath")),
                [](AppState& s, std::string const& session_id, std::string const& entry_id,
                   std::string const& project_path) {
                    return changelog::changelog_turn_diff(*s.db, session_id, entry_id, project_path);
                });
}

}  // namespace ravel
