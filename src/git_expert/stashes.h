// Stashes of the advanced Git panel, each identified by the object id of its
// stash commit: listing, saving the local changes, apply, pop and drop.
//
// A drop whose selector a stash pushed in between moved stores again the
// entry git dropped instead (git's report names it).
//
// A pop is recorded ("popStash" in the journal of git writes) before its
// apply, with the stash's id and what the checkout holds once it is applied,
// and notes its apply before its drop. After a crash between the apply and
// the drop, the next start (or the next pop) drops exactly that stash when
// the checkout holds its applied changes, and keeps it otherwise, with the
// checkout as it stands. Its log line says which, and names the user's
// changes to the paths the apply writes as the one rule of the user's hand
// judges them (git/users_hand.h, under the recovery locks; a path the stash
// held staged otherwise than both HEAD and its files is left out, as one tree
// cannot tell its entry apart) and a stash pushed over it since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "git/write_intent.h"
#include "git_expert/expert_frame.h"

namespace ravel::git_expert {

/// One stash.
struct GitStashEntry {
    std::string oid;
    std::string selector;  ///< stash@{N} at listing time
    std::string message;   ///< git's reflog subject
    std::string timestamp;
    std::optional<std::string> base_oid;
    std::optional<std::string> index_oid;
    std::optional<std::string> untracked_oid;
    std::uint32_t file_count = 0;

    bool operator==(GitStashEntry const&) const = default;
};

/// The reply of every stash mutation.
struct GitStashMutationResult {
    std::string message;
    std::optional<GitStashEntry> stash;
    GitStateProof proof;
};

/// The 100 newest stashes, newest first.
Outcome<std::vector<GitStashEntry>> list_stashes_impl(Path const& project);
/// The listed stash with exactly this id.
Outcome<GitStashEntry> find_stash(Path const& project, std::string const& stash_oid);

Outcome<std::vector<GitStashEntry>> list_git_stashes(Path const& project);
Outcome<GitStashMutationResult> create_git_stash(Path const& project, std::string const& message,
                                                 bool include_untracked, GitStateProof const& expected,
                                                 WriteAdmission const& admission);
Outcome<GitStashMutationResult> apply_git_stash(Path const& project, std::string const& stash_oid,
                                                GitStateProof const& expected, WriteAdmission const& admission);
Outcome<GitStashMutationResult> pop_git_stash(Path const& project, std::string const& stash_oid,
                                              GitStateProof const& expected, WriteAdmission const& admission);
/// The recovery of a pop the application stopped between its apply and its
/// drop ("popStash"): drops exactly the recorded stash when the checkout holds
/// what its apply writes, else keeps it.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_stash_pop(git::PendingIntent const& intent);
Outcome<GitStashMutationResult> drop_git_stash(Path const& project, std::string const& stash_oid,
                                               GitStateProof const& expected, WriteAdmission const& admission);

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct RecordSpec<git_expert::GitStashEntry> {
    static constexpr std::string_view name = "GitStashEntry";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitStashEntry::oid>("oid"),
        required<&git_expert::GitStashEntry::selector>("selector"),
        required<&git_expert::GitStashEntry::message>("message"),
        required<&git_expert::GitStashEntry::timestamp>("timestamp"),
        optional<&git_expert::GitStashEntry::base_oid>("baseOid"),
        optional<&git_expert::GitStashEntry::index_oid>("indexOid"),
        optional<&git_expert::GitStashEntry::untracked_oid>("untrackedOid"),
        required<&git_expert::GitStashEntry::file_count>("fileCount"),
    };
};

template <>
struct RecordSpec<git_expert::GitStashMutationResult> {
    static constexpr std::string_view name = "GitStashMutationResult";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitStashMutationResult::message>("message"),
        optional<&git_expert::GitStashMutationResult::stash>("stash"),
        required<&git_expert::GitStashMutationResult::proof>("proof"),
    };
};

}  // namespace ravel::json
