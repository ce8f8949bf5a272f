/*
 * Runs git commands against remotes, turns their failures into typed errors, looks up a branch on
 * a remote, and sets a local branch's upstream. Remote reads pass through read_remote, which
 * forbids credential prompts, redacts git's words and lets network_error sort them by known
 * fragments. Setting the upstream works on local refs and configuration instead: it takes the
 * mutation lock, checks the caller's proof, writes, and reads the setting back before answering.
 */
#include "git_expert/network.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git/write_runners.h"
#include "git_changes/git_answers.h"
#include "git_expert/mutation_lock.h"

namespace ravel::git_expert {

git::GitRun run_network(Path const& project, std::vector<std::string> const& args) {
    return git::run_git_network_full(project, args);
}

// Sorts a failure by the text git printed. The text is lower-cased for the search, so the
// fragments must be written in lower case. raw goes into the error unchanged, so it has to be
// redacted before it comes here, as read_remote does.
GitOpError network_error(std::string message, std::string raw) {
    static constexpr std::array<std::string_view, 6> kAuthentication = {
        "authentication failed",          "could not read username", "terminal prompts disabled",
        "permission denied (publickey)", "http 401",                "http 403"};
    static constexpr std::array<std::string_view, 3> kRejected = {"non-fast-forward", "stale info", "fetch first"};
    auto const lower = to_lower_ascii(raw);
    auto any = [&](auto const& fragments) {
        return std::any_of(fragments.begin(), fragments.end(),
                           [&](std::string_view f) { return lower.find(f) != std::string::npos; });
    };
    // Authentication is tried first and wins when both lists match. A text with "(fetch first)"
    // and no credential fragment becomes NonFastForward.
    auto kind = any(kAuthentication) ? GitErrorKind::Authentication
                : any(kRejected)     ? GitErrorKind::NonFastForward
                                     : GitErrorKind::Unknown;
    return error(kind, std::move(message), std::move(raw));
}

Outcome<std::string> read_remote(Path const& project, std::vector<std::string> const& args, std::string message) {
    git::GitReadOptions options;
    options.deadline = git::kNetworkDeadline;
    // Nobody can answer a prompt here, so git, its credential manager and ssh are told to fail
    // instead of waiting until the deadline. Git then says "terminal prompts disabled", one of the
    // fragments network_error knows.
    options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}, {"SSH_ASKPASS_REQUIRE", "never"}};
    auto run = git::read_git_text(project, args, options);
    if (run) return std::move(*run);
    auto const& none = run.error();
    // git that reached its end and said why: the remote refused, could not
    // be reached or asked for credentials.
    if (none.cause == git::GitNoAnswer::Cause::Exit && !none.words.empty())
        return std::unexpected(network_error(std::move(message), redact_text(none.words)));
    // No usable words from git, or a run that did not end by itself: the kind is Unknown, with no
    // guess from the text.
    return std::unexpected(error(GitErrorKind::Unknown, std::move(message), redact_text(none.message())));
}

// Returns the commit id a remote has for one branch. ref must be the full name, such as
// refs/heads/main, because it is compared with the name column of ls-remote as it stands.
Outcome<std::string> ls_remote_branch(Path const& project, std::string const& remote, std::string const& ref) {
    auto listed = TRY(read_remote(project, {"ls-remote", "--heads", remote, ref},
                                  fmt::format("Couldn't verify branch '{}' on remote '{}'.", ref, remote)));
    std::vector<std::string> ids;
    for (auto line : git::split_lines(listed)) {
        auto words = split_words(line);
        // ls-remote matches a pattern against the end of a name, so refs/heads/main can also list
        // refs/heads/x/refs/heads/main; the exact comparison drops such lines.
        if (words.size() >= 2 && words[1] == ref) ids.push_back(words[0]);
    }
    // unique removes neighbouring duplicates, hence the sort. Two lines with one id count as one
    // answer, while no line or two different ids are refused.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() != 1)
        return std::unexpected(error(GitErrorKind::BranchNotFound,
                                     fmt::format("Remote branch '{}' does not exist or is ambiguous.", ref),
                                     "ls-remote did not return exactly one immutable branch object"));
    if (!is_commit_id_text(ids[0]))
        return std::unexpected(error(GitErrorKind::InvalidName, "The selected commit id is invalid.", ids[0]));
    return ids[0];
}

Outcome<GitRemoteMutationResult> set_git_upstream(Path const& project, ExpertRefTarget const& local_branch,
                                                  ExpertRefTarget const& remote_branch,
                                                  RemoteConfigProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_remote_proof(project, expected));
    if (local_branch.kind != ExpertRefKind::LocalBranch || remote_branch.kind != ExpertRefKind::RemoteBranch)
        return std::unexpected(error(GitErrorKind::InvalidName,
                                     "Choose one local branch and one remote branch for tracking.",
                                     "invalid ref kinds for upstream"));
    // The results are dropped: both calls are there to return an error if either ref does not
    // resolve.
    TRY(resolve_target(project, local_branch));
    TRY(resolve_target(project, remote_branch));
    auto const remotes = TRY(list_remotes_impl(project));

    // The remote whose name, a slash and at least one more character begin
    // the remote-tracking name; the longest such name wins.
    std::optional<std::string> owner;
    for (auto const& r : remotes) {
        auto const& n = remote_branch.name;
        // The length test comes first and keeps the index in range. For team/a/main with remotes
        // team and team/a, both fit and team/a wins; the bare name team/ fits neither.
        if (n.size() > r.name.size() + 1 && n.starts_with(r.name) && n[r.name.size()] == '/' &&
            (!owner || r.name.size() > owner->size()))
            owner = r.name;
    }
    if (!owner)
        return std::unexpected(error(GitErrorKind::InvalidName, "The selected remote branch identity is invalid.",
                                     remote_branch.name));

    // The full refs/remotes/ name keeps git from taking a local branch or tag of the same short
    // name as the upstream.
    auto run = git::run_git_full(
        project, {"branch", "--set-upstream-to=refs/remotes/" + remote_branch.name, local_branch.name});
    if (!run.success)
        return std::unexpected(error(GitErrorKind::Unknown,
                                     fmt::format("Couldn't set the upstream for '{}'.", local_branch.name),
                                     redact_text(run.stderr_text)));
    // The configuration is already written at this point, so an error from here on does not mean
    // that nothing changed; the message for a failed read says so.
    auto upstream = TRY(git_changes::answered(
        git::read_git_text(project, {"for-each-ref", "--format=%(upstream)", "refs/heads/" + local_branch.name}),
        fmt::format("Git set the upstream for '{}', but it could not be read back.", local_branch.name)));
    // %(upstream) prints the full ref name, so it is compared with the same refs/remotes/ form
    // that was set.
    if (upstream != "refs/remotes/" + remote_branch.name) return std::unexpected(stale_error("branch upstream"));
    return mutation_remote_result(
        project, fmt::format("Set '{}' to track '{}'.", local_branch.name, remote_branch.name), owner);
}

}  // namespace ravel::git_expert
