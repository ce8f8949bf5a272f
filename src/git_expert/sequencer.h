// A rebase, cherry-pick or revert in progress: its state, the proof that binds
// a step action to exactly the state the user reviewed (with a fingerprint of
// git's in-progress files), the classification of a failed step, and the skip
// and abort actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_expert/expert_frame.h"

namespace ravel::git_changes {
class Sha256;
}

namespace ravel::git_expert {

/// The history operation git has in progress.
enum class GitSequencerKind { CherryPick, Revert, Rebase };

/// "cherry-pick", "revert", "rebase".
std::string_view git_label(GitSequencerKind kind);
/// "CherryPick", "Revert", "Rebase".
std::string_view debug_name(GitSequencerKind kind);

/// What a step action takes back to prove the in-progress state is unchanged.
struct GitSequencerProof {
    GitSequencerKind kind = GitSequencerKind::Rebase;
    GitStateProof state;
    std::optional<std::string> branch;
    std::optional<std::string> original_head_sha;
    std::optional<std::string> target_oid;
    std::string metadata_sha256;

    bool operator==(GitSequencerProof const&) const = default;
};

/// The in-progress state as the panel shows it.
struct GitSequencerState {
    bool in_progress = false;
    std::optional<GitSequencerKind> kind;
    std::vector<std::string> conflicted_files;
    std::uint32_t remaining_steps = 0;
    std::optional<GitSequencerProof> proof;
};

/// The absolute path of a git-path name ("rebase-merge", ".").
Outcome<Path> resolve_git_path(Path const& project, std::string const& name);
/// Whether the git path exists (links followed).
Outcome<bool> metadata_exists(Path const& project, std::string const& name);
/// The trimmed text of a git-path file; none when unreadable or blank.
Outcome<std::optional<std::string>> read_git_metadata(Path const& project, std::string const& name);
/// Feeds path (relative to root, the Git directory) and, recursively, its
/// content to digest. Refused: a path holding a NUL, one outside root, and a
/// walk deeper than 8 levels; links are hashed as their target, never followed.
Outcome<void> hash_path_entry(Path const& root, Path const& path, git_changes::Sha256& digest);
/// The fingerprint of every in-progress file of git, 64 hexadecimal digits.
Outcome<std::string> metadata_fingerprint(Path const& project);
/// Paths with unmerged index entries.
Outcome<std::vector<std::string>> conflict_files(Path const& project);
/// The error of a failed step of the requested operation (its kind unknown,
/// and the read named, where the conflicts or the state git left could not
/// be read).
GitOpError sequence_failure(Path const& project, GitSequencerKind requested, std::string_view action, std::string raw);

/// The in-progress state of the repository.
Outcome<GitSequencerState> sequencer_state_impl(Path const& project);
/// The fresh state when its proof equals expected, else the stale error.
Outcome<GitSequencerState> verify_sequencer(Path const& project, GitSequencerProof const& expected);

/// Continues the reviewed operation once no path is left unmerged.
Outcome<git::GitOpResult> continue_git_sequence(Path const& project, GitSequencerProof const& expected,
                                                WriteAdmission const& admission);
/// Skips the reviewed rebase step.
Outcome<git::GitOpResult> skip_git_sequence(Path const& project, GitSequencerProof const& expected,
                                            WriteAdmission const& admission);
/// Aborts the reviewed operation.
Outcome<git::GitOpResult> abort_git_sequence(Path const& project, GitSequencerProof const& expected,
                                             WriteAdmission const& admission);

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct EnumSpec<git_expert::GitSequencerKind> {
    static constexpr std::string_view name = "GitSequencerKind";
    static constexpr std::string_view names[] = {"cherryPick", "revert", "rebase"};
};

template <>
struct RecordSpec<git_expert::GitSequencerProof> {
    static constexpr std::string_view name = "GitSequencerProof";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitSequencerProof::kind>("kind"),
        required<&git_expert::GitSequencerProof::state>("state"),
        optional<&git_expert::GitSequencerProof::branch>("branch"),
        optional<&git_expert::GitSequencerProof::original_head_sha>("originalHeadSha"),
        optional<&git_expert::GitSequencerProof::target_oid>("targetOid"),
        required<&git_expert::GitSequencerProof::metadata_sha256>("metadataSha256"),
    };
};

template <>
struct RecordSpec<git_expert::GitSequencerState> {
    static constexpr std::string_view name = "GitSequencerState";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitSequencerState::in_progress>("inProgress"),
        optional<&git_expert::GitSequencerState::kind>("kind"),
        required<&git_expert::GitSequencerState::conflicted_files>("conflictedFiles"),
        required<&git_expert::GitSequencerState::remaining_steps>("remainingSteps"),
        optional<&git_expert::GitSequencerState::proof>("proof"),
    };
};

}  // namespace ravel::json
