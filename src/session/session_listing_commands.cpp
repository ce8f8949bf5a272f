#include "session/session_listing_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "session/crash_list.h"
#include "session/message_history.h"
#include "session/resumable_history.h"
#include "session/session_attributes.h"
#include "session/session_queries.h"
#include "shell/command.h"

namespace ravel {

namespace {

void register_transcript_commands(CommandRegistry& r) {
    using session::SessionMessagePayload;
    add_command(r, "save_session_messages", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::vector<SessionMessagePayload>>("messages")),
                [](AppState& s, std::string const& id, std::vector<SessionMessagePayload> const& messages) {
                    return session::save_session_messages(s, id, messages);
                });
    add_command(r, "load_session_messages", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& id) { return session::load_session_messages(s, id); });
    add_command(r, "search_session_messages", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("query")),
                [](AppState& s, std::string const& project, std::string const& query) {
                    return session::search_session_messages(s, project, query);
                });
    add_command(r, "cleanup_expired_session_logs", CommandMode::Async,
                args(state<AppState>("state"), arg<std::uint32_t>("retentionDays")),
                [](AppState& s, std::uint32_t days) { return session::cleanup_expired_session_logs(s, days); });
}

void register_attribute_commands(CommandRegistry& r) {
    add_command(r, "rename_session", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("newName")),
                [](AppState& s, std::string const& id, std::string const& name) {
                    return session::rename_session(s, id, name);
                });
    add_command(r, "set_session_goal", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::optional<std::string>>("summary"), arg<bool>("pinned")),
                [](AppState& s, std::string const& id, std::optional<std::string> const& summary, bool pinned) {
                    return session::set_session_goal(s, id, summary, pinned);
                });
    add_command(
        r, "refine_session_goal_if_unpinned", CommandMode::Async,
        args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::optional<std::string>>("summary")),
        [](AppState& s, std::string const& id, std::optional<std::string> const& summary) {
            return session::refine_session_goal_if_unpinned(s, id, summary);
        });
    add_command(
        r, "set_session_pinned", CommandMode::Async,
        args(state<AppState>("state"), arg<std::string>("sessionId"), arg<bool>("isPinned")),
        [](AppState& s, std::string const& id, bool pinned) { return session::set_session_pinned(s, id, pinned); });
    add_command(
        r, "set_session_auto_continue", CommandMode::Async,
        args(state<AppState>("state"), arg<std::string>("sessionId"), arg<bool>("autoContinue")),
        [](AppState& s, std::string const& id, bool on) { return session::set_session_auto_continue(s, id, on); });
}

void register_query_commands(CommandRegistry& r) {
    add_command(r, "list_sessions", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) { return session::list_sessions(s); });
    add_command(r, "list_live_sessions", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) { return session::list_live_sessions_inner(s); });
    add_command(r, "get_session", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& id) { return session::get_session(s, id); });
    add_command(r, "check_process_alive", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& id) { return session::check_process_alive(s, id); });
    add_command(r, "list_persisted_sessions", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) { return session::list_persisted_sessions(s); });
    add_command(r, "get_durable_cli_session_id", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& s, std::string const& id) { return session::resolve_durable_cli_session_id(s, id); });
    add_command(r, "mark_session_seen", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("seenAt")),
                [](AppState& s, std::string const& id, std::string const& at) {
                    return session::mark_session_seen(s, id, at);
                });
    add_command(r, "mark_session_finished", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("finishedAt")),
                [](AppState& s, std::string const& id, std::string const& at) {
                    return session::mark_session_finished(s, id, at);
                });
}

void register_history_commands(CommandRegistry& r) {
    add_command(r, "list_recent_sessions", CommandMode::Async,
                args(state<AppState>("state"), arg<std::int32_t>("limit")),
                [](AppState& s, std::int32_t limit) { return session::list_recent_sessions(s, limit); });
    add_command(
        r, "list_session_history", CommandMode::Async,
        args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::optional<std::int32_t>>("limit")),
        [](AppState& s, std::string const& project, std::optional<std::int32_t> limit) {
            return session::list_session_history(s, project, limit);
        });
    add_command(r, "list_crashed_sessions", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) { return session::list_crashed_sessions(s); });
    add_command(r, "acknowledge_crashed_sessions", CommandMode::Async,
                args(state<AppState>("state"), arg<std::vector<std::string>>("sessionIds")),
                [](AppState& s, std::vector<std::string> const& ids) {
                    return session::acknowledge_crashed_sessions_inner(s, ids);
                });
    add_command(r, "mark_session_closed_if_stale", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("closedAt")),
                [](AppState& s, std::string const& id, std::string const& closed_at) {
                    return session::mark_session_closed_if_stale_inner(s, id, closed_at);
                });
}

}  // namespace

void register_session_listing_commands(CommandRegistry& registry) {
    register_transcript_commands(registry);
    register_attribute_commands(registry);
    register_query_commands(registry);
    register_history_commands(registry);
}

}  // namespace ravel
