#include "git_write/remote_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/reviewed_head_hooks.h"
#include "git/repository_locks.h"
#include "git/write_runners.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

std::optional<std::string> current_branch(std::filesystem::path const& checkout) {
    return git::checked_out_branch(checkout);
}
std::optional<std::string> upstream(std::filesystem::path const& checkout) {
    return git::run_git(checkout, {"rev-parse", "--abbrev-ref", "@{upstream}"});
}
bool contains(std::vector<std::string> const& list, std::string const& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<std::uint64_t> fetch_head_millis(std::filesystem::path const& checkout) {
    auto where = git::run_git(checkout, {"rev-parse", "--git-path", "FETCH_HEAD"});
    if (!where) return std::nullopt;
    std::filesystem::path path = *where;
    if (path.is_relative()) path = checkout / path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::expected<git::GitOpResult, GitOpError> under_lock(
    std::filesystem::path const& checkout,
    std::expected<git::GitOpResult, GitOpError> (*op)(std::filesystem::path const&, NetworkRunner const&)) {
    auto write = git::lock_repo_write(checkout);
    return op(checkout, NetworkRunner(git::run_git_network_full));
}

}  // namespace

std::vector<std::string> configured_remotes(std::filesystem::path const& checkout) {
    std::vector<std::string> out;
    auto listed = git::run_git(checkout, {"remote"});
    if (!listed) return out;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);)
        if (auto t = trim(line); !t.empty()) out.emplace_back(t);
    return out;
}

std::optional<std::string> preferred_fetch_remote(std::filesystem::path const& checkout) {
    auto remotes = configured_remotes(checkout);
    if (remotes.empty()) return std::nullopt;
    if (auto branch = current_branch(checkout))
        if (auto remote = git::branch_remote(checkout, *branch); remote && contains(remotes, *remote)) return remote;
    if (contains(remotes, "origin")) return std::string("origin");
    if (remotes.size() == 1) return remotes.front();
    return std::nullopt;
}

PushPreview git_push_preview(std::filesystem::path const& checkout) {
    PushPreview p;
    p.remote_exists = !configured_remotes(checkout).empty();
    p.current_branch = current_branch(checkout);
    p.upstream_name = upstream(checkout);
    p.has_upstream = p.upstream_name.has_value();
    if (p.current_branch) p.remote_name = git::branch_remote(checkout, *p.current_branch);
    if (!p.remote_name) p.remote_name = preferred_fetch_remote(checkout);
    if (p.has_upstream) {
        if (auto counts = git::run_git(checkout, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"})) {
            std::istringstream fields(*counts);
            std::string ahead, behind;
            fields >> ahead >> behind;
            p.ahead = git::parse_u32_count(ahead).value_or(0);
            p.behind = git::parse_u32_count(behind).value_or(0);
        }
    }
    p.would_reject = p.behind > 0;
    p.last_fetch_at = fetch_head_millis(checkout);
    return p;
}

std::expected<git::GitOpResult, GitOpError> git_push_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                            NetworkRunner const& run) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    if (configured_remotes(checkout).empty())
        return op_error(GitErrorKind::NoRemote, "No Git remote is configured for this repository.");
    if (!upstream(checkout))
        return op_error(GitErrorKind::NoUpstream, "This branch has no upstream branch. Publish it first.");
    auto pushed = run(checkout, {"push", "--progress"});
    if (pushed.success)
        return git::GitOpResult{"Pushed the branch to its upstream.", std::nullopt, std::nullopt, current_branch(checkout)};
    if (git::network_error_kind(pushed.stderr_text) == GitErrorKind::Authentication)
        return op_error(GitErrorKind::Authentication,
                        "Git couldn't authenticate with the upstream remote. Sign in with your Git credential manager "
                        "or SSH agent, then retry Push. For interactive sign-in, run `git push` in the Terminal.",
                        pushed.stderr_text);
    if (pushed.stderr_text.find("rejected") != std::string::npos ||
        pushed.stderr_text.find("non-fast-forward") != std::string::npos)
        return op_error(GitErrorKind::NonFastForward,
                        "The upstream branch has commits you do not have. Pull and review them before pushing again.",
                        pushed.stderr_text);
    return op_error(GitErrorKind::Unknown, "Couldn't push this branch. Check the network and upstream remote, then retry.",
                    pushed.stderr_text);
}

std::expected<git::GitOpResult, GitOpError> git_pull_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                            NetworkRunner const& run) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    if (!upstream(checkout))
        return op_error(GitErrorKind::NoUpstream, "This branch has no upstream branch. Publish it before pulling.");
    // An unreadable status must not pass for a clean checkout.
    auto dirty = git::dirty_files_checked(checkout);
    if (!dirty) return std::unexpected(dirty.error());
    if (!dirty->empty()) {
        GitOpError e = GitOpError::make(GitErrorKind::DirtyTree, "Commit or discard uncommitted files before pulling.");
        e.files = std::move(*dirty);
        return std::unexpected(std::move(e));
    }
    std::string const before = git::run_git(checkout, {"rev-parse", "HEAD"}).value_or("");
    auto const branch_before = current_branch(checkout);
    // git fast-forwards the branch HEAD names when it runs; it moves HEAD only
    // from the branch and commit read here: its hooks decide while git holds
    // the ref locks.
    auto hooks = git::ReviewedHeadHooks::prepare(
        checkout, {git::branch_ref(branch_before),
                   before.empty() ? std::nullopt : std::optional<std::string>(before)});
    if (!hooks)
        return op_error(GitErrorKind::Unknown,
                        "Couldn't pull from the upstream remote. Check the network and remote URL, then retry.",
                        hooks.error());
    auto pulled = run(checkout, hooks->command({"pull", "--ff-only", "--progress"}));
    auto const verdict = hooks->verdict();
    if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted) {
        // The fast-forward wrote the upstream's files before its ref move was
        // refused: they go back to what HEAD holds.
        auto back = git::put_back_refused_move(checkout, verdict->commit);
        return op_error(GitErrorKind::StalePreview,
                        "The current branch changed while pulling. Your checkout was kept; refresh and pull again.",
                        fmt::format("git's fast-forward to {} was refused ({}); {}", verdict->commit, verdict->detail,
                                    back ? std::string("its files were put back")
                                         : "its files could not be put back: " + back.error()));
    }
    // A hook still at work when git was ended leaves the accepted fast-forward.
    auto const ended = hooks->ended_after_move(checkout, pulled);
    if (pulled.success || ended) {
        git::GitOpResult r;
        r.raw = ended;
        if (verdict) {
            // The branch and commit the hooks accepted the move from.
            r.message = "Pulled the latest upstream commits.";
            r.new_sha = verdict->commit;
            r.branch = branch_before;
            if (!before.empty())
                r.undo = git::UndoToken{"pull", branch_before, before,         std::nullopt,
                                        true,   branch_before, verdict->commit, std::nullopt};
            return r;
        }
        std::string const after = git::run_git(checkout, {"rev-parse", "HEAD"}).value_or("");
        r.new_sha = after;
        r.branch = current_branch(checkout);
        r.message = after == before ? "Already up to date with the upstream branch." : "Pulled the latest upstream commits.";
        return r;
    }
    if (git::network_error_kind(pulled.stderr_text) == GitErrorKind::Authentication)
        return op_error(GitErrorKind::Authentication,
                        "Git couldn't authenticate with the upstream remote. Sign in with your Git credential manager "
                        "or SSH agent, then retry Pull. For interactive sign-in, run `git pull --ff-only` in the "
                        "Terminal.",
                        pulled.stderr_text);
    for (auto needle : {"Not possible to fast-forward", "diverging", "non-fast-forward"})
        if (pulled.stderr_text.find(needle) != std::string::npos)
            return op_error(GitErrorKind::NonFastForward,
                            "The upstream branch has commits that cannot be fast-forwarded. Review the divergence "
                            "before merging or rebasing.",
                            pulled.stderr_text);
    return op_error(GitErrorKind::Unknown,
                    "Couldn't pull from the upstream remote. Check the network and remote URL, then retry.",
                    pulled.stderr_text);
}

std::expected<git::GitOpResult, GitOpError> publish_branch_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                                  NetworkRunner const& run) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    auto branch = current_branch(checkout);
    if (!branch) return op_error(GitErrorKind::DetachedHead, "Switch to a branch before publishing it.");
    auto remote = git::run_git(checkout, {"config", "--get", fmt::format("branch.{}.pushRemote", *branch)});
    if (!remote) remote = git::run_git(checkout, {"config", "--get", "remote.pushDefault"});
    if (!remote) {
        auto remotes = configured_remotes(checkout);
        if (remotes.empty()) return op_error(GitErrorKind::NoRemote, "No Git remote is configured for this repository.");
        if (contains(remotes, "origin"))
            remote = "origin";
        else if (remotes.size() == 1)
            remote = remotes.front();
        else
            return op_error(GitErrorKind::NoUpstream,
                            "This repository has multiple remotes. Configure a push remote for this branch before "
                            "publishing it.");
    }
    // A configured name is handed to git as it is; one that git would read as
    // an option is never run.
    if (git::looks_like_option(*remote))
        return op_error(GitErrorKind::Unknown,
                        fmt::format("Couldn't publish this branch to {}. Check the network and remote URL, then retry.",
                                    *remote),
                        "the configured remote name looks like a git option");
    auto pushed = run(checkout, {"push", "--progress", "-u", *remote, *branch});
    if (pushed.success)
        return git::GitOpResult{fmt::format("Published branch \"{}\" to {} and set its upstream.", *branch, *remote),
                                std::nullopt, std::nullopt, branch};
    if (git::network_error_kind(pushed.stderr_text) == GitErrorKind::Authentication)
        return op_error(GitErrorKind::Authentication,
                        fmt::format("Git couldn't authenticate with \"{}\". Sign in with your Git credential manager or "
                                    "SSH agent, then retry Publish. For interactive sign-in, run `git push -u {} {}` in "
                                    "the Terminal.",
                                    *remote, *remote, *branch),
                        pushed.stderr_text);
    return op_error(GitErrorKind::Unknown,
                    fmt::format("Couldn't publish this branch to {}. Check the network and remote URL, then retry.",
                                *remote),
                    pushed.stderr_text);
}

std::expected<git::GitOpResult, GitOpError> git_push(std::filesystem::path const& checkout) {
    return under_lock(checkout, git_push_with_runner_under_lock);
}
std::expected<git::GitOpResult, GitOpError> git_pull(std::filesystem::path const& checkout) {
    return under_lock(checkout, git_pull_with_runner_under_lock);
}
std::expected<git::GitOpResult, GitOpError> publish_branch(std::filesystem::path const& checkout) {
    return under_lock(checkout, publish_branch_with_runner_under_lock);
}

}  // namespace ravel::git_write
