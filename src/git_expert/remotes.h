// The remotes of the advanced Git panel: the listing with credentials masked
// in every URL, the configuration proof every remote mutation takes back
// (state proof, local-configuration fingerprint, branch and upstream), and
// adding, changing and removing a remote under that proof.
//
// Adding a remote with a push URL is recorded ("addRemote", the fetch and
// push URLs by their SHA-256 only), so a remote a crash left without its push
// URL is removed at the next start (its configuration section only: no ref,
// upstream or other setting is touched). A push URL is set in one write that
// replaces every value, so it is never missing between the old value and the
// new. The recovery decides by the one rule of the user's hand
// (git/users_hand.h): a remote the user has used since, read from one
// configuration reading that agrees with itself around the reading of its
// refs (fetched: refs under `refs/remotes/<name>/`; made a branch's upstream
// or push remote; given a URL, a push URL or a setting of its section `git
// remote add` does not write), is theirs and stays as they have it, without
// the push URL asked for; one whose recorded push URL stands is whole. A push
// URL git gave no answer for removes nothing, and the record stays. Each end
// is logged with what it did and what of the user's it kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/write_intent.h"
#include "git_expert/expert_frame.h"

namespace ravel::git_expert {

/// One configured remote.
struct GitRemoteEntry {
    std::string name;
    std::string fetch_url;  ///< redacted; empty when git cannot say
    std::string push_url;   ///< redacted; the fetch URL when git cannot say
    std::vector<std::string> fetch_refspecs;
    std::vector<std::string> push_refspecs;

    bool operator==(GitRemoteEntry const&) const = default;
};

/// The repository and its configuration as a remote listing saw them.
struct RemoteConfigProof {
    GitStateProof state;
    std::string config_sha256;  ///< SHA-256 of "git config --local --null --list"
    std::optional<std::string> branch;
    std::optional<std::string> upstream;

    bool operator==(RemoteConfigProof const&) const = default;
};

/// The remotes with the proof they were read under.
struct GitRemoteList {
    std::vector<GitRemoteEntry> remotes;
    RemoteConfigProof proof;
};

/// The reply of every remote mutation.
struct GitRemoteMutationResult {
    std::string message;
    std::optional<GitRemoteEntry> remote;
    RemoteConfigProof proof;
};

/// text with the user information after every "scheme://" replaced by "***".
std::string redact_text(std::string_view text);
/// The trimmed URL, 1 to 4096 bytes, not option-like, without control characters.
Outcome<std::string> validate_remote_url(std::string_view url, std::string_view label);
/// Accepts a remote name git can use in "refs/remotes/{name}/…".
Outcome<void> validate_remote_name(Path const& project, std::string const& name);
/// The configured remotes (at most 100 names, sorted).
Outcome<std::vector<GitRemoteEntry>> list_remotes_impl(Path const& project);
/// Every value of key in the local configuration (none where it is not set).
Outcome<std::vector<std::string>> config_values(Path const& project, std::string const& key);
/// The fingerprint of the repository's local configuration.
Outcome<std::string> local_config_sha(Path const& project);
/// The remotes and their proof from two agreeing readings (three attempts).
Outcome<GitRemoteList> remote_list_consistent(Path const& project);
/// The fresh listing when its proof equals expected, else the stale error.
Outcome<GitRemoteList> verify_remote_proof(Path const& project, RemoteConfigProof const& expected);
/// The configured remote of this (valid) name.
Outcome<GitRemoteEntry> require_existing_remote(Path const& project, std::string const& name);
/// Replaces every value of key with values, in order: none where they are
/// back, else what could not be put back and git's words for it.
std::optional<std::string> restore_config_values(Path const& project, std::string const& key,
                                                  std::vector<std::string> const& values);
/// A mutation's reply from a fresh listing; remote is the entry named name.
Outcome<GitRemoteMutationResult> mutation_remote_result(Path const& project, std::string message,
                                                        std::optional<std::string> const& name);

/// The recovery of an addition that a crash cut short between the remote and
/// its push URL ("addRemote"): the remote, still as recorded and without the
/// push URL, is removed again (its configuration section only) unless the
/// user has used it since (fetched it, made it a branch's upstream, given it
/// a URL, a push URL or a setting of their own), in which case it stays as the
/// user has it. Each end is logged.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_remote_addition(git::PendingIntent const& intent);
Outcome<GitRemoteMutationResult> add_git_remote(Path const& project, std::string const& name,
                                                std::string const& fetch_url, std::optional<std::string> const& push_url,
                                                RemoteConfigProof const& expected, WriteAdmission const& admission);
Outcome<GitRemoteMutationResult> update_git_remote(Path const& project, std::string const& name,
                                                   std::string const& fetch_url,
                                                   std::optional<std::string> const& push_url,
                                                   RemoteConfigProof const& expected, WriteAdmission const& admission);
Outcome<GitRemoteMutationResult> remove_git_remote(Path const& project, std::string const& name,
                                                   RemoteConfigProof const& expected, WriteAdmission const& admission);

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct RecordSpec<git_expert::GitRemoteEntry> {
    static constexpr std::string_view name = "GitRemoteEntry";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitRemoteEntry::name>("name"),
        required<&git_expert::GitRemoteEntry::fetch_url>("fetchUrl"),
        required<&git_expert::GitRemoteEntry::push_url>("pushUrl"),
        required<&git_expert::GitRemoteEntry::fetch_refspecs>("fetchRefspecs"),
        required<&git_expert::GitRemoteEntry::push_refspecs>("pushRefspecs"),
    };
};

template <>
struct RecordSpec<git_expert::RemoteConfigProof> {
    static constexpr std::string_view name = "RemoteConfigProof";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::RemoteConfigProof::state>("state"),
        required<&git_expert::RemoteConfigProof::config_sha256>("configSha256"),
        optional<&git_expert::RemoteConfigProof::branch>("branch"),
        optional<&git_expert::RemoteConfigProof::upstream>("upstream"),
    };
};

template <>
struct RecordSpec<git_expert::GitRemoteList> {
    static constexpr std::string_view name = "GitRemoteList";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitRemoteList::remotes>("remotes"),
        required<&git_expert::GitRemoteList::proof>("proof"),
    };
};

template <>
struct RecordSpec<git_expert::GitRemoteMutationResult> {
    static constexpr std::string_view name = "GitRemoteMutationResult";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitRemoteMutationResult::message>("message"),
        optional<&git_expert::GitRemoteMutationResult::remote>("remote"),
        required<&git_expert::GitRemoteMutationResult::proof>("proof"),
    };
};

}  // namespace ravel::json
