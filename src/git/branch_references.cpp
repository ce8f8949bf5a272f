/*
 * Turns questions about HEAD, branches, remotes and worktrees into git runs, and sorts each result
 * into a value, an absence git itself reported, or the reason git gave no answer. Small readers
 * wrap a single git command; the larger checks combine them and pass a failed read upward instead
 * of taking it for "no". ref_moving_branch is the exception: it falls back to the branch's own
 * ref. No results are kept between calls, so two calls can see different repository states, and a
 * caller that needs them to agree must hold the lock or compare commits itself.
 */
#include "git/branch_references.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/worktree_records.h"

namespace ravel::git {

namespace {

// The lines of git's output: split at "\n", a "\r" before it dropped.
std::vector<std::string_view> output_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Blank lines inside are
    // kept, but a final line feed adds none: "a\n\nb\n" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The last line may lack a line feed. Without this exit, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// For an ordinary ref %(symref:short) prints an empty line, so only symbolic refs such as
// refs/remotes/origin/HEAD contribute. "origin/main" is stored as "main", and "origin/feature/x"
// as "feature/x". Remotes that share a default name collapse into one entry.
GitRead<std::set<std::string>> remote_default_branches(std::filesystem::path const& checkout) {
    auto listed = read_git_text(checkout, {"for-each-ref", "--format=%(symref:short)", "refs/remotes"});
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::set<std::string> out;
    for (auto line : output_lines(*listed)) {
        line = trim(line);
        auto slash = line.find('/');
        if (line.empty() || slash == std::string_view::npos) continue;
        out.emplace(line.substr(slash + 1));
    }
    return out;
}

std::string main_checkout_reason(std::string const& name) {
    return fmt::format(
        "Branch \"{}\" is checked out in Current checkout. Switch Current checkout to another branch before deleting "
        "it.",
        name);
}

std::string remote_default_reason(std::string const& name) {
    return fmt::format(
        "Branch \"{}\" is advertised as a remote's default branch. Change the remote default branch before deleting "
        "it.",
        name);
}

}  // namespace

GitOpError unanswered(GitNoAnswer const& none) {
    if (auto why = none.guard_refusal()) return refused_repository_error(*why);
    return none.refusal();
}

std::unexpected<GitOpError> refuse_unanswered(GitNoAnswer const& none) { return std::unexpected(unanswered(none)); }

GitRead<std::optional<std::string>> read_head_commit(std::filesystem::path const& checkout) {
    return read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", "HEAD"}, kQuietAbsence);
}

GitRead<std::optional<std::string>> read_checked_out_branch(std::filesystem::path const& checkout) {
    // By default symbolic-ref follows a chain to its end, so with HEAD -> refs/heads/alias ->
    // refs/heads/main this reads main, not alias.
    auto ref = read_git_lookup(checkout, {"symbolic-ref", "-q", "HEAD"}, kQuietAbsence);
    if (!ref) return ref;
    return branch_of_ref(*ref);
}

GitRead<std::optional<std::string>> read_upstream_name(std::filesystem::path const& checkout) {
    GitReadOptions options;
    // git explains a missing upstream in several ways, so the whole list is accepted here. Such a
    // run comes back as a completed answer with a non-zero code, which is turned into none below.
    options.answers.assign(std::begin(kNoUpstream), std::end(kNoUpstream));
    auto upstream = read_git(checkout, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, options);
    if (!upstream) return std::unexpected(std::move(upstream.error()));
    std::string name = upstream->text();
    if (upstream->code != 0 || name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(name));
}

GitRead<bool> read_checkout_holds(std::filesystem::path const& checkout, std::optional<std::string> const& branch,
                                  std::string const& commit) {
    auto named = read_checked_out_branch(checkout);
    if (!named) return std::unexpected(std::move(named.error()));
    // Two empty optionals compare equal, so an expected detached HEAD matches a detached one. A
    // mismatch ends here and saves the second git run.
    if (*named != branch) return false;
    auto head = read_head_commit(checkout);
    if (!head) return std::unexpected(std::move(head.error()));
    // An unborn HEAD has no commit and so equals no string. The comparison is textual: commit must
    // be the full id as git prints it, and an abbreviation gives false.
    return *head == commit;
}

GitRead<std::vector<WorktreeRecord>> read_worktree_list(std::filesystem::path const& checkout,
                                                        ManagedPathTest const& is_managed) {
    auto listed = read_git_output(checkout, {"worktree", "list", "--porcelain"});
    if (!listed) return std::unexpected(std::move(listed.error()));
    return parse_worktree_porcelain(*listed, is_managed);
}

std::optional<std::string> branch_ref(std::optional<std::string> const& branch) {
    if (!branch) return std::nullopt;
    return "refs/heads/" + *branch;
}

std::optional<std::string> branch_of_ref(std::optional<std::string> const& ref) {
    constexpr std::string_view kHeads = "refs/heads/";
    // Only the prefix is cut, so slashes in the branch name survive: "refs/heads/feature/x" gives
    // "feature/x".
    if (!ref || !ref->starts_with(kHeads)) return std::nullopt;
    return ref->substr(kHeads.size());
}

std::string ref_moving_branch(std::filesystem::path const& checkout, std::string const& branch) {
    std::string own = "refs/heads/" + branch;
    // Reads a single step of the chain, where read_checked_out_branch reads its end. Comparing the
    // two shows whether HEAD gets to the branch through an alias.
    auto const named = read_git_lookup(checkout, {"symbolic-ref", "--no-recurse", "-q", "HEAD"}, kQuietAbsence);
    // The order matters: the value is dereferenced only once the read is known to have succeeded
    // and found a ref. A detached HEAD, or one that names the branch directly, needs no second
    // read.
    if (!named || !*named || **named == own || !(*named)->starts_with("refs/heads/")) return own;
    auto const reached = read_checked_out_branch(checkout);
    // With HEAD -> alias -> main and branch "main", this returns "refs/heads/alias". With HEAD on
    // an unrelated "dev", the end of the chain is "dev" and main's own ref is returned.
    return reached && *reached == branch ? **named : own;
}

GitRead<bool> branch_exists(std::filesystem::path const& checkout, std::string const& name) {
    auto sha = exact_local_branch_sha(checkout, name);
    if (!sha) return std::unexpected(std::move(sha.error()));
    return sha->has_value();
}

GitRead<std::optional<RemoteHead>> read_remote_head(std::filesystem::path const& checkout, std::string_view remote,
                                                    Duration deadline) {
    // Both runs below get the full deadline each; it is not split between them.
    GitReadOptions const quiet{.deadline = deadline, .answers = {kQuietAbsence}};
    auto named = read_git(checkout, {"symbolic-ref", "--quiet", "--short", fmt::format("refs/remotes/{}/HEAD", remote)},
                          quiet);
    if (!named) return std::unexpected(std::move(named.error()));
    // This short name goes back to git with "^{commit}", which demands that it lead to a commit.
    // --end-of-options keeps a name with a leading dash from being read as an option.
    std::string branch = named->text();
    if (named->code != 0 || branch.empty()) return std::nullopt;
    // git reads a symbolic ref without following it: whether the ref it
    // names is there is asked of the ref itself.
    auto commit = read_git(checkout, {"rev-parse", "--verify", "--quiet", "--end-of-options", branch + "^{commit}"},
                           quiet);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (commit->code != 0 || commit->text().empty()) return std::nullopt;
    return RemoteHead{std::move(branch), commit->text()};
}

GitRead<bool> read_is_remote_default_branch(std::filesystem::path const& checkout, std::string const& name) {
    auto defaults = remote_default_branches(checkout);
    if (!defaults) return std::unexpected(std::move(defaults.error()));
    // The remote is not part of the match: if the HEAD of any remote names its "main", then "main"
    // matches, while "origin/main" does not.
    return defaults->contains(name);
}

GitRead<std::optional<std::string>> read_protected_branch_reason(std::filesystem::path const& checkout,
                                                                 std::string const& name) {
    auto listed = read_git_text(checkout, {"worktree", "list", "--porcelain"});
    if (!listed) return std::unexpected(std::move(listed.error()));
    constexpr std::string_view kBranchLine = "branch refs/heads/";
    for (auto line : output_lines(*listed)) {
        // git lists the main checkout first and ends each record with a blank line. Stopping here
        // keeps branches of linked worktrees from counting as the main checkout's, also when the
        // main one is detached and has no branch line.
        if (trim(line).empty()) break;
        if (!starts_with(line, kBranchLine)) continue;
        if (line.substr(kBranchLine.size()) == name) return main_checkout_reason(name);
        break;
    }
    // Asked second, so a branch that is protected on both counts gets the main checkout message.
    auto is_default = read_is_remote_default_branch(checkout, name);
    if (!is_default) return std::unexpected(std::move(is_default.error()));
    if (*is_default) return remote_default_reason(name);
    return std::nullopt;
}

std::expected<bool, GitOpError> strict_is_ancestor(std::filesystem::path const& checkout,
                                                        std::string const& ancestor, std::string const& descendant) {
    auto run = read_git(checkout, {"merge-base", "--is-ancestor", ancestor, descendant}, {.answers = {kQuietAbsence}});
    // Exit 1 is git's plain "no" and is let through as an answer. Other failures, such as an
    // unknown commit (exit 128), end up in the error below.
    if (run) return run->code == 0;
    return op_error(GitErrorKind::Unknown, "Git could not verify the required commit ancestry.", run.error().message());
}

std::unexpected<GitOpError> not_a_repo() {
    return op_error(GitErrorKind::NotARepo, "This folder is not a Git repository.");
}

std::unexpected<GitOpError> branch_gone(std::string const& name) {
    return op_error(GitErrorKind::BranchNotFound, fmt::format("Branch \"{}\" no longer exists.", name));
}

std::optional<std::uint32_t> parse_u32_count(std::string_view text) {
    text = trim(text);
    // Only one sign is dropped: "+12" gives 12, while "++1" and "-1" fail because from_chars
    // accepts no sign for an unsigned value.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error code catches missing digits and overflow (4294967296); the end pointer catches
    // trailing text, as in "12a".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::expected<void, GitOpError> validate_local_branch_name(std::filesystem::path const& checkout,
                                                                std::string const& name) {
    // git would accept "refs/heads/-x" as a well-formed ref, so the dash has to be caught here. An
    // empty name passes this test and is rejected by git, because "refs/heads/" ends in a slash.
    if (!name.empty() && name.front() == '-')
        return op_error(GitErrorKind::InvalidName, "Branch names cannot start with a dash.",
                             "leading-dash branch name rejected before invoking git");
    auto run = read_git(checkout, {"check-ref-format", "refs/heads/" + name}, {.answers = {kQuietAbsence}});
    if (!run) return refuse_unanswered(run.error());
    if (run->code != 0)
        return op_error(GitErrorKind::InvalidName, "That branch name is not valid.", std::string(trim(run->err)));
    return {};
}

std::expected<ResolvedBranchTarget, GitOpError> resolve_branch_target(std::filesystem::path const& checkout,
                                                                           std::string const& name, bool is_remote) {
    ResolvedBranchTarget t;
    t.name = std::string(trim(name));
    t.is_remote = is_remote;
    if (t.name.empty()) return op_error(GitErrorKind::BranchNotFound, "Choose a branch to continue.");
    if (is_remote) {
        auto slash = t.name.find('/');
        if (slash == std::string::npos)
            return op_error(GitErrorKind::BranchNotFound, "That remote branch name is incomplete.");
        // "origin/feature/x" gives "feature/x", since only the first slash separates the remote.
        // "origin/" leaves nothing and "origin/HEAD" leaves the pointer; both are refused next.
        t.local_name = t.name.substr(slash + 1);
        if (t.local_name.empty() || t.local_name == "HEAD")
            return op_error(GitErrorKind::BranchNotFound,
                                 "Choose a remote branch, not the remote's default-branch pointer.");
        if (auto valid = validate_local_branch_name(checkout, t.local_name); !valid)
            return std::unexpected(valid.error());
        t.full_ref = "refs/remotes/" + t.name;
    } else {
        if (auto valid = validate_local_branch_name(checkout, t.name); !valid) return std::unexpected(valid.error());
        t.local_name = t.name;
        t.full_ref = "refs/heads/" + t.name;
    }
    // The full ref keeps a tag or another ref with the same short name from answering, and
    // "^{commit}" makes sure that sha is a commit.
    auto run = read_git(checkout, {"rev-parse", "--verify", "--quiet", t.full_ref + "^{commit}"},
                        {.answers = {kQuietAbsence}});
    if (!run) return refuse_unanswered(run.error());
    t.sha = run->text();
    if (run->code != 0 || t.sha.empty())
        return op_error(GitErrorKind::BranchNotFound,
                             fmt::format("Branch \"{}\" no longer exists. Refresh branches and try again.", t.name),
                             std::string(trim(run->err)));
    return t;
}

GitRead<std::optional<std::string>> exact_local_branch_sha(std::filesystem::path const& checkout,
                                                           std::string const& name) {
    auto sha = read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}, kQuietAbsence);
    // Empty output counts as no branch, so a present value always holds text and branch_exists can
    // rely on has_value alone.
    if (sha && *sha && (*sha)->empty()) return std::optional<std::string>();
    return sha;
}

GitRead<std::optional<std::string>> branch_remote(std::filesystem::path const& checkout, std::string const& name) {
    auto remote = read_git_lookup(checkout, {"config", "--get", fmt::format("branch.{}.remote", name)}, kQuietAbsence);
    // "." is git's notation for an upstream in the same repository, so there is no remote to name.
    if (remote && *remote && (**remote == "." || (*remote)->empty())) return std::optional<std::string>();
    return remote;
}

std::expected<std::string, GitOpError> require_full_commit_id(std::string_view label, std::string_view value) {
    std::string_view id = trim(value);
    // 40 digits is a SHA-1 id and 64 a SHA-256 one, so an abbreviation such as "abc1234" is
    // refused. The cast is needed because isxdigit is undefined for negative char values.
    bool hex = (id.size() == 40 || id.size() == 64) &&
               std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex)
        return op_error(GitErrorKind::InvalidName, fmt::format("The {} is not a complete Git commit ID.", label),
                             fmt::format("{}: {}", label, debug_quote(id)));
    // git prints ids in lower case, so the result can be compared byte for byte with what the
    // readers return.
    return to_lower_ascii(id);
}

GitOpError stale_ref_error(std::string const& name) {
    return GitOpError::make(
        GitErrorKind::StalePreview,
        fmt::format("Branch \"{}\" changed after you selected it. Refresh branches and review it again.", name));
}

std::expected<void, GitOpError> verify_expected_sha(ResolvedBranchTarget const& target,
                                                         std::optional<std::string> const& expected) {
    // Without an expected id the check is skipped entirely. The same id in upper case counts as
    // changed.
    if (!expected || *expected == target.sha) return {};
    return std::unexpected(stale_ref_error(target.name));
}

GitRead<std::optional<std::string>> read_branch_worktree_holder(std::filesystem::path const& checkout,
                                                                std::string const& branch) {
    auto records = read_worktree_list(checkout);
    if (!records) return std::unexpected(std::move(records.error()));
    for (auto const& record : *records) {
        // A prunable record is one git considers stale, so it does not hold its branch; a record
        // without a branch, such as a detached checkout, cannot hold one.
        if (record.prunable || !record.branch) continue;
        // The asking checkout is left out, so a branch checked out only there gives none.
        // Otherwise the first match in git's order wins.
        if (*record.branch == branch && !same_checkout_path(checkout, record.path)) return record.path;
    }
    return std::optional<std::string>();
}

bool same_checkout_path(std::filesystem::path const& a, std::filesystem::path const& b) {
    std::error_code ea, eb;
    auto ca = std::filesystem::canonical(a, ea);
    auto cb = std::filesystem::canonical(b, eb);
    // canonical resolves symbolic links but needs the path to exist. If either call fails, both
    // sides are compared as text, so a resolved path is never set against an unresolved one.
    if (!ea && !eb) return ca == cb;
    return normalized_path_key(a.native()) == normalized_path_key(b.native());
}

// Works on the text alone: "C:\\repo\\" becomes "C:/repo", while "..", links and letter case stay
// as they are. "/" becomes empty.
std::string normalized_path_key(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace ravel::git
