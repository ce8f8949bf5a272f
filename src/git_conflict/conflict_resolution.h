// The versions of one conflicted file and its resolution with one side or
// hand-edited content.
//
// A side the merge has none of is git's "but not at stage", and any other
// read of a version that gave no answer is the error naming the run. Every
// path is taken literally. The hand-edited text replaces the file whole, its
// mode kept, so a crash or a full disk leaves the conflicted file as it was,
// and a killed save's temporary is swept at the next one in that folder; the
// save runs under git's own index lock, so the user's git holding it refuses
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_conflict/conflict_proof.h"

namespace ravel::git_conflict {

/// The base, ours, theirs and working-tree versions of a conflicted file.
struct ConflictFileVersions {
    std::string path;
    std::optional<std::string> ours;
    std::optional<std::string> theirs;
    std::optional<std::string> base;
    std::optional<std::string> merged;
    bool binary = false;
    bool truncated = false;
    std::string ours_label;
    std::string theirs_label;
};

/// One version as shown: text (empty when binary) and its flags.
struct DecodedVersion {
    std::string text;
    bool binary = false;
    bool truncated = false;
};

/// Bytes inspected for a NUL, and the display and hand-edit limit.
inline constexpr std::size_t kBinaryProbeBytes = 8000;
inline constexpr std::size_t kMaxConflictBytes = 200000;

OpResult<ConflictFileVersions> conflict_file_versions(Path const& repo, std::string const& file,
                                                      MergeConflictProof const& expected);
OpResult<MergeConflictState> resolve_conflict_file(Path const& repo, std::string const& file,
                                                   std::string const& resolution,
                                                   std::optional<std::string> const& content,
                                                   MergeConflictProof const& expected);

DecodedVersion decode_conflict_file(std::string_view bytes);
/// Index stage stage of file, or nothing when git says it has none.
OpResult<std::optional<DecodedVersion>> git_show_conflict_stage(Path const& repo, int stage, std::string_view file);
/// The stage numbers of "ls-files -u" output, in order.
std::vector<int> conflict_stages(std::string_view ls_files_output);
/// Where hand-edited content of file is written (inside the project, not a link).
OpResult<Path> manual_resolution_target(Path const& repo, std::string_view file);
/// Stages file as resolved.
OpResult<void> stage_resolved(Path const& repo, std::string_view file);

}  // namespace ravel::git_conflict

namespace ravel::json {

template <>
struct RecordSpec<git_conflict::ConflictFileVersions> {
    static constexpr std::string_view name = "ConflictFileVersions";
    static constexpr FieldSpec fields[] = {
        required<&git_conflict::ConflictFileVersions::path>("path"),
        optional<&git_conflict::ConflictFileVersions::ours>("ours"),
        optional<&git_conflict::ConflictFileVersions::theirs>("theirs"),
        optional<&git_conflict::ConflictFileVersions::base>("base"),
        optional<&git_conflict::ConflictFileVersions::merged>("merged"),
        required<&git_conflict::ConflictFileVersions::binary>("binary"),
        required<&git_conflict::ConflictFileVersions::truncated>("truncated"),
        required<&git_conflict::ConflictFileVersions::ours_label>("oursLabel"),
        required<&git_conflict::ConflictFileVersions::theirs_label>("theirsLabel"),
    };
};

}  // namespace ravel::json
