#include "git_expert/expert_frame.h"

#include <fmt/format.h>

#include <limits>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "git_expert/mutation_lock.h"
#include "git_expert/sequencer.h"

namespace ravel::git_expert {

namespace {

constexpr std::size_t kMessageLimit = 8192;
constexpr std::size_t kNameStatusLimit = 500;
constexpr std::uint32_t kCommitCap = 200;

std::string_view drop_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

GitOpError error(GitErrorKind kind, std::string message, std::string raw) {
    return GitOpError::make(kind, std::move(message), std::move(raw));
}

GitOpError stale_error(std::string_view subject) {
    return error(GitErrorKind::StalePreview,
                 fmt::format("The {} changed after it was reviewed. Refresh Git and try again.", subject));
}

Outcome<GitChangesSnapshot> snapshot(Path const& project) {
    auto snap = git_changes::get_git_changes(project);
    if (!snap) return std::unexpected(snap.error());
    if (!snap->is_git_repo) return std::unexpected(error(GitErrorKind::NotARepo, "This folder is not a Git repository."));
    // A repository whose reads are refused has no state to prove.
    if (snap->refused) return std::unexpected(git::refused_repository_error(*snap->refused));
    return std::move(*snap);
}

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

Outcome<void> validate_ref_name(Path const& project, std::string const& name, std::string_view subject) {
    auto const message = fmt::format("The {} name is invalid.", subject);
    if (name.find('\0') != std::string::npos || name.starts_with('-'))
        return std::unexpected(error(GitErrorKind::InvalidName, message, name));
    auto run = git::run_git_full(project, {"check-ref-format", name});
    if (!run.success) return std::unexpected(error(GitErrorKind::InvalidName, message, run.stderr_text));
    return {};
}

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
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

Outcome<std::string> resolve_commit_oid(Path const& project, std::string const& text) {
    if (!is_commit_id_text(text))
        return std::unexpected(error(GitErrorKind::InvalidName, "The selected commit id is invalid.", text));
    auto run = git::run_git_full(project, {"rev-parse", "--verify", text + "^{commit}"});
    if (!run.success || run.stdout_text.empty())
        return std::unexpected(error(GitErrorKind::BranchNotFound, "The selected commit no longer exists.",
                                     run.stderr_text));
    return run.stdout_text;
}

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
        TRY_VOID(validate_ref_name(project, full, "Git ref"));
        auto run = git::run_git_full(project, {"rev-parse", "--verify", full + "^{commit}"});
        if (!run.success || run.stdout_text.empty())
            return std::unexpected(error(GitErrorKind::BranchNotFound,
                                         fmt::format("The selected ref '{}' no longer exists.", target.name),
                                         run.stderr_text));
        id = run.stdout_text;
    }
    if (id != target.oid) return std::unexpected(stale_error("selected Git ref"));
    return id;
}

Outcome<ExpertCommitSummary> commit_summary(Path const& project, std::string const& id) {
    auto run = git::run_git_full(project, {"show", "-s", std::string(kCommitRecordFormat), id});
    if (!run.success)
        return std::unexpected(error(GitErrorKind::BranchNotFound, "The selected commit no longer exists.",
                                     run.stderr_text));
    auto entries = parse_commit_summaries(run.stdout_text);
    if (entries.empty())
        return std::unexpected(
            error(GitErrorKind::Unknown, "Couldn't read the selected commit.", "git show returned no parseable commit"));
    return std::move(entries.front());
}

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
        if (out.files.size() == kNameStatusLimit) {
            out.truncated = true;
            break;
        }
        bool const moved = record.status == "R" || record.status == "C";
        out.files.push_back({record.field, utf8_lossy(record.path),
                             moved ? std::optional<std::string>(utf8_lossy(record.old_path)) : std::nullopt});
    }
    return out;
}

Outcome<NameStatusFiles> changed_files(Path const& project, std::vector<std::string> args,
                                       std::string_view failure_message) {
    args.insert(args.begin() + 1, {"--name-status", "-z"});
    auto run = git::run_git_output(project, args);
    if (!run || !run->success())
        return std::unexpected(
            error(GitErrorKind::Unknown, std::string(failure_message), git::to_git_run(run).stderr_text));
    return parse_name_status(run->stdout_bytes);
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
    auto log = git::run_git_full(project, {"log", "--max-count=" + std::to_string(limit + 1),
                                           std::string(kCommitRecordFormat), range});
    if (!log.success) return std::unexpected(error(GitErrorKind::Unknown, std::string(failure_message), log.stderr_text));
    auto commits = parse_commit_summaries(log.stdout_text);
    CommitWindow out;
    out.truncated = commits.size() > limit;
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

std::optional<std::string> head_sha(Path const& project) { return git::run_git(project, {"rev-parse", "--verify", "HEAD"}); }

std::optional<std::string> current_branch(Path const& project) {
    return git::checked_out_branch(project);
}

git::GitRun run_unattended(Path const& project, std::vector<std::string> const& args) {
    git::PreparedCommand cmd{"git", {"-c", "core.editor=true", "-c", "commit.gpgsign=false"}, project,
                             {{"GIT_EDITOR", "true"}}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return git::to_git_run(git::command_output_with_timeout(cmd, git::kGitDeadline, cmd.args));
}

git::GitOpResult op_result(Path const& project, std::string message) {
    return git::GitOpResult{std::move(message), std::nullopt, head_sha(project), current_branch(project)};
}

Outcome<git::RepositoryMutationGuard> lock_mutation(Path const& project, WriteAdmission const& admission) {
    auto guard = git::lock_repository_mutation(project);
    if (!guard)
        return std::unexpected(
            error(GitErrorKind::Unknown, "Couldn't safely reserve this repository for the Git operation.", guard.error()));
    if (admission) {
        if (auto allowed = admission(project.string()); !allowed)
            return std::unexpected(error(GitErrorKind::BranchMismatch,
                                         "A supervised integration owns this repository. Nothing was changed.",
                                         allowed.error()));
    }
    return std::move(*guard);
}

}  // namespace ravel::git_expert
