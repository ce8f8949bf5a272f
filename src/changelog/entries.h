// The changelog entry as the front end receives it, the one conversion from a
// stored row (which also rebuilds the wording of one known kind of ungrounded
// historical entry), and the per-project form with the session's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "git/turn_stats.h"
#include "json/record.h"
#include "storage/changelog_entries.h"

namespace ravel::changelog {

/// One changelog entry.
struct ChangelogEntry {
    std::string id;
    std::string session_id;
    std::string timestamp;
    std::string headline;
    std::string description;
    std::string category;
    std::vector<std::string> files_changed;
    std::int32_t turn_index = 0;
    std::string technical_details;
    std::string tools_summary;
    std::int32_t lines_added = 0;
    std::int32_t lines_removed = 0;
    std::int32_t tests_added = 0;
    std::string commit_hash;
    std::string branch;
    std::vector<git::TurnFileStat> file_stats;
    std::int32_t repeat_count = 1;
};

/// An entry of the per-project list with the name of its session.
struct ProjectChangelogEntry {
    ChangelogEntry entry;
    std::string session_name;
};

/// The entry of a stored row: unreadable lists read as empty, a repeat count
/// below 2 as 1, and the historical repair applied.
ChangelogEntry changelog_entry_from_row(ChangelogEntryRow const& row);
ProjectChangelogEntry project_changelog_entry_from_row(ProjectChangelogEntryRow const& row);

}  // namespace ravel::changelog

namespace ravel::json {
template <>
struct RecordSpec<changelog::ChangelogEntry> {
    using E = changelog::ChangelogEntry;
    static constexpr std::string_view name = "ChangelogEntry";
    static constexpr FieldSpec fields[] = {
        required<&E::id>("id"),
        required<&E::session_id>("sessionId"),
        required<&E::timestamp>("timestamp"),
        required<&E::headline>("headline"),
        required<&E::description>("description"),
        required<&E::category>("category"),
        required<&E::files_changed>("filesChanged"),
        required<&E::turn_index>("turnIndex"),
        required<&E::technical_details>("technicalDetails"),
        required<&E::tools_summary>("toolsSummary"),
        required<&E::lines_added>("linesAdded"),
        required<&E::lines_removed>("linesRemoved"),
        required<&E::tests_added>("testsAdded"),
        required<&E::commit_hash>("commitHash"),
        required<&E::branch>("branch"),
        required<&E::file_stats>("fileStats"),
        required<&E::repeat_count>("repeatCount"),
    };
};
/// The entry's seventeen keys, then "sessionName".
template <>
struct Writer<changelog::ProjectChangelogEntry> {
    static Json write(changelog::ProjectChangelogEntry const& value);
};
}  // namespace ravel::json
