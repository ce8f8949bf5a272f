// The frame every command of the advanced Git panel shares: its one error
// form, the records of reviewed references, commits and changed files, the
// re-verification of a reviewed state proof, the rules for reference names and
// messages, commit resolution, and the mutation lock with its
// supervised-integration admission.
//
// The panel's commands are answered inline on the dispatcher lane. Its
// records are written with every key in a fixed order and read back only as
// JSON objects.
//
// Every read of git goes through git/git_read.h: a view answers git's truth
// or the panel's error naming the run that gave none (a stash's fileCount, a
// remote's fetchUrl, a tag's or reference's target, whether a remote's HEAD
// protects a branch, the in-progress state's files and steps are never 0, "",
// false or empty for a run that failed). Each absence git states is named by
// its exit and words: no common history (`merge-base` 1), a name
// `check-ref-format` refuses (1), a revision that names no commit ("Needed a
// single revision"), a commit gone ("bad object"), a key not set (`config
// --get-all` 1, `--unset-all` 5), a remote gone ("No such remote"), no
// upstream, a stash that does not descend or merge cleanly, no repository for
// the in-progress files. A write decides only from runs that answered: the
// protection of a rebase or force push, the pause it aborts, the pop's
// record, the drop's selector, the recovery of an addition; a remote's
// refusal keeps its classified network error (network.h), a run with no
// answer names itself.
//
// The files of a preview and the conflicted files of a failed run come from
// git's NUL-separated listings (`-z`): each name as it stands, never quoted
// or trimmed, decoded for display.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git_changes/changes_snapshot.h"
#include "json/record.h"

namespace ravel::git {
struct GitRun;
}

namespace ravel::git_expert {

using Path = std::filesystem::path;
using git::GitErrorKind;
using git::GitOpError;
using git_changes::GitChangeFile;
using git_changes::GitChangesSnapshot;
using git_changes::GitStateProof;

/// The outcome of a panel operation: its value or exactly one GitOpError.
template <class T>
using Outcome = std::expected<T, GitOpError>;

/// What a reviewed reference is.
enum class ExpertRefKind { LocalBranch, RemoteBranch, Tag, Commit };

/// A reference as the user reviewed it: its kind, short name and the commit
/// it resolved to then.
struct ExpertRefTarget {
    ExpertRefKind kind = ExpertRefKind::Commit;
    std::string name;
    std::string oid;

    bool operator==(ExpertRefTarget const&) const = default;
};

/// One commit as the panel shows it.
struct ExpertCommitSummary {
    std::string oid;
    std::string short_oid;  ///< the first 10 characters of oid
    std::string subject;
    std::string author;
    std::string timestamp;  ///< committer date, strict ISO 8601
    std::vector<std::string> parent_oids;

    bool operator==(ExpertCommitSummary const&) const = default;
};

/// One changed path of a name-status listing.
struct ExpertFileSummary {
    std::string status;                        ///< git's code, with the score of a rename or copy
    std::string path;                          ///< the path after the change
    std::optional<std::string> original_path;  ///< the source of a rename or copy

    bool operator==(ExpertFileSummary const&) const = default;
};

/// A name-status listing cut at 500 entries.
struct NameStatusFiles {
    std::vector<ExpertFileSummary> files;
    bool truncated = false;
};

/// The newest commits of a range, oldest first, and whether more exist.
struct CommitWindow {
    std::vector<ExpertCommitSummary> commits;
    bool truncated = false;
};

/// The format every commit listing of the panel asks git for.
inline constexpr std::string_view kCommitRecordFormat = "--format=%H%x00%P%x00%s%x00%an%x00%cI";

/// The panel's error without files.
GitOpError error(GitErrorKind kind, std::string message, std::string raw = {});
/// "The {subject} changed after it was reviewed. Refresh Git and try again."
GitOpError stale_error(std::string_view subject);

/// The repository's changes snapshot; notARepo outside a work tree.
Outcome<GitChangesSnapshot> snapshot(Path const& project);
/// The fresh snapshot when its proof equals expected, else the stale error.
Outcome<GitChangesSnapshot> verify_state(Path const& project, GitStateProof const& expected);
/// Refuses a working tree with any changed path (dirtyTree, paths as files).
Outcome<void> require_clean(std::vector<GitChangeFile> const& files, std::string_view action);
/// Refuses while a rebase, cherry-pick or revert is in progress.
Outcome<void> ensure_no_sequencer(Path const& project);
/// Accepts a full reference name that git's check-ref-format accepts.
Outcome<void> validate_ref_name(Path const& project, std::string const& name, std::string_view subject);
/// The trimmed message, at most 8192 bytes and without NUL bytes.
Outcome<std::string> validate_message(std::string_view text, std::string_view subject, bool allow_empty);
/// Whether text is 7 to 64 ASCII hexadecimal digits.
bool is_commit_id_text(std::string_view text);
/// The full commit id a reviewed id of 7 to 64 digits names.
Outcome<std::string> resolve_commit_oid(Path const& project, std::string const& text);
/// The commit the target resolves to, which must be its reviewed oid.
Outcome<std::string> resolve_target(Path const& project, ExpertRefTarget const& target);
/// The summary of one commit.
Outcome<ExpertCommitSummary> commit_summary(Path const& project, std::string const& id);

/// The summaries of output in the commit record format, in output order.
std::vector<ExpertCommitSummary> parse_commit_summaries(std::string_view output);
/// The entries of a "git diff --name-status -z" output, at most 500; paths
/// are taken as git wrote them (never quoted or trimmed) and decoded for display.
NameStatusFiles parse_name_status(std::string_view output);
/// The name-status listing of a git command (args is the command and its
/// arguments; "--name-status -z" is added after the command word); a failed
/// run is an unknown error with failure_message.
Outcome<NameStatusFiles> changed_files(Path const& project, std::vector<std::string> args,
                                       std::string_view failure_message);
/// The words of text split at ASCII white space.
std::vector<std::string> split_words(std::string_view text);
/// The commit limit of a listing: 0 means 1, at most 200.
std::uint32_t commit_limit(std::uint32_t max_commits);
/// The commits of range (within the limit of max_commits), or unknown with
/// failure_message and git's standard error.
Outcome<CommitWindow> commit_window(Path const& project, std::string const& range, std::uint32_t max_commits,
                                    std::string_view failure_message);

/// Milliseconds since the Unix epoch of a clock reading: 0 before the epoch,
/// the largest signed value when it does not fit.
std::int64_t millis_since_epoch(std::chrono::system_clock::time_point at);
/// millis_since_epoch of the system clock now.
std::int64_t now_millis();

/// HEAD's id (none on an unborn branch) and the current branch (none when
/// detached), or the error naming the read git gave no answer to.
Outcome<std::optional<std::string>> head_sha(Path const& project);
Outcome<std::optional<std::string>> current_branch(Path const& project);
/// A read of either as a raw text shows it: its debug form, or the error.
std::string read_form(Outcome<std::optional<std::string>> const& read);
/// The merge base of two commits; none where they share no history.
git::GitRead<std::optional<std::string>> merge_base_of(Path const& project, std::string const& a, std::string const& b);
/// Whether a remote's HEAD names a branch of this name (a remote's default
/// branch, which the panel protects).
Outcome<bool> is_remote_default_branch(Path const& project, std::string const& name);
/// The object a full reference names now; none where there is no such
/// reference.
Outcome<std::optional<std::string>> ref_object(Path const& project, std::string const& full_ref);
/// git with args after "-c core.editor=true -c commit.gpgsign=false", and
/// GIT_EDITOR set to "true" so an editor inherited from the environment
/// cannot take precedence: a run that may commit never waits for an editor
/// or a signing key.
git::GitRun run_unattended(Path const& project, std::vector<std::string> const& args);
/// A result whose newSha and branch are read from the repository now; the
/// error of a write made whose outcome could not be read back otherwise.
Outcome<git::GitOpResult> op_result(Path const& project, std::string message);

/// Asked by every mutation before it writes: nothing when the repository at
/// path may be changed, else the refusal text.
using WriteAdmission = std::function<std::expected<void, std::string>(std::string const& path)>;

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct EnumSpec<git_expert::ExpertRefKind> {
    static constexpr std::string_view name = "ExpertRefKind";
    static constexpr std::string_view names[] = {"localBranch", "remoteBranch", "tag", "commit"};
};

template <>
struct RecordSpec<git_expert::ExpertRefTarget> {
    static constexpr std::string_view name = "ExpertRefTarget";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::ExpertRefTarget::kind>("kind"),
        required<&git_expert::ExpertRefTarget::name>("name"),
        required<&git_expert::ExpertRefTarget::oid>("oid"),
    };
};

template <>
struct RecordSpec<git_expert::ExpertCommitSummary> {
    static constexpr std::string_view name = "ExpertCommitSummary";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::ExpertCommitSummary::oid>("oid"),
        required<&git_expert::ExpertCommitSummary::short_oid>("shortOid"),
        required<&git_expert::ExpertCommitSummary::subject>("subject"),
        required<&git_expert::ExpertCommitSummary::author>("author"),
        required<&git_expert::ExpertCommitSummary::timestamp>("timestamp"),
        required<&git_expert::ExpertCommitSummary::parent_oids>("parentOids"),
    };
};

template <>
struct RecordSpec<git_expert::ExpertFileSummary> {
    static constexpr std::string_view name = "ExpertFileSummary";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::ExpertFileSummary::status>("status"),
        required<&git_expert::ExpertFileSummary::path>("path"),
        optional<&git_expert::ExpertFileSummary::original_path>("originalPath"),
    };
};

}  // namespace ravel::json
