// Changelog entries: one row of `changelog_entries` per recorded agent turn,
// its lenient row reader, and the plain insert, listings, read, delete,
// repeat counter and recent headlines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace ravel {

/// One changelog entry as stored. The first eight fields must be readable;
/// the others fall back to the value noted when a row holds something else.
struct ChangelogEntryRow {
    std::string id;
    std::string session_id;
    std::string timestamp;
    std::string headline;
    std::string description;
    std::string category;
    std::string files_changed;  ///< JSON array text
    std::int32_t turn_index = 0;
    std::string technical_details;  ///< ""
    std::string tools_summary;      ///< ""
    std::int32_t lines_added = 0;   ///< 0
    std::int32_t lines_removed = 0; ///< 0
    std::int32_t tests_added = 0;   ///< 0
    std::string commit_hash;        ///< ""
    std::string branch;             ///< ""
    std::string snapshot_tree;      ///< ""
    std::string file_stats = "[]";  ///< JSON array text; "[]"
    std::string base_tree;          ///< ""
    std::int32_t repeat_count = 1;  ///< 1

    bool operator==(ChangelogEntryRow const&) const = default;
};

/// An entry of the per-project list with the name of its session.
struct ProjectChangelogEntryRow {
    ChangelogEntryRow entry;
    std::string session_name;

    bool operator==(ProjectChangelogEntryRow const&) const = default;
};

/// The latest headlines of a session and its total number of entries.
struct RecentChangelogHeadlines {
    std::vector<std::string> headlines;
    std::int32_t total = 0;
};

/// The values of a plain insert; the other columns take their defaults.
struct NewChangelogEntry {
    std::string id;
    std::string session_id;
    std::string timestamp;
    std::string headline;
    std::string description;
    std::string category;
    std::string files_changed;
    std::int32_t turn_index = 0;
    std::string technical_details;
    std::string tools_summary;
};

/// The nineteen columns every entry query selects, in the order of
/// ChangelogEntryRow's fields.
inline constexpr std::string_view kChangelogColumns =
    "id, session_id, timestamp, headline, description, category, files_changed, turn_index, technical_details, "
    "tools_summary, lines_added, lines_removed, tests_added, commit_hash, branch, snapshot_tree, file_stats, "
    "base_tree, repeat_count";

/// The column list with every column prefixed (e.g. "ce.") for joins.
std::string changelog_columns(std::string_view prefix);

/// Reads the nineteen entry columns starting at first_column.
sqlite::Result<ChangelogEntryRow> changelog_row_from_sql(sqlite::Statement const& stmt, int first_column = 0);

Result<void> insert_changelog_entry(Database& db, NewChangelogEntry const& entry);
/// A session's entries, highest turn index first (then latest timestamp).
Result<std::vector<ChangelogEntryRow>> list_changelog_entries(Database& db, std::string_view session_id);
/// The entries of every session of the project path (matched exactly), newest
/// timestamp first.
Result<std::vector<ProjectChangelogEntryRow>> list_changelog_entries_by_project(Database& db,
                                                                               std::string_view project_path);
/// The entry with this id in this session.
Result<ChangelogEntryRow> get_changelog_entry(Database& db, std::string_view entry_id, std::string_view session_id);
/// Deletes the entry (and its capture); a missing id is no error.
Result<void> delete_changelog_entry(Database& db, std::string_view entry_id);
/// Counts one more repeat of the entry, moves its timestamp, and returns it.
Result<ChangelogEntryRow> bump_changelog_repeat(Database& db, std::string_view entry_id, std::string_view session_id,
                                                std::string_view timestamp);
/// Up to limit latest headlines (none for a negative limit) and the count of
/// all the session's entries (0 when it cannot be read).
Result<RecentChangelogHeadlines> recent_changelog_headlines(Database& db, std::string_view session_id,
                                                            std::int32_t limit);

}  // namespace ravel
