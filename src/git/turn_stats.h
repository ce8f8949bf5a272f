// What an agent turn did to a checkout, computed only between two immutable
// trees: the base tree and a fresh private-index snapshot of the working files.
// Its listings are read with -z (output_text.h). Its unified diff is never
// held: the runner hands git's output to a sink as it is read
// (read_git_to_sink), and diff_digest.h keeps only its length as text, the
// excerpt's first bytes and the count of added test lines; a diff git could not
// finish leaves the statistics unverified, their evidence naming the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/git_read.h"
#include "json/record.h"

namespace ravel::git {

/// One changed file of a turn.
struct TurnFileStat {
    std::string path;
    std::string status;  ///< one character: M, A, D, R, C, T, ...
    std::int32_t added = 0;
    std::int32_t removed = 0;
};

/// The statistics handed to the changelog.
struct TurnGitStats {
    std::string commit_hash;
    std::string branch;
    std::string commit_subject;
    std::vector<std::string> commit_files;
    std::vector<std::string> changed_files;
    std::string implementation_evidence;
    std::vector<std::pair<std::string, std::string>> name_status;  ///< (status, path)
    std::string snapshot_tree;
    std::vector<TurnFileStat> file_stats;
    std::string base_tree;
    std::int32_t lines_added = 0;
    std::int32_t lines_removed = 0;
    std::uint32_t tests_added = 0;
    bool snapshot_matches_head = false;
    bool verified = false;
};

inline constexpr std::string_view kSnapshotUnavailableEvidence =
    "Immutable Git snapshot unavailable; implementation changes are unverified.";
inline constexpr std::string_view kBaseUnavailableEvidence =
    "Immutable Git base unavailable; implementation changes are unverified.";

/// Begins the evidence of a turn a git run could not measure; the run that
/// gave no answer follows in brackets.
inline constexpr std::string_view kUnansweredEvidence =
    "Git gave no answer while the turn was measured; implementation changes are unverified";

/// The statistics of the checkout against base_tree (else HEAD's tree, else
/// the empty tree). Never fails: failures show in the record. A run that
/// gave no answer leaves the record unverified, its evidence naming the run,
/// with only what was read before it.
TurnGitStats turn_git_stats_with_snapshot(std::filesystem::path const& checkout,
                                          std::optional<std::string> const& base_tree);

/// Whether revision names a tree in the repository; no answer where git
/// gave none.
GitRead<bool> tree_exists(std::filesystem::path const& checkout, std::string_view revision);

/// Whether an added diff line declares a test.
bool counts_as_test_line(std::string_view line);
/// The evidence text: changed-file list, then the diff within the budget.
std::string build_implementation_evidence(std::vector<std::string> const& changed_files, std::string_view diff);
/// The same from the diff's first bytes (at least one more than the budget
/// when the diff is longer) and its whole length.
std::string build_implementation_evidence(std::vector<std::string> const& changed_files, std::string_view diff_head,
                                          std::size_t diff_bytes);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct RecordSpec<git::TurnFileStat> {
    static constexpr std::string_view name = "TurnFileStat";
    static constexpr FieldSpec fields[] = {
        required<&git::TurnFileStat::path>("path"),
        required<&git::TurnFileStat::status>("status"),
        required<&git::TurnFileStat::added>("added"),
        required<&git::TurnFileStat::removed>("removed"),
    };
};
}  // namespace ravel::json
