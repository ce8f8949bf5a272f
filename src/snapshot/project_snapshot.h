// The project snapshot: a compact, bounded JSON picture of one project for
// use as model context: recent changes with line counts, a shallow listing,
// package dependencies, page and route files, the preview console's recent
// errors and warnings, and the first lines of up to ten key files.
//
// The changes are the paths changed since HEAD~1 (`git diff --name-status`
// and `--numstat`), run through the git runner, so the project's
// configuration starts nothing; the listing is `find` three folders deep
// (node_modules, .git, dist, .next and target left out), its first 50 lines.
// Each git or find run has 20 s and the route walk 10 s; a git that gave no
// answer contributes nothing of what it printed, never half a listing.
// package.json and the key files are read whole only up to 1 MiB; a larger
// one is left out as an unreadable one is.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/output_text.h"
#include "json/record.h"

namespace ravel {

class PreviewState;
struct ConsoleLogEntry;

namespace snapshot {

/// One changed path of the diff against HEAD~1.
struct FileChange {
    std::string path;
    std::string status;  ///< "added", "deleted" or "modified"
    std::int32_t insertions = 0;
    std::int32_t deletions = 0;
};

/// The first lines of one key file.
struct FileContent {
    std::string path;  ///< relative to the project, as selected
    std::string content;
};

/// The whole snapshot; written as JSON with camelCase keys in this order.
struct ProjectSnapshot {
    std::vector<FileChange> files_changed;
    std::vector<std::string> new_files;
    std::vector<std::string> deleted_files;
    std::string file_tree;
    std::vector<std::string> package_json_deps;
    std::vector<std::string> route_list;
    std::vector<Json> check_results;  ///< always empty
    std::vector<Json> console_errors;
    std::vector<Json> console_warnings;
    std::optional<std::vector<FileContent>> file_contents;  ///< null when no key file could be read
};

/// Path -> (insertions, deletions) from `git diff --numstat -z`.
using NumstatTable = std::unordered_map<std::string, std::pair<std::int32_t, std::int32_t>>;

/// The three lists taken from `git diff --name-status -z`.
struct NameStatusLists {
    std::vector<FileChange> changes;
    std::vector<std::string> new_files;
    std::vector<std::string> deleted_files;
};

/// The eight route file names, in search order.
std::span<std::string_view const> route_file_names();

/// Lines as the snapshot splits text: at line feeds, a carriage return before
/// a line feed dropped, a final line without a line feed kept; "" has none.
using git::split_lines;

/// The records of a "--numstat -z" listing (a stat summary after them is
/// ignored); counts that do not parse as i32 count 0, later keys win. A
/// rename or copy is keyed "old\tnew", as parse_name_status names it.
NumstatTable parse_numstat(std::string_view bytes);

/// The records of a "--name-status -z" listing; "A" and "D" are added and
/// deleted, anything else modified (a rename or copy with the path
/// "old\tnew"); counts come from the numstat table. Paths are never quoted
/// or trimmed, and decoded (invalid UTF-8 as U+FFFD) for the record.
NameStatusLists parse_name_status(std::string_view bytes, NumstatTable const& numstat);

/// Searches dir for files named like one of names, appending their paths
/// relative to root in listing order. Skips ".git", "dist", ".next", "target"
/// and "node_modules"; follows a directory link only when it stays inside
/// root; visits each directory once; stops at the deadline.
void find_routes(std::filesystem::path const& dir, std::span<std::string_view const> names,
                 std::vector<std::string>& routes, std::filesystem::path const& root,
                 std::chrono::steady_clock::time_point deadline);

/// At most max distinct paths: the changed paths, the routes, then listing
/// lines that look like entry points ("layout", "page", "route", "index",
/// "app" or "main", ending in .tsx, .ts, .jsx or .js).
std::vector<std::string> select_key_files(std::span<std::string const> changed, std::span<std::string const> routes,
                                          std::string_view file_tree, std::size_t max);

/// The dependency names of the project's package.json: "dependencies" in
/// document order, then "(dev) {name}" for "devDependencies".
std::vector<std::string> package_json_deps(std::filesystem::path const& project);

/// The console entry object {level, ts, msg, url}; a msg longer than 200
/// bytes is cut to a character boundary at or before 200 bytes plus "...".
Json console_entry_json(ConsoleLogEntry const& entry);

/// The newest 20 entries of level "error" and 10 of level "warn", newest first.
std::pair<std::vector<Json>, std::vector<Json>> select_console(std::span<ConsoleLogEntry const> entries);

/// The first 100 lines of a key file, or nothing when it cannot be read as
/// UTF-8 text, is no regular file, or resolves outside the project. Secrets
/// in it are masked.
std::optional<std::string> read_key_file(std::filesystem::path const& project, std::string_view relative);

/// Time limits of one snapshot.
struct SnapshotLimits {
    std::chrono::milliseconds child = std::chrono::seconds(20);       ///< each git or find run
    std::chrono::milliseconds route_walk = std::chrono::seconds(10);  ///< the whole route search
};

/// Gathers the snapshot of project. preview may be null (no console lists).
/// Every source but git fails soft: it contributes an empty value. A
/// folder of no repository, one with no working tree (a bare repository, a
/// repository's own folder) and a project with one commit list no changes.
/// A git that gave no answer in a folder that stands is no listing of
/// changes: the error "Couldn't read the project's changes: " and why,
/// never an empty list.
std::expected<ProjectSnapshot, std::string> gather_project_snapshot(std::filesystem::path const& project,
                                                                   PreviewState* preview,
                                                                   SnapshotLimits const& limits = {});

/// The compact JSON text of the snapshot; logs a warning when its estimated
/// token count (bytes / 4) exceeds 8000.
std::string snapshot_json_text(ProjectSnapshot const& snapshot);

}  // namespace snapshot

namespace json {
template <>
struct RecordSpec<snapshot::FileChange> {
    static constexpr std::string_view name = "FileChange";
    static constexpr FieldSpec fields[] = {
        required<&snapshot::FileChange::path>("path"),
        required<&snapshot::FileChange::status>("status"),
        required<&snapshot::FileChange::insertions>("insertions"),
        required<&snapshot::FileChange::deletions>("deletions"),
    };
};
template <>
struct RecordSpec<snapshot::FileContent> {
    static constexpr std::string_view name = "FileContent";
    static constexpr FieldSpec fields[] = {
        required<&snapshot::FileContent::path>("path"),
        required<&snapshot::FileContent::content>("content"),
    };
};
template <>
struct RecordSpec<snapshot::ProjectSnapshot> {
    static constexpr std::string_view name = "ProjectSnapshot";
    static constexpr FieldSpec fields[] = {
        required<&snapshot::ProjectSnapshot::files_changed>("filesChanged"),
        required<&snapshot::ProjectSnapshot::new_files>("newFiles"),
        required<&snapshot::ProjectSnapshot::deleted_files>("deletedFiles"),
        required<&snapshot::ProjectSnapshot::file_tree>("fileTree"),
        required<&snapshot::ProjectSnapshot::package_json_deps>("packageJsonDeps"),
        required<&snapshot::ProjectSnapshot::route_list>("routeList"),
        required<&snapshot::ProjectSnapshot::check_results>("checkResults"),
        required<&snapshot::ProjectSnapshot::console_errors>("consoleErrors"),
        required<&snapshot::ProjectSnapshot::console_warnings>("consoleWarnings"),
        required<&snapshot::ProjectSnapshot::file_contents>("fileContents"),
    };
};
}  // namespace json

}  // namespace ravel
