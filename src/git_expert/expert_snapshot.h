// The panel's one consistent picture of a repository: HEAD, the state proof,
// every branch, remote-tracking branch and tag with the commit it resolves
// to, and the stash list, read between two change scans that must agree.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "git_expert/stashes.h"

namespace ravel::git_expert {

/// One reference of the snapshot.
struct ExpertRefEntry {
    ExpertRefKind kind = ExpertRefKind::LocalBranch;
    std::string name;        ///< without "refs/heads/", "refs/remotes/" or "refs/tags/"
    std::string full_ref;
    std::string ref_oid;     ///< the object the reference points at
    std::string target_oid;  ///< the commit it resolves to, else ref_oid

    bool operator==(ExpertRefEntry const&) const = default;
};

/// The answer of get_git_expert_snapshot.
struct GitExpertSnapshot {
    std::int64_t captured_at = 0;  ///< milliseconds since the Unix epoch
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    GitStateProof proof;
    std::vector<ExpertRefEntry> refs;
    std::vector<GitStashEntry> stashes;
};

/// Called after the references and stashes of an attempt were read, before
/// the closing scan (attempt counts from 1).
using SnapshotProbe = std::function<void(int attempt)>;

/// The references of for-each-ref lines of "refname NUL objectname NUL
/// peeled NUL objecttype", classified and without remote HEAD pointers;
/// target_oid is left empty where neither the peeled id nor the type says it.
std::vector<ExpertRefEntry> parse_expert_refs(std::string_view output);

/// Up to three attempts of scan, references, stashes, scan; the first whose
/// scans agree is the answer.
Outcome<GitExpertSnapshot> get_git_expert_snapshot(Path const& project, SnapshotProbe const& probe = {});

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct RecordSpec<git_expert::ExpertRefEntry> {
    static constexpr std::string_view name = "ExpertRefEntry";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::ExpertRefEntry::kind>("kind"),
        required<&git_expert::ExpertRefEntry::name>("name"),
        required<&git_expert::ExpertRefEntry::full_ref>("fullRef"),
        required<&git_expert::ExpertRefEntry::ref_oid>("refOid"),
        required<&git_expert::ExpertRefEntry::target_oid>("targetOid"),
    };
};

template <>
struct RecordSpec<git_expert::GitExpertSnapshot> {
    static constexpr std::string_view name = "GitExpertSnapshot";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitExpertSnapshot::captured_at>("capturedAt"),
        optional<&git_expert::GitExpertSnapshot::branch>("branch"),
        optional<&git_expert::GitExpertSnapshot::head_sha>("headSha"),
        required<&git_expert::GitExpertSnapshot::proof>("proof"),
        required<&git_expert::GitExpertSnapshot::refs>("refs"),
        required<&git_expert::GitExpertSnapshot::stashes>("stashes"),
    };
};

}  // namespace ravel::json
