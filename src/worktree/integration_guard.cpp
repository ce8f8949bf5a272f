/*
 * Decides whether a write to a path or a session may go ahead while supervised integrations are
 * active. Both reject functions read the switch, list the guard entries from the database and
 * refuse at the first entry that owns the target. A path is tested by containment first and, for
 * an unverified integration, by comparing shared git directories, which means running git. An
 * unreadable switch, a failed listing or a repository git gave no answer for leads to a refusal
 * too. The acquire function takes the lifecycle guard before checking its paths and hands it to
 * the caller on success.
 */
#include "worktree/integration_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "settings/worktree_roots.h"
#include "storage/merge_integration_guards.h"
#include "worktree/repository_identity.h"

namespace ravel::worktree {

namespace {

std::string ownership_unreadable(std::string const& why) {
    return fmt::format("Couldn't inspect supervised integration ownership: {}", why);
}

// Whether the guards must ask the ledger: the switch is on, or it is unknown
// (an unreadable settings file), in which case they refuse outright.
std::expected<bool, std::string> guards_apply() {
    auto on = read_supervised_git_integration_switch();
    if (!on) return std::unexpected(
                 ownership_unreadable(fmt::format("could not read the supervised Git integration switch: {}", on.error())));
    return *on;
}

using RepositoryIdentityRead = std::expected<std::optional<std::filesystem::path>, std::string>;

// Whether one active receipt owns the path; identity gives the path's
// repository, read once where a receipt asks. A repository identity git gave
// no answer for is an error: the guard refuses rather than let a write
// through.
std::expected<bool, std::string> entry_owns_path(MergeIntegrationGuardPath const& entry,
                                                 std::filesystem::path const& path,
                                                 std::function<RepositoryIdentityRead const&()> const& identity) {
    bool in_worktree = path_is_same_or_descendant(path, entry.source_worktree_path);
    // integration_verified has three states. True narrows the claim to the source worktree, so a
    // write to the project path passes; false and empty (undecodable) continue below.
    if (entry.integration_verified && *entry.integration_verified) return in_worktree;
    if (in_worktree || path_is_same_or_descendant(path, entry.project_path)) return true;
    // An unverified integration owns every checkout of its repository; an
    // undecodable receipt only the paths it names.
    if (!entry.integration_verified) return false;
    // Reached only when an unverified entry does not contain the path, so git is not run for
    // targets settled by containment.
    auto const& own = identity();
    if (!own) return std::unexpected(own.error());
    if (!*own) return false;
    // Either path may supply the match: for a removed worktree the lookup climbs to an existing
    // ancestor, which may lie in no repository, while the project still does.
    for (auto const& named : {entry.project_path, entry.source_worktree_path}) {
        auto theirs = canonical_repository_identity(named);
        if (!theirs) return std::unexpected(theirs.error());
        if (*theirs && same_path_components(**own, **theirs)) return true;
    }
    return false;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> canonical_repository_identity(
    std::filesystem::path const& path) {
    using Found = std::optional<std::filesystem::path>;
    std::filesystem::path current = path;
    struct stat st {};
    // Climbs to something that exists: for /repo/new/file with only /repo present, two steps end
    // at /repo. A relative path such as a/b runs down to the empty path and yields none.
    while (::stat(current.c_str(), &st) != 0) {
        if (current.empty() || !current.has_relative_path() || current.parent_path() == current) return Found();
        current = current.parent_path();
    }
    std::error_code ec;
    auto canonical = std::filesystem::canonical(current, ec);
    if (ec) return Found();
    // For a file, the folder holding it is used, since git has to run in a folder.
    if (!std::filesystem::is_directory(canonical, ec)) {
        if (!canonical.has_parent_path()) return Found();
        canonical = canonical.parent_path();
    }
    // git's words where the folder lies in no repository.
    auto inside = git::read_git(canonical, {"rev-parse", "--git-common-dir"}, {.answers = {git::kNotARepository}});
    if (!inside) return std::unexpected(inside.error().message());
    // A failed read_git above means no answer and is an error; a nonzero code here is an answer,
    // that no repository holds the folder.
    if (inside->code != 0) return Found();
    // git may print this directory relative to where it ran, such as ".git", so the folder goes
    // along with the output.
    auto common = canonical_named_common_dir(canonical, inside->out);
    if (!common) return std::unexpected(common.error());
    return Found(*common);
}

bool paths_refer_to_same_directory(std::filesystem::path const& a, std::filesystem::path const& b) {
    // Equal texts match even when nothing exists there; different texts match only if both are
    // existing directories.
    if (a.native() == b.native()) return true;
    std::error_code ec;
    if (!std::filesystem::is_directory(a, ec) || !std::filesystem::is_directory(b, ec)) return false;
    auto ca = std::filesystem::canonical(a, ec);
    if (ec) return false;
    auto cb = std::filesystem::canonical(b, ec);
    if (ec) return false;
    return same_path_components(ca, cb);
}

bool path_is_same_or_descendant(std::filesystem::path const& path, std::filesystem::path const& root) {
    // The lexical test comes first because it also works for a path that does not exist yet. The
    // canonical test below needs both to exist, and finds a path that reaches root through a link.
    if (path.is_absolute() && root.is_absolute() && has_path_prefix(path, root)) return true;
    std::error_code ec;
    auto r = std::filesystem::canonical(root, ec);
    if (ec || !std::filesystem::is_directory(r, ec)) return false;
    auto p = std::filesystem::canonical(path, ec);
    if (ec) return false;
    return has_path_prefix(p, r);
}

std::expected<bool, std::string> path_is_live_git_checkout_root(std::filesystem::path const& path) {
    // A folder that is not there holds no checkout; git's words say where a
    // folder lies in none.
    struct stat st {};
    // Only a missing folder is settled here; after other stat errors git is still asked.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
    auto top = git::read_git(path, {"rev-parse", "--show-toplevel"}, {.answers = {git::kNotARepository}});
    if (!top) return std::unexpected(top.error().message());
    std::string const text = top->text();
    // A subfolder is no root: for /repo/src git names /repo, which is a different directory.
    // Comparing directories rather than text lets a linked spelling of the root still match.
    return top->code == 0 && !text.empty() && paths_refer_to_same_directory(text, path);
}

std::expected<void, std::string> reject_unsupervised_git_mutation(Database& db, std::string const& path) {
    auto apply = guards_apply();
    if (!apply) return std::unexpected(apply.error());
    if (!*apply) return {};
    auto entries = list_merge_integration_guard_paths(db);
    if (!entries) return std::unexpected(ownership_unreadable(entries.error()));
    std::filesystem::path const target(path);
    std::optional<RepositoryIdentityRead> identity;
    // Filled at the first call and reused for the remaining entries, so the target's repository is
    // looked up at most once per check. A failed lookup is kept as well.
    auto const target_identity = [&]() -> RepositoryIdentityRead const& {
        if (!identity) identity = canonical_repository_identity(target);
        return *identity;
    };
    for (auto const& entry : *entries) {
        auto owns = entry_owns_path(entry, target, target_identity);
        // An entry whose ownership can't be told ends the walk with a refusal, without asking the
        // entries after it.
        if (!owns) return std::unexpected(ownership_unreadable(owns.error()));
        if (!*owns) continue;
        spdlog::debug("[merge-integration] guard rejected repository mutation: run={} path={} decodable={}",
                      entry.run_id, path, entry.integration_verified.has_value());
        return std::unexpected(fmt::format(
            "Supervised Git integration {} owns this repository/worktree. Continue or safely cancel its persistent "
            "receipt before running another repository write.",
            entry.run_id));
    }
    return {};
}

std::expected<void, std::string> reject_unsupervised_session_mutation(Database& db, std::string const& session_id) {
    auto apply = guards_apply();
    if (!apply) return std::unexpected(apply.error());
    if (!*apply) return {};
    auto entries = list_merge_integration_guard_paths(db);
    if (!entries) return std::unexpected(ownership_unreadable(entries.error()));
    for (auto const& entry : *entries) {
        // The session id alone decides, whatever the verified state: a verified integration gives
        // up the project path but still holds its session.
        if (entry.current_session_id != session_id) continue;
        spdlog::debug("[merge-integration] guard rejected session mutation: run={} session={} decodable={}",
                      entry.run_id, session_id, entry.integration_verified.has_value());
        return std::unexpected(fmt::format(
            "Supervised Git integration {} owns this session. Continue or safely cancel its persistent receipt before "
            "changing the session.",
            entry.run_id));
    }
    return {};
}

std::expected<WorktreeLifecycleGuard, std::string> acquire_unsupervised_repository_mutation_guard(
    AppState& state, std::vector<std::string> const& paths) {
    // Taken before the checks, so they run with the guard held and the caller can write under the
    // same guard.
    auto guard = acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(guard.error());
    for (auto const& path : paths) {
        // Blank texts name no target and are skipped; a list of nothing else yields the guard
        // without a check.
        if (trim(path).empty()) continue;
        if (auto allowed = reject_unsupervised_git_mutation(*state.db, path); !allowed)
            return std::unexpected(allowed.error());  // the guard is released here
    }
    return std::move(*guard);
}

}  // namespace ravel::worktree
