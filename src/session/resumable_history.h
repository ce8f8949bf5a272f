// The Resume list: stored sessions that can be reopened on their agent CLI's
// conversation, each with its stored settings and latest changelog
// headlines. Its entry is also the entry of the crash list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "storage/changelog_entries.h"
#include "storage/session_store.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// One entry of the Resume list (and of the crash list); written with its 22
/// snake_case keys, each always present.
struct SessionHistoryEntry {
    std::string session_id;
    std::string name;
    std::string project_path;
    std::optional<std::string> model;
    std::string closed_at;
    std::string cli_session_id;  ///< the agent CLI's conversation id (the resume token)
    std::int32_t icon_index = 0;
    std::vector<std::string> recent_headlines;  ///< newest turn first, at most 5
    std::int32_t changelog_entry_count = 0;
    bool has_stored_messages = false;
    std::string agent_id;
    std::optional<std::string> goal_summary;
    bool goal_pinned = false;
    bool is_pinned = false;
    bool auto_continue = false;
    std::optional<std::string> last_finished_at;
    std::optional<std::string> last_seen_at;
    std::string isolation;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_tree_sha;
    std::optional<std::string> team_role;

    bool operator==(SessionHistoryEntry const&) const = default;
};

/// How many headlines an entry carries.
inline constexpr std::int32_t kHistoryHeadlineCount = 5;

/// The entry of a stored row with the given close time and resume token.
SessionHistoryEntry history_entry_from_row(PersistedSession const& row, std::string closed_at,
                                           std::string cli_session_id, RecentChangelogHeadlines summary);
/// The session's latest headlines and entry count; none and 0 when they
/// cannot be read.
RecentChangelogHeadlines changelog_summary_or_empty(AppState& state, std::string const& session_id);

/// The limit clamped to 1..100.
std::int32_t clamp_history_limit(std::int32_t limit);

/// Resumable generic sessions of every project, most recently closed first.
std::expected<std::vector<SessionHistoryEntry>, std::string> list_recent_sessions(AppState& state, std::int32_t limit);
/// The same for one project path (matched exactly); 20 entries at most when
/// no limit is given.
std::expected<std::vector<SessionHistoryEntry>, std::string> list_session_history(AppState& state,
                                                                                  std::string const& project_path,
                                                                                  std::optional<std::int32_t> limit);

}  // namespace ravel::session

namespace ravel::json {

template <>
struct RecordSpec<session::SessionHistoryEntry> {
    using E = session::SessionHistoryEntry;
    static constexpr std::string_view name = "SessionHistoryEntry";
    static constexpr FieldSpec fields[] = {
        required<&E::session_id>("session_id"),
        required<&E::name>("name"),
        required<&E::project_path>("project_path"),
        required<&E::model>("model"),
        required<&E::closed_at>("closed_at"),
        required<&E::cli_session_id>("cli_session_id"),
        required<&E::icon_index>("icon_index"),
        required<&E::recent_headlines>("recent_headlines"),
        required<&E::changelog_entry_count>("changelog_entry_count"),
        required<&E::has_stored_messages>("has_stored_messages"),
        required<&E::agent_id>("agent_id"),
        required<&E::goal_summary>("goal_summary"),
        required<&E::goal_pinned>("goal_pinned"),
        required<&E::is_pinned>("is_pinned"),
        required<&E::auto_continue>("auto_continue"),
        required<&E::last_finished_at>("last_finished_at"),
        required<&E::last_seen_at>("last_seen_at"),
        required<&E::isolation>("isolation"),
        required<&E::worktree_path>("worktree_path"),
        required<&E::branch>("branch"),
        required<&E::base_tree_sha>("base_tree_sha"),
        required<&E::team_role>("team_role"),
    };
};

}  // namespace ravel::json
