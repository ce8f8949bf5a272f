/*
 * Works out from git's own files whether a rebase, cherry-pick or revert is under way, and
 * continues, skips or aborts it only while that state is what the caller last saw.
 * sequencer_state_impl gathers the live kind, a snapshot, the recorded commits and a hash of the
 * in-progress files into a proof. The caller hands that proof back with an action, which takes the
 * mutation lock, reads the state afresh through verify_sequencer, compares, and only then runs
 * git. Nothing is cached between calls: each path is asked of git and each file read again.
 */
#include "git_expert/sequencer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git_changes/git_answers.h"
#include "git_changes/digest.h"
#include "git_expert/mutation_lock.h"

namespace ravel::git_expert {

namespace {

namespace fs = std::filesystem;

// The paths are hashed in this order, so reordering, adding or removing one can change the
// fingerprint and turn proofs already handed out stale. ORIG_HEAD and MERGE_MSG are hashed
// although live_kind does not take them as a sign of an operation.
constexpr std::array<std::string_view, 7> kInProgressPaths = {
    "CHERRY_PICK_HEAD", "REVERT_HEAD", "ORIG_HEAD", "MERGE_MSG", "sequencer", "rebase-merge", "rebase-apply"};

GitOpError fingerprint_error(std::string raw) {
    return error(GitErrorKind::Unknown, "Couldn't fingerprint Git's in-progress operation state.", std::move(raw));
}

// A file that cannot be opened gives none, while an empty one gives an empty string.
// remaining_steps relies on the difference: an empty file ends its search with 0.
std::optional<std::string> read_file(Path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

Outcome<std::optional<GitSequencerKind>> live_kind(Path const& project) {
    // The rebase folders are asked for first because a rebase stopped at a commit can leave
    // CHERRY_PICK_HEAD as well; asked in the other order, it would pass for a cherry-pick.
    if (TRY(metadata_exists(project, "rebase-merge")) || TRY(metadata_exists(project, "rebase-apply")))
        return GitSequencerKind::Rebase;
    if (TRY(metadata_exists(project, "CHERRY_PICK_HEAD"))) return GitSequencerKind::CherryPick;
    if (TRY(metadata_exists(project, "REVERT_HEAD"))) return GitSequencerKind::Revert;
    return std::nullopt;
}

Outcome<std::optional<std::string>> first_metadata(Path const& project, std::initializer_list<char const*> names) {
    // The order of names is the order of preference. A file that is absent, blank or not UTF-8
    // passes the turn to the next name, but a failed path lookup ends the search as an error.
    for (char const* name : names)
        if (auto text = TRY(read_git_metadata(project, name))) return text;
    return std::nullopt;
}

Outcome<std::uint32_t> remaining_steps(Path const& project) {
    for (char const* name : {"rebase-merge/git-rebase-todo", "rebase-apply/next"}) {
        auto path = TRY(resolve_git_path(project, name));
        auto text = read_file(path);
        if (!text) continue;
        std::uint64_t count = 0;
        for (auto line : git::split_lines(*text)) {
            auto t = trim(line);
            // Blank lines and comments are no steps: a list of "pick a", an empty line, "# note"
            // and "exec make" counts 2.
            if (!t.empty() && !t.starts_with('#')) ++count;
        }
        // A count beyond 32 bits stays at the largest value instead of wrapping round to a small
        // one.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    }
    // A cherry-pick or revert ends here with 0, as neither rebase file exists for it.
    return std::uint32_t{0};
}

}  // namespace

// The words are also run as git subcommands by the continue and abort actions, so they must stay
// git's exact command names and not become display text.
std::string_view git_label(GitSequencerKind kind) {
    switch (kind) {
        case GitSequencerKind::CherryPick: return "cherry-pick";
        case GitSequencerKind::Revert: return "revert";
        case GitSequencerKind::Rebase: return "rebase";
    }
    return "rebase";
}

std::string_view debug_name(GitSequencerKind kind) {
    switch (kind) {
        case GitSequencerKind::CherryPick: return "CherryPick";
        case GitSequencerKind::Revert: return "Revert";
        case GitSequencerKind::Rebase: return "Rebase";
    }
    return "Rebase";
}

namespace {

constexpr std::string_view kInspectFailed = "Couldn't inspect Git's in-progress operation state.";

// The git path of name; none outside a repository (git's "not a git
// repository"), where no operation is in progress.
Outcome<std::optional<Path>> git_path_if_repository(Path const& project, std::string const& name) {
    auto named = TRY(git_changes::answered_in(
        project, git_changes::read_lookup(project, {"rev-parse", "--git-path", name}, {git::kNotARepository}),
        kInspectFailed));
    if (!named) return std::nullopt;
    if (named->empty())
        return std::unexpected(error(GitErrorKind::Unknown, std::string(kInspectFailed), "git named no path for " + name));
    Path out(*named);
    // Git may answer with a relative path, so ".git/MERGE_MSG" becomes project/.git/MERGE_MSG; an
    // absolute answer, as a linked worktree can give, is kept as it is.
    return out.is_absolute() ? out : project / out;
}

}  // namespace

// Here a missing repository is an error, where metadata_exists and read_git_metadata answer false
// or none for it.
Outcome<Path> resolve_git_path(Path const& project, std::string const& name) {
    auto path = TRY(git_path_if_repository(project, name));
    if (!path)
        return std::unexpected(error(GitErrorKind::Unknown, std::string(kInspectFailed), "not a git repository"));
    return std::move(*path);
}

Outcome<bool> metadata_exists(Path const& project, std::string const& name) {
    auto path = TRY(git_path_if_repository(project, name));
    std::error_code ec;
    // The error code keeps exists from throwing; a path whose status cannot be read then counts as
    // absent.
    return path && fs::exists(*path, ec);
}

Outcome<std::optional<std::string>> read_git_metadata(Path const& project, std::string const& name) {
    auto path = TRY(git_path_if_repository(project, name));
    if (!path) return std::nullopt;
    auto text = read_file(*path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // Git ends these files with a newline, which would otherwise become part of an id or branch
    // name in the proof.
    auto trimmed = trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

// How deep the walk of the in-progress metadata goes below one of its paths;
// Git's own folders there are one or two levels deep.
constexpr int kMaxMetadataDepth = 8;

// Feeds one entry: its relative path, then for anything but a directory the length and the
// content. A directory adds its path and then its children. An absent entry adds nothing, so its
// later appearance changes the digest.
Outcome<void> hash_entry(Path const& base, Path const& path, int depth, git_changes::Sha256& digest) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(fingerprint_error(fmt::format("{} holds a NUL byte", debug_quote(path.native()))));
    // The starting path has depth 0, so an entry at depth 8 is still hashed and one at depth 9 is
    // refused.
    if (depth > kMaxMetadataDepth)
        return std::unexpected(fingerprint_error(fmt::format(
            "{} lies more than {} levels deep in the in-progress metadata", path.string(), kMaxMetadataDepth)));
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    // The error code can be set for a merely missing path too, so the file type decides: missing
    // is accepted by the next line, any other failure stops the fingerprint.
    if (ec && status.type() != fs::file_type::not_found) return std::unexpected(fingerprint_error(ec.message()));
    if (!fs::exists(status)) return {};
    // With base /r/.git, the path /r/.git/rebase-merge/onto gives "rebase-merge/onto", while /r/x
    // gives "../x" and is refused by its first component. Hashing the relative form keeps the
    // repository's location out of the digest.
    Path const rel = path.lexically_normal().lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..")
        return std::unexpected(fingerprint_error(fmt::format("{} lies outside the Git directory", path.string())));
    digest.update(utf8_lossy(rel.string()));

    if (fs::is_directory(status)) {
        std::vector<Path> entries;
        fs::directory_iterator it(path, ec);
        if (ec) return std::unexpected(fingerprint_error(ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            entries.push_back(path / it->path().filename());
        }
        // Directory iteration has no defined order; without the sort, unchanged files could hash
        // differently from one reading to the next.
        std::sort(entries.begin(), entries.end());
        for (auto const& entry : entries) TRY_VOID(hash_entry(base, entry, depth + 1, digest));
        return {};
    }
    std::string content;
    if (fs::is_symlink(status)) {
        auto target = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(fingerprint_error(ec.message()));
        content = "symlink:" + target.native();
    } else if (fs::is_regular_file(status)) {
        auto read = read_file(path);
        if (!read) return std::unexpected(fingerprint_error(fmt::format("could not read {}", path.string())));
        content = std::move(*read);
    } else {
        content = "special file";  // a FIFO or a device is never opened
    }
    std::uint64_t size = content.size();
    char le[8];
    // The length goes in as eight bytes, lowest first: 300 becomes 2c 01 and six zeros. It marks
    // where the content ends, so bytes moved between a file's end and the next path do not give
    // the same input.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    digest.update(std::string_view(le, 8));
    digest.update(content);
    return {};
}

}  // namespace

Outcome<void> hash_path_entry(Path const& root, Path const& path, git_changes::Sha256& digest) {
    Path base = root.lexically_normal();
    // The path for "." normalizes from /r/.git/. to /r/.git/, whose last component is empty;
    // parent_path takes the trailing slash off so that relative paths are formed against /r/.git.
    if (!base.has_filename()) base = base.parent_path();
    return hash_entry(base, path, 0, digest);
}

Outcome<std::string> metadata_fingerprint(Path const& project) {
    auto root = TRY(resolve_git_path(project, "."));
    git_changes::Sha256 digest;
    for (auto name : kInProgressPaths) {
        auto path = TRY(resolve_git_path(project, std::string(name)));
        TRY_VOID(hash_path_entry(root, path, digest));
    }
    return digest.hex();
}

Outcome<std::vector<std::string>> conflict_files(Path const& project) {
    // With -z the paths come unquoted and separated by NUL, so a name with a newline or a quote in
    // it stays one entry.
    auto listed = TRY(git_changes::answered(
        git::read_git_output(project, {"diff", "--name-only", "-z", "--diff-filter=U"}), "Couldn't list the conflicted files."));
    std::vector<std::string> files;
    for (auto path : git::split_nul(listed)) files.push_back(utf8_lossy(path));
    return files;
}

// Called after git has failed, so it reads what that run left behind, not the state verified
// before it.
GitOpError sequence_failure(Path const& project, GitSequencerKind requested, std::string_view action, std::string raw) {
    auto files = conflict_files(project);
    // The live kind is read only once the conflicts could be; the none put in its place cannot
    // mislead, as the next test needs files as well.
    auto live = files ? live_kind(project) : Outcome<std::optional<GitSequencerKind>>(std::nullopt);
    auto kind = GitErrorKind::Unknown;
    // Unmerged paths are not required: a rebase that is still in progress with an empty list is
    // classed as MergeConflict too. Unknown remains for an operation that is gone without
    // conflicts and for a failed reading.
    if (files && live && (!files->empty() || *live == requested)) kind = GitErrorKind::MergeConflict;
    // What git left could not be read: the answer says so beside git's text.
    for (auto const* unread : {files ? nullptr : &files.error(), live ? nullptr : &live.error()})
        if (unread) raw += "\n" + unread->raw;
    GitOpError e = error(kind,
                         fmt::format("Git couldn't {} the {} operation. Review the current state before retrying.",
                                     action, git_label(requested)),
                         std::move(raw));
    if (files) e.files = std::move(*files);
    return e;
}

Outcome<GitSequencerState> sequencer_state_impl(Path const& project) {
    auto kind = TRY(live_kind(project));
    // The default state carries no proof, which verify_sequencer treats as stale.
    if (!kind) return GitSequencerState{};
    auto snap = TRY(snapshot(project));

    GitSequencerProof proof;
    proof.kind = *kind;
    proof.state = snap.proof;
    proof.branch = TRY(current_branch(project));
    if (!proof.branch) {
        // Only a branch counts: a rebase of a detached HEAD records
        // "detached HEAD" there, which names none.
        constexpr std::string_view kHeads = "refs/heads/";
        auto head_name = TRY(first_metadata(project, {"rebase-merge/head-name", "rebase-apply/head-name"}));
        // HEAD is detached during a rebase, so the branch comes from git's record:
        // "refs/heads/topic" gives "topic".
        if (head_name && head_name->starts_with(kHeads)) proof.branch = head_name->substr(kHeads.size());
    }
    // The rebase's own record goes before ORIG_HEAD, which other commands such as reset and merge
    // also write. A cherry-pick or revert has only ORIG_HEAD to offer.
    proof.original_head_sha =
        TRY(first_metadata(project, {"rebase-merge/orig-head", "rebase-apply/orig-head", "ORIG_HEAD"}));
    switch (*kind) {
        case GitSequencerKind::CherryPick: proof.target_oid = TRY(read_git_metadata(project, "CHERRY_PICK_HEAD")); break;
        case GitSequencerKind::Revert: proof.target_oid = TRY(read_git_metadata(project, "REVERT_HEAD")); break;
        case GitSequencerKind::Rebase:
            proof.target_oid = TRY(first_metadata(project, {"rebase-merge/onto", "rebase-apply/onto"}));
            break;
    }
    // This catches what the other fields do not show, such as an edited list of the rebase's
    // remaining steps.
    proof.metadata_sha256 = TRY(metadata_fingerprint(project));

    GitSequencerState state;
    state.in_progress = true;
    state.kind = *kind;
    state.conflicted_files = TRY(conflict_files(project));
    state.remaining_steps = TRY(remaining_steps(project));
    state.proof = std::move(proof);
    return state;
}

Outcome<GitSequencerState> verify_sequencer(Path const& project, GitSequencerProof const& expected) {
    auto state = TRY(sequencer_state_impl(project));
    // An operation that has ended since leaves no proof and is reported as stale, the same as one
    // that has changed.
    if (!state.proof || !(*state.proof == expected)) return std::unexpected(stale_error("in-progress Git operation"));
    return state;
}

Outcome<git::GitOpResult> continue_git_sequence(Path const& project, GitSequencerProof const& expected,
                                                WriteAdmission const& admission) {
    // The lock is taken before the check and held until the reply is built, so another mutation
    // under the same lock cannot come between the comparison and git's run.
    auto guard = TRY(lock_mutation(project, admission));
    auto state = TRY(verify_sequencer(project, expected));
    if (!state.conflicted_files.empty()) {
        GitOpError e = error(GitErrorKind::MergeConflict, "Resolve and stage every conflicted file before continuing.",
                             "unmerged index entries remain");
        e.files = std::move(state.conflicted_files);
        return std::unexpected(std::move(e));
    }
    auto const label = std::string(git_label(expected.kind));
    auto run = run_unattended(project, {label, "--continue"});
    // A rebase that gets past this step and stops at a conflict in a later commit also ends here,
    // and the error then lists the new conflicted files.
    if (!run.success) return std::unexpected(sequence_failure(project, expected.kind, "continue", run.stderr_text));
    return op_result(project, fmt::format("Completed the pending {} operation.", label));
}

Outcome<git::GitOpResult> skip_git_sequence(Path const& project, GitSequencerProof const& expected,
                                            WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_sequencer(project, expected));
    // The proof is checked first, so an outdated request is answered as stale even where its kind
    // could not be skipped anyway.
    if (expected.kind != GitSequencerKind::Rebase)
        return std::unexpected(error(GitErrorKind::InvalidName, "Only a rebase step can be skipped from this action.",
                                     fmt::format("active sequencer: {}", debug_name(expected.kind))));
    auto run = git::run_git_full(project, {"rebase", "--skip"});
    if (!run.success)
        return std::unexpected(sequence_failure(project, GitSequencerKind::Rebase, "skip", run.stderr_text));
    return op_result(project, "Skipped the reviewed rebase step.");
}

Outcome<git::GitOpResult> abort_git_sequence(Path const& project, GitSequencerProof const& expected,
                                             WriteAdmission const& admission) {
    // Unmerged paths do not stop an abort, unlike continue: the lock and a matching proof are
    // enough.
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_sequencer(project, expected));
    auto const label = std::string(git_label(expected.kind));
    auto run = git::run_git_full(project, {label, "--abort"});
    // The failure is not put through sequence_failure, so its kind is Unknown and no conflicted
    // files are attached, even if some remain.
    if (!run.success)
        return std::unexpected(error(
            GitErrorKind::Unknown,
            fmt::format("Git couldn't abort the pending {} operation. The current files were left in place.", label),
            run.stderr_text));
    return op_result(project, fmt::format("Aborted the pending {} operation.", label));
}

}  // namespace ravel::git_expert
