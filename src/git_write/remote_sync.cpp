/*
 * Previews a push and runs the three network writes of a checkout: push, pull and publishing a
 * branch. Each public write takes the repository's write lock and passes the network runner to its
 * body, which checks the work tree, asks git what it needs, refuses early with a typed error and
 * only then runs git. A failed run is sorted by the words in git's stderr, which is kept as the
 * raw text. Before a write, a question git did not answer stops the operation, while an answer of
 * "none" is a fact to decide on. The preview takes no lock and does not fetch, so its counts are
 * as old as the last update of the upstream ref.
 */
#include "git_write/remote_sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/output_text.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/reviewed_head_hooks.h"
#include "git/repository_locks.h"
#include "git/write_runners.h"
#include "git_write/checkout_reads.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

// Has three outcomes: an error where git gave no answer, none where it answered that there is no
// upstream, and otherwise the short name, such as "origin/main" for refs/remotes/origin/main.
// Callers must keep the first two apart, since only the second means that the branch has to be
// published.
git::GitRead<std::optional<std::string>> upstream(std::filesystem::path const& checkout) {
    // git's words where HEAD has no upstream it can resolve.
    git::GitReadOptions options;
    options.answers.assign(std::begin(git::kNoUpstream), std::end(git::kNoUpstream));
    auto reply = git::read_git(checkout, {"rev-parse", "--abbrev-ref", "@{upstream}"}, options);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto name = reply->text();
    // A reply can still carry a nonzero exit code, so the code is tested before the text is taken
    // for a name.
    if (reply->code != 0 || name.empty()) return std::optional<std::string>();
    return name;
}

bool contains(std::vector<std::string> const& list, std::string const& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The remote a branch without one of its own goes to: "origin", else the
// only remote; none where there is none or several.
std::optional<std::string> default_remote(std::vector<std::string> const& remotes) {
    if (contains(remotes, "origin")) return std::string("origin");
    if (remotes.size() == 1) return remotes.front();
    // With "fork" and "backup", for example, neither is picked: the preview then shows no remote
    // unless the branch has its own, and publishing asks the user to configure one.
    return std::nullopt;
}

// The modification time of FETCH_HEAD in milliseconds; none where the
// repository never fetched (or the file cannot be read).
git::GitRead<std::optional<std::uint64_t>> fetch_head_millis(std::filesystem::path const& checkout) {
    // Git is asked for the path because ".git" can be a file, as in a linked worktree, where a
    // path joined by hand would miss FETCH_HEAD.
    auto where = git::read_git_text(checkout, {"rev-parse", "--git-path", "FETCH_HEAD"});
    if (!where) return std::unexpected(std::move(where.error()));
    if (where->empty()) return std::optional<std::uint64_t>();
    std::filesystem::path path = *where;
    // Git may answer relative to the checkout, while stat would resolve the path against this
    // process's own working directory.
    if (path.is_relative()) path = checkout / path;
    struct stat st {};
    // A time before 1970 counts as none, as its negative seconds would wrap to a huge number in
    // the unsigned cast below.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::optional<std::uint64_t>();
    // Whole milliseconds, the rest cut off: 2 s and 345678901 ns give 2345.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Holds the lock in a local until op has returned, so that op's checks, its git run and its reads
// afterwards all fall under one hold. Taking the lock only around the git run would let another
// holder change the state between check and run.
std::expected<git::GitOpResult, GitOpError> under_lock(
    std::filesystem::path const& checkout,
    std::expected<git::GitOpResult, GitOpError> (*op)(std::filesystem::path const&, NetworkRunner const&)) {
    auto write = git::lock_repo_write(checkout);
    return op(checkout, NetworkRunner(git::run_git_network_full));
}

// The branch after a network write that stands: git's answer, or none with
// why git gave none as the result's raw.
std::optional<std::string> branch_after(std::filesystem::path const& checkout, git::GitOpResult& result) {
    auto branch = git::read_checked_out_branch(checkout);
    if (branch) return *branch;
    // The write already stands, so a failed read here must not be reported as a failed write. A
    // detached HEAD also gives no branch, but leaves raw as it was.
    result.raw = branch.error().message();
    return std::nullopt;
}

}  // namespace

// Takes one name per line, in git's order, and skips blank lines. An empty list therefore means
// that git answered and no remote is configured, which callers report differently from an error.
git::GitRead<std::vector<std::string>> configured_remotes(std::filesystem::path const& checkout) {
    auto listed = git::read_git_text(checkout, {"remote"});
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::string> out;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);)
        if (auto t = trim(line); !t.empty()) out.emplace_back(t);
    return out;
}

// Fills the preview step by step and gives it up whole at the first question git leaves
// unanswered, so that a caller never takes a half-filled preview for a complete one.
std::expected<PushPreview, GitOpError> git_push_preview(std::filesystem::path const& checkout) {
    PushPreview p;
    // No repository is git's answer, with nothing there; a folder git could
    // not tell about, or refuses, is the preview's error.
    auto const check = git::check_work_tree(checkout);
    if (!check.inside && !check.failed) return p;
    if (!check.readable()) return git::not_a_work_tree(check);
    auto const refuse = [](git::GitNoAnswer const& none) { return git::refuse_unanswered(none); };
    auto remotes = configured_remotes(checkout);
    if (!remotes) return refuse(remotes.error());
    p.remote_exists = !remotes->empty();
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return refuse(branch.error());
    p.current_branch = std::move(*branch);
    auto upstream_name = upstream(checkout);
    if (!upstream_name) return refuse(upstream_name.error());
    p.upstream_name = std::move(*upstream_name);
    p.has_upstream = p.upstream_name.has_value();
    // A detached HEAD has no branch whose remote could be looked up, so only the default below can
    // then name one. For a branch, its own remote wins and the default is used just where it has
    // none.
    if (p.current_branch) {
        auto remote = git::branch_remote(checkout, *p.current_branch);
        if (!remote) return refuse(remote.error());
        p.remote_name = std::move(*remote);
    }
    if (!p.remote_name) p.remote_name = default_remote(*remotes);
    if (p.has_upstream) {
        // The three dots select the commits reachable from one side only, and the left side is
        // counted first. An answer of 2 and 3 means two commits only on HEAD and three only on the
        // upstream, so ahead becomes 2 and behind 3; swapping the sides would swap the meaning of
        // would_reject.
        std::vector<std::string> const count = {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"};
        auto counts = git::read_git_text(checkout, count);
        if (!counts) return refuse(counts.error());
        // Whether the push would be refused is decided from git's two counts
        // alone: anything else is no count at all.
        auto const two = git::parse_two_counts(*counts);
        if (!two) {
            auto const why = fmt::format("git {} answered {}, which is not two counts", join(count, " "),
                                         debug_quote(*counts));
            return std::unexpected(GitOpError::make(GitErrorKind::Unknown, why, why));
        }
        std::tie(p.ahead, p.behind) = *two;
    }
    // One upstream commit missing from HEAD is enough, since a push that is not forced must be a
    // fast-forward. This is judged from the local copy of the upstream, so a remote that has moved
    // since can still refuse a push that passes here; last_fetch_at lets the caller show how old
    // that knowledge may be.
    p.would_reject = p.behind > 0;
    auto fetched = fetch_head_millis(checkout);
    if (!fetched) return refuse(fetched.error());
    p.last_fetch_at = *fetched;
    return p;
}

// Goes from the broadest obstacle to the narrowest, so the user is told first what has to be
// settled first: no work tree, then no remote, then no upstream. The runner is a parameter, so the
// same steps can run with something other than the real network.
std::expected<git::GitOpResult, GitOpError> git_push_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                            NetworkRunner const& run) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    auto remotes = configured_remotes(checkout);
    if (!remotes) return git::refuse_unanswered(remotes.error());
    if (remotes->empty()) return op_error(GitErrorKind::NoRemote, "No Git remote is configured for this repository.");
    auto tracked = upstream(checkout);
    if (!tracked) return git::refuse_unanswered(tracked.error());
    // The outer value is known to be there by now; the inner one is empty where git said that the
    // branch has no upstream.
    if (!*tracked) return op_error(GitErrorKind::NoUpstream, "This branch has no upstream branch. Publish it first.");
    // No remote, branch or force option is given, so git's own configuration decides where the
    // push goes.
    auto pushed = run(checkout, {"push", "--progress"});
    if (pushed.success) {
        git::GitOpResult result{"Pushed the branch to its upstream.", std::nullopt, std::nullopt, std::nullopt};
        result.branch = branch_after(checkout, result);
        return result;
    }
    // Tested before the words for a rejected push, so a text that fits both is reported as a
    // sign-in problem.
    if (git::network_error_kind(pushed.stderr_text) == GitErrorKind::Authentication)
        return op_error(GitErrorKind::Authentication,
                        "Git couldn't authenticate with the upstream remote. Sign in with your Git credential manager "
                        "or SSH agent, then retry Push. For interactive sign-in, run `git push` in the Terminal.",
                        pushed.stderr_text);
    // Git's line for a refused ref looks like "! [rejected] main -> main (non-fast-forward)";
    // either word is enough.
    if (pushed.stderr_text.find("rejected") != std::string::npos ||
        pushed.stderr_text.find("non-fast-forward") != std::string::npos)
        return op_error(GitErrorKind::NonFastForward,
                        "The upstream branch has commits you do not have. Pull and review them before pushing again.",
                        pushed.stderr_text);
    return op_error(GitErrorKind::Unknown, "Couldn't push this branch. Check the network and upstream remote, then retry.",
                    pushed.stderr_text);
}

// The order carries the guarantee: the checkout must be clean, then HEAD's commit and branch are
// read, hooks are prepared for exactly those, git runs with them, and their verdict is read before
// git's own exit is considered.
std::expected<git::GitOpResult, GitOpError> git_pull_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                            NetworkRunner const& run) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    auto tracked = upstream(checkout);
    if (!tracked) return git::refuse_unanswered(tracked.error());
    if (!*tracked)
        return op_error(GitErrorKind::NoUpstream, "This branch has no upstream branch. Publish it before pulling.");
    // An unreadable status must not pass for a clean checkout.
    auto dirty = uncommitted_files(checkout);
    if (!dirty) return std::unexpected(dirty.error());
    if (!dirty->empty()) {
        GitOpError e = GitOpError::make(GitErrorKind::DirtyTree, "Commit or discard uncommitted files before pulling.");
        // The files travel with the error, so the caller can name them without asking git again.
        e.files = std::move(*dirty);
        return std::unexpected(std::move(e));
    }
    // The fast-forward is judged from the branch and commit read here.
    auto const read_before = git::read_head_commit(checkout);
    if (!read_before) return git::refuse_unanswered(read_before.error());
    // The empty string stands for a branch without a commit. It is turned back into none for the
    // hooks, and later means that there is nothing to undo to.
    std::string const before = read_before->value_or("");
    auto const read_branch = git::read_checked_out_branch(checkout);
    if (!read_branch) return git::refuse_unanswered(read_branch.error());
    auto const branch_before = *read_branch;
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
    // With --ff-only git stops, rather than making a merge commit, where both sides have commits
    // of their own.
    auto pulled = run(checkout, hooks->command({"pull", "--ff-only", "--progress"}));
    auto const verdict = hooks->verdict();
    // Looked at before git's success, because a move the hooks refused would otherwise pass for an
    // ordinary failed pull and its files would not be put back. No verdict at all means that no
    // move was judged, and the code goes on.
    if (verdict && verdict->kind != git::HeadVerdict::Kind::Accepted) {
        // The fast-forward wrote the upstream's files before its ref move was
        // refused: they go back to what HEAD holds.
        auto back = git::put_back_refused_move(checkout, verdict->commit);
        // The error kind and message are the same whether or not the files went back; only the raw
        // text tells the two apart.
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
        // Reports the commit from the verdict instead of reading HEAD again, so a commit made just
        // after the pull is not taken for the pulled one.
        if (verdict) {
            // The branch and commit the hooks accepted the move from.
            r.message = "Pulled the latest upstream commits.";
            r.new_sha = verdict->commit;
            r.branch = branch_before;
            // Undo needs a commit to return to, so a pull into a branch without commits offers
            // none. For a pull that moved main from A to B, the token holds main with A and main
            // with B.
            if (!before.empty())
                r.undo = git::UndoToken{"pull", branch_before, before,         std::nullopt,
                                        true,   branch_before, verdict->commit, std::nullopt};
            return r;
        }
        // Nothing moved HEAD (no hook judged a move): what git left is read.
        auto const read_after = git::read_head_commit(checkout);
        // The pull has succeeded by this point, so the message says that it happened and that only
        // the state afterwards is unknown.
        if (!read_after)
            return op_error(GitErrorKind::Unknown,
                            "Git pulled from the upstream remote, but gave no answer when asked where the branch is "
                            "now. Review Git before continuing.",
                            read_after.error().message());
        std::string const after = read_after->value_or("");
        r.new_sha = after;
        r.branch = branch_after(checkout, r);
        // The same commit before and after means nothing was fast-forwarded; two empty values, a
        // branch still without commits, count as the same too.
        r.message = after == before ? "Already up to date with the upstream branch." : "Pulled the latest upstream commits.";
        return r;
    }
    if (git::network_error_kind(pulled.stderr_text) == GitErrorKind::Authentication)
        return op_error(GitErrorKind::Authentication,
                        "Git couldn't authenticate with the upstream remote. Sign in with your Git credential manager "
                        "or SSH agent, then retry Pull. For interactive sign-in, run `git pull --ff-only` in the "
                        "Terminal.",
                        pulled.stderr_text);
    // The first of these found settles the kind. A text with none of them falls through to the
    // general error, which still carries it as raw.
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

// Chooses the remote in steps: the branch's pushRemote, then remote.pushDefault, then the default
// among the configured remotes. With neither key set and the remotes "fork" and "origin", the
// branch goes to "origin"; with "fork" and "backup" it is refused.
std::expected<git::GitOpResult, GitOpError> publish_branch_with_runner_under_lock(std::filesystem::path const& checkout,
                                                                                  NetworkRunner const& run) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    auto read_branch = git::read_checked_out_branch(checkout);
    if (!read_branch) return git::refuse_unanswered(read_branch.error());
    auto const& branch = *read_branch;
    if (!branch) return op_error(GitErrorKind::DetachedHead, "Switch to a branch before publishing it.");
    // A key that is not set is git's answer: "config --get" exits 1 without a word.
    auto const config = [&](std::string const& key) {
        auto value = git::read_git_lookup(checkout, {"config", "--get", key}, {1, {}});
        // A key set to an empty value is treated as not set, so that the next choice gets its
        // turn.
        if (value && *value && (*value)->empty()) return git::GitRead<std::optional<std::string>>();
        return value;
    };
    auto remote = config(fmt::format("branch.{}.pushRemote", *branch));
    // Only a definite "not set" moves on to the next key. A failed read keeps its error for the
    // test below; falling back on it could publish to a remote the user did not choose.
    if (remote && !*remote) remote = config("remote.pushDefault");
    if (!remote) return git::refuse_unanswered(remote.error());
    if (!*remote) {
        auto remotes = configured_remotes(checkout);
        if (!remotes) return git::refuse_unanswered(remotes.error());
        if (remotes->empty()) return op_error(GitErrorKind::NoRemote, "No Git remote is configured for this repository.");
        *remote = default_remote(*remotes);
        if (!*remote)
            return op_error(GitErrorKind::NoUpstream,
                            "This repository has multiple remotes. Configure a push remote for this branch before "
                            "publishing it.");
    }
    // Both levels hold a value here: a failed read returned above, and an unset one was filled
    // from the default or refused.
    std::string const remote_name = **remote;
    // A configured name is handed to git as it is; one that git would read as
    // an option is never run.
    if (git::looks_like_option(remote_name))
        return op_error(GitErrorKind::Unknown,
                        fmt::format("Couldn't publish this branch to {}. Check the network and remote URL, then retry.",
                                    remote_name),
                        "the configured remote name looks like a git option");
    // On success -u records the upstream, which the push and pull above require before they run.
    auto pushed = run(checkout, {"push", "--progress", "-u", remote_name, *branch});
    if (pushed.success)
        return git::GitOpResult{fmt::format("Published branch \"{}\" to {} and set its upstream.", *branch, remote_name),
                                std::nullopt, std::nullopt, branch};
    if (git::network_error_kind(pushed.stderr_text) == GitErrorKind::Authentication)
        return op_error(GitErrorKind::Authentication,
                        fmt::format("Git couldn't authenticate with \"{}\". Sign in with your Git credential manager or "
                                    "SSH agent, then retry Publish. For interactive sign-in, run `git push -u {} {}` in "
                                    "the Terminal.",
                                    remote_name, remote_name, *branch),
                        pushed.stderr_text);
    // A push refused as not a fast-forward has no case of its own here: it ends as Unknown, with
    // git's words in raw.
    return op_error(GitErrorKind::Unknown,
                    fmt::format("Couldn't publish this branch to {}. Check the network and remote URL, then retry.",
                                remote_name),
                    pushed.stderr_text);
}

// This and the two functions below take the lock themselves; a caller already holding it has the
// body above to call, with a runner of its choice.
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
