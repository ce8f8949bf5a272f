/*
 * Converts stored changelog rows into the entries the front end receives. changelog_entry_from_row
 * is the shared path: it copies the columns, parses the JSON lists and finally replaces the
 * wording of one known historical entry. The per-project form wraps that result with a session
 * name, both when converting and when writing JSON.
 */
#include "changelog/entries.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "changelog/limits.h"
#include "changelog/text_rules.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::changelog {

namespace {

// Text that does not parse, or does not read as a list of T, gives an empty list, so one bad
// column does not cost the whole entry.
template <class T>
std::vector<T> json_list(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return {};
    auto list = json::Reader<std::vector<T>>::read(*parsed);
    return list ? std::move(*list) : std::vector<T>{};
}

// An earlier release stored, for one commit, a generated headline that the
// evidence never showed; such entries are shown with wording rebuilt from
// their stored metadata.
bool is_ungrounded_historical_summary(ChangelogEntry const& e) {
    // Both the commit prefix and the exact word sequence must match, so another entry of the same
    // commit with a different headline is left alone.
    static std::vector<std::string> const kWords = {"remove", "token", "cost",    "display", "from",
                                                    "claude", "cli",   "control", "protocol"};
    return e.commit_hash.size() >= 8 && e.commit_hash.starts_with("1e40cb95") && goal_tokens(e.headline) == kWords;
}

// Rebuilds the text from files and line counts alone: no files gives "Session progress update",
// one or two are named, and three give "Update 3 files". Only the converted entry changes, so
// converting the same row again repeats the repair and the warning.
void recover_historical_summary(ChangelogEntry& e) {
    spdlog::warn("[commands::changelog] Recovered ungrounded historical Activity summary for changelog entry {}: {}",
                 e.id, debug_quote(e.headline));
    auto const& files = e.files_changed;
    std::size_t const n = files.size();
    std::string headline = n == 0   ? std::string("Session progress update")
                           : n == 1 ? fmt::format("Update {}", files[0])
                           : n == 2 ? fmt::format("Update {} and {}", files[0], files[1])
                                    : fmt::format("Update {} files", n);
    e.headline = limits::bounded_text(headline, 160);
    e.description = fmt::format(
        "Recovered verified change metadata for {} file(s); unsupported historical generated wording was removed.", n);
    e.category = n > 0 ? "git" : "plan";
    std::vector<std::string> bullets;
    for (auto const& f : files) bullets.push_back("\u2022 " + f);
    e.technical_details = join(bullets, "\n");
    e.tools_summary = fmt::format("{} verified file(s), +{} / -{} lines (historical summary recovered)", n,
                                  e.lines_added, e.lines_removed);
}

}  // namespace

ChangelogEntry changelog_entry_from_row(ChangelogEntryRow const& row) {
    ChangelogEntry e;
    e.id = row.id;
    e.session_id = row.session_id;
    e.timestamp = row.timestamp;
    e.headline = row.headline;
    e.description = row.description;
    e.category = row.category;
    e.files_changed = json_list<std::string>(row.files_changed);
    e.turn_index = row.turn_index;
    e.technical_details = row.technical_details;
    e.tools_summary = row.tools_summary;
    e.lines_added = row.lines_added;
    e.lines_removed = row.lines_removed;
    e.tests_added = row.tests_added;
    e.commit_hash = row.commit_hash;
    e.branch = row.branch;
    e.file_stats = json_list<git::TurnFileStat>(row.file_stats);
    e.repeat_count = row.repeat_count < 2 ? 1 : row.repeat_count;
    // Must come after the copying above, since the check reads the headline and commit hash, and
    // the repair reads the file list and line counts.
    if (is_ungrounded_historical_summary(e)) recover_historical_summary(e);
    return e;
}

ProjectChangelogEntry project_changelog_entry_from_row(ProjectChangelogEntryRow const& row) {
    return {changelog_entry_from_row(row.entry), row.session_name};
}

}  // namespace ravel::changelog

namespace ravel::json {
// Building on the entry's own writer means a field added to ChangelogEntry's record shows up here
// as well.
Json Writer<changelog::ProjectChangelogEntry>::write(changelog::ProjectChangelogEntry const& value) {
    Json out = Writer<changelog::ChangelogEntry>::write(value.entry);
    out["sessionName"] = value.session_name;
    return out;
}
}  // namespace ravel::json
