/*
 * Supplies the steps that the advanced Git panel's commands share: checking the repository against
 * what the user reviewed, resolving names to commit ids, listing commits and files, running git
 * without an editor, and reserving the repository for a write. Reads state which git exits count
 * as an answer, and a run that gave none becomes an error instead of an empty value. The checks
 * describe a single moment, so a write needs the guard from lock_mutation held around both its
 * checks and its git runs. op_result then reads back where HEAD and the branch ended up.
 */
#include "git_expert/expert_frame.h"

#include <fmt/format.h>

#include <limits>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "git_changes/git_answers.h"
#include "git_expert/mutation_lock.h"
#include "git_expert/sequencer.h"

namespace ravel::git_expert {

using git_changes::answered;
using git_changes::unanswered;

namespace {

constexpr std::size_t kMessageLimit = 8192;
constexpr std::size_t kNameStatusLimit = 500;
constexpr std::uint32_t kCommitCap = 200;

// What "rev-parse --verify" made of a revision: its object id (ok), or
// git's words where it answered that the revision names none.
struct NamedCommit {
    bool ok = false;
    std::string raw;
};

// A revision that names nothing comes back with ok false, not as an error, so each caller picks
// its own kind and wording. message is for a run that gave no answer.
Outcome<NamedCommit> named_commit(Path const& project, std::string const& revision, std::string_view message) {
    // No such object, an ambiguous one, or one that is no commit: status
    // 128 and git's "Needed a single revision".
    git::GitReadOptions options;
    options.answers = {git::kNoSingleRevision};
    auto run = TRY(answered(git::read_git(project, {"rev-parse", "--verify", revision}, options), message));
    if (run.code != 0 || run.text().empty()) return NamedCommit{false, std::string(trim(utf8_lossy(run.err)))};
    return NamedCommit{true, run.text()};
}

std::string_view drop_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    auto const words = git::split_whitespace(text);
    return {words.begin(), words.end()};
}

GitOpError error(GitErrorKind kind, std::string message, std::string raw) {
    return GitOpError::make(kind, std::move(message), std::move(raw));
}

GitOpError stale_error(std::string_view subject) {
    return error(GitErrorKind::StalePreview,
                 fmt::format("The {} changed after it was reviewed. Refresh Git and try again.", subject));
}

// A folder outside a repository and a refused repository both arrive as successful snapshots with
// a field set. They become errors here so that callers can rely on the proof.
Outcome<GitChangesSnapshot> snapshot(Path const& project) {
    auto snap = git_changes::get_git_changes(project);
    if (!snap) return std::unexpected(snap.error());
    if (!snap->is_git_repo) return std::unexpected(error(GitErrorKind::NotARepo, "This folder is not a Git repository."));
    // A repository whose reads are refused has no state to prove.
    if (snap->refused) return std::unexpected(git::refused_repository_error(*snap->refused));
    return std::move(*snap);
}

// Hands back the fresh snapshot so that the caller goes on with the state that was compared, not
// with a second read that might differ.
Outcome<GitChangesSnapshot> verify_state(Path const& project, GitStateProof const& expected) {
    auto snap = TRY(snapshot(project));
    if (!(snap.proof == expected)) return std::unexpected(stale_error("repository state"));
    return snap;
}

Outcome<void> require_clean(std::vector<GitChangeFile> const& files, std::string_view action) {
    if (files.empty()) return {};
    GitOpError e = error(GitErrorKind::DirtyTree,
                         fmt::format("Commit, stash, or discard local changes before {}.", action),
                         "the reviewed working tree is not clean");
    for (auto const& f : files) e.files.push_back(f.path);
    return std::unexpected(std::move(e));
}

Outcome<void> ensure_no_sequencer(Path const& project) {
    auto state = TRY(sequencer_state_impl(project));
    if (!state.in_progress) return {};
    GitOpError e = error(GitErrorKind::MergeConflict,
                         "Finish or abort the current Git history operation before starting another one.",
                         "active sequencer: " + (state.kind ? fmt::format("Some({})", debug_name(*state.kind))
                                                            : std::string("None")));
    e.files = std::move(state.conflicted_files);
    return std::unexpected(std::move(e));
}

// Two tests come before git runs: an argument ends at its first NUL, so git would judge a shorter
// name, and a leading dash would be read as an option. The name must be a full one, as
// check-ref-format refuses a single level: refs/heads/main passes, main doesn't.
Outcome<void> validate_ref_name(Path const& project, std::string const& name, std::string_view subject) {
    auto const message = fmt::format("The {} name is invalid.", subject);
    if (name.find('\0') != std::string::npos || name.starts_with('-'))
        return std::unexpected(error(GitErrorKind::InvalidName, message, name));
    // A name git refuses: status 1, no words.
    git::GitReadOptions options;
    options.answers = {{1, {}}};
    auto run = TRY(answered(git::read_git(project, {"check-ref-format", name}, options), message));
    if (run.code != 0) return std::unexpected(error(GitErrorKind::InvalidName, message, std::string(trim(run.err))));
    return {};
}

// The limit counts bytes after trimming, so 5000 two-byte characters make 10000 and are refused. A
// NUL is refused because it would cut the text short as a command argument.
Outcome<std::string> validate_message(std::string_view text, std::string_view subject, bool allow_empty) {
    auto trimmed = trim(text);
    if (trimmed.size() > kMessageLimit || (trimmed.empty() && !allow_empty) ||
        trimmed.find('\0') != std::string_view::npos)
        return std::unexpected(error(GitErrorKind::InvalidName, fmt::format("The {} is empty or too long.", subject),
                                     "invalid message length or NUL byte"));
    return std::string(trimmed);
}

bool is_commit_id_text(std::string_view text) {
    if (text.size() < 7 || text.size() > 64) return false;
    // Allowing nothing but hex digits keeps revision syntax and options out of resolve_commit_oid:
    // main~1 and --branches fail here. The cast is needed because isxdigit is undefined for a
    // negative char.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

Outcome<std::string> resolve_commit_oid(Path const& project, std::string const& text) {
    if (!is_commit_id_text(text))
        return std::unexpected(error(GitErrorKind::InvalidName, "The selected commit id is invalid.", text));
    // The ^{commit} suffix makes git follow an annotated tag to its commit and refuse a tree or
    // blob, so the id is that of a commit.
    auto id = TRY(named_commit(project, text + "^{commit}", "The selected commit no longer exists."));
    if (!id.ok) return std::unexpected(error(GitErrorKind::BranchNotFound, "The selected commit no longer exists.", id.raw));
    return id.raw;
}

// A commit target carries its id as the name. The other kinds get their full prefix, so a branch
// and a tag both called v1 can't be confused. A name that has vanished gives BranchNotFound, one
// that now resolves elsewhere gives the stale error.
Outcome<std::string> resolve_target(Path const& project, ExpertRefTarget const& target) {
    std::string id;
    if (target.kind == ExpertRefKind::Commit) {
        id = TRY(resolve_commit_oid(project, target.name));
    } else {
        std::string_view prefix = target.kind == ExpertRefKind::LocalBranch    ? "refs/heads/"
                                  : target.kind == ExpertRefKind::RemoteBranch ? "refs/remotes/"
                                                                               : "refs/tags/";
        // The short name reaches git's command line on its own (a branch
        // whose upstream is set), where a leading dash would be an option.
        if (target.name.starts_with('-'))
            return std::unexpected(error(GitErrorKind::InvalidName, "The Git ref name is invalid.", target.name));
        std::string const full = std::string(prefix) + target.name;
        // With the prefix in front, validate_ref_name can't see a leading dash in the short name,
        // hence the separate test above.
        TRY_VOID(validate_ref_name(project, full, "Git ref"));
        auto const gone = fmt::format("The selected ref '{}' no longer exists.", target.name);
        auto named = TRY(named_commit(project, full + "^{commit}", gone));
        if (!named.ok) return std::unexpected(error(GitErrorKind::BranchNotFound, gone, named.raw));
        id = std::move(named.raw);
    }
    // The comparison is exact and id is the full one, so a target that holds an abbreviated oid is
    // stale even for the same commit.
    if (id != target.oid) return std::unexpected(stale_error("selected Git ref"));
    return id;
}

Outcome<ExpertCommitSummary> commit_summary(Path const& project, std::string const& id) {
    // A commit that is gone: git names the object it cannot read.
    git::GitReadOptions options;
    options.answers = {{128, "bad object"}, {128, "unknown revision"}};
    auto run = TRY(answered(git::read_git(project, {"show", "-s", std::string(kCommitRecordFormat), id}, options),
                            "Couldn't read the selected commit."));
    if (run.code != 0)
        return std::unexpected(error(GitErrorKind::BranchNotFound, "The selected commit no longer exists.",
                                     std::string(trim(utf8_lossy(run.err)))));
    auto entries = parse_commit_summaries(run.text());
    if (entries.empty())
        return std::unexpected(
            error(GitErrorKind::Unknown, "Couldn't read the selected commit.", "git show returned no parseable commit"));
    return std::move(entries.front());
}

// Expects a line per commit with NUL between the fields, in the order of kCommitRecordFormat. %s
// folds a subject onto one line, which is what makes splitting at line ends work. Missing trailing
// fields become empty text, and a line without an id, such as a blank one, is skipped.
std::vector<ExpertCommitSummary> parse_commit_summaries(std::string_view output) {
    std::vector<ExpertCommitSummary> out;
    for (auto line : git::split_lines(output)) {
        auto fields = git::split_fields(drop_cr(line), '\0');
        auto field = [&](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
        if (field(0).empty()) continue;
        ExpertCommitSummary c;
        c.oid = field(0);
        c.short_oid = c.oid.substr(0, 10);
        c.parent_oids = split_words(field(1));
        c.subject = field(2);
        c.author = field(3);
        c.timestamp = field(4);
        out.push_back(std::move(c));
    }
    return out;
}

NameStatusFiles parse_name_status(std::string_view output) {
    NameStatusFiles out;
    for (auto const& record : git::parse_name_status_z(output)) {
        // Tested before adding, so exactly 500 entries are not marked as cut; the 501st sets the
        // flag and is dropped.
        if (out.files.size() == kNameStatusLimit) {
            out.truncated = true;
            break;
        }
        // status is compared as the bare letter, while field goes into the summary with its score,
        // as in R087.
        bool const moved = record.status == "R" || record.status == "C";
        out.files.push_back({record.field, utf8_lossy(record.path),
                             moved ? std::optional<std::string>(utf8_lossy(record.old_path)) : std::nullopt});
    }
    return out;
}

Outcome<NameStatusFiles> changed_files(Path const& project, std::vector<std::string> args,
                                       std::string_view failure_message) {
    // The options go right behind the command word, ahead of revisions and any -- separator: diff
    // A B becomes diff --name-status -z A B. args must hold at least the command, or begin() + 1
    // lies past the end.
    args.insert(args.begin() + 1, {"--name-status", "-z"});
    return parse_name_status(TRY(answered(git::read_git_output(project, args), failure_message)));
}

std::uint32_t commit_limit(std::uint32_t max_commits) {
    if (max_commits == 0) return 1;
    return std::min(max_commits, kCommitCap);
}

Outcome<CommitWindow> commit_window(Path const& project, std::string const& range, std::uint32_t max_commits,
                                    std::string_view failure_message) {
    // The window ends at the range's tip; git's own count tells how many
    // there are in all.
    auto const limit = commit_limit(max_commits);
    // Asks for one commit more than the limit to learn whether the range goes on. With max_commits
    // 3 git is asked for 4; if 4 come back, truncated is set and the extra one is cut.
    auto log = TRY(answered(git::read_git_text(project, {"log", "--max-count=" + std::to_string(limit + 1),
                                                         std::string(kCommitRecordFormat), range}),
                            failure_message));
    auto commits = parse_commit_summaries(log);
    CommitWindow out;
    out.truncated = commits.size() > limit;
    // Cutting has to come before the reversal: log lists the newest first by default, so the extra
    // commit is at the back.
    if (out.truncated) commits.resize(limit);
    out.commits.assign(std::make_move_iterator(commits.rbegin()), std::make_move_iterator(commits.rend()));
    return out;
}

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto since = at.time_since_epoch();
    if (since < system_clock::duration::zero()) return 0;
    auto ms = duration_cast<milliseconds>(since).count();
    if (ms > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

std::int64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }

Outcome<std::optional<std::string>> head_sha(Path const& project) { return answered(git_changes::read_head(project)); }

Outcome<std::optional<std::string>> current_branch(Path const& project) {
    return answered(git_changes::read_checked_out_branch(project));
}

git::GitRead<std::optional<std::string>> merge_base_of(Path const& project, std::string const& a, std::string const& b) {
    // No common commit: status 1, no words.
    auto base = git::read_git_lookup(project, {"merge-base", a, b}, git::kQuietAbsence);
    // Empty output from a successful run also becomes none, so callers have one form of absence to
    // test.
    if (base && *base && (*base)->empty()) return std::optional<std::string>();
    return base;
}

Outcome<bool> is_remote_default_branch(Path const& project, std::string const& name) {
    return answered(git::read_is_remote_default_branch(project, name), "Couldn't read the remotes' default branches.");
}

// Doesn't follow tags: for an annotated tag this is the tag object's id, where resolve_target
// gives the commit's. --quiet makes a missing reference end without words, as kQuietAbsence
// expects, and --end-of-options keeps the name from being read as an option.
Outcome<std::optional<std::string>> ref_object(Path const& project, std::string const& full_ref) {
    // No such reference: status 1, no words.
    return answered(git::read_git_lookup(project, {"rev-parse", "--verify", "--quiet", "--end-of-options", full_ref},
                                         git::kQuietAbsence));
}

std::string read_form(Outcome<std::optional<std::string>> const& read) {
    if (!read) return fmt::format("<{}>", read.error().message);
    return optional_debug_form(*read);
}

git::GitRun run_unattended(Path const& project, std::vector<std::string> const& args) {
    // The -c settings must stand ahead of the command word, so args are appended behind them and
    // have to start with the command.
    git::PreparedCommand cmd{"git", {"-c", "core.editor=true", "-c", "commit.gpgsign=false"}, project,
                             {{"GIT_EDITOR", "true"}}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return git::to_git_run(git::command_output_with_timeout(cmd, git::kGitDeadline, cmd.args));
}

// A failed read here means that the write was made and its outcome is unknown. Both error paths
// still use message, so it is moved into the result last.
Outcome<git::GitOpResult> op_result(Path const& project, std::string message) {
    auto head = git_changes::read_head(project);
    if (!head) return std::unexpected(git_changes::unread_after_write(message, head.error()));
    auto branch = git_changes::read_checked_out_branch(project);
    if (!branch) return std::unexpected(git_changes::unread_after_write(message, branch.error()));
    return git::GitOpResult{std::move(message), std::nullopt, std::move(*head), std::move(*branch)};
}

Outcome<git::RepositoryMutationGuard> lock_mutation(Path const& project, WriteAdmission const& admission) {
    auto guard = git::lock_repository_mutation(project);
    if (!guard)
        return std::unexpected(
            error(GitErrorKind::Unknown, "Couldn't safely reserve this repository for the Git operation.", guard.error()));
    // Admission is asked with the lock already held, and a refusal destroys the guard on return.
    // An empty function means that no check is wanted; calling it would throw.
    if (admission) {
        if (auto allowed = admission(project.string()); !allowed)
            return std::unexpected(error(GitErrorKind::BranchMismatch,
                                         "A supervised integration owns this repository. Nothing was changed.",
                                         allowed.error()));
    }
    return std::move(*guard);
}

}  // namespace ravel::git_expert
