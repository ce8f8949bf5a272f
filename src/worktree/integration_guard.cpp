#include "worktree/integration_guard.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/git_runner.h"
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

bool identities_match(std::optional<std::filesystem::path> const& a, std::optional<std::filesystem::path> const& b) {
    return a && b && same_path_components(*a, *b);
}

// Whether one active receipt owns the path (identity: that of the path).
bool entry_owns_path(MergeIntegrationGuardPath const& entry, std::filesystem::path const& path,
                     std::optional<std::filesystem::path> const& identity) {
    bool in_worktree = path_is_same_or_descendant(path, entry.source_worktree_path);
    if (entry.integration_verified && *entry.integration_verified) return in_worktree;
    if (in_worktree || path_is_same_or_descendant(path, entry.project_path)) return true;
    // An unverified integration owns every checkout of its repository; an
    // undecodable receipt only the paths it names.
    if (!entry.integration_verified || !identity) return false;
    return identities_match(identity, canonical_repository_identity(entry.project_path)) ||
           identities_match(identity, canonical_repository_identity(entry.source_worktree_path));
}

}  // namespace

std::optional<std::filesystem::path> canonical_repository_identity(std::filesystem::path const& path) {
    std::filesystem::path current = path;
    struct stat st {};
    while (::stat(current.c_str(), &st) != 0) {
        if (current.empty() || !current.has_relative_path() || current.parent_path() == current) return std::nullopt;
        current = current.parent_path();
    }
    std::error_code ec;
    auto canonical = std::filesystem::canonical(current, ec);
    if (ec) return std::nullopt;
    if (!std::filesystem::is_directory(canonical, ec)) {
        if (!canonical.has_parent_path()) return std::nullopt;
        canonical = canonical.parent_path();
    }
    auto common = canonical_git_common_dir(canonical);
    if (!common) return std::nullopt;
    return *common;
}

bool paths_refer_to_same_directory(std::filesystem::path const& a, std::filesystem::path const& b) {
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
    if (path.is_absolute() && root.is_absolute() && has_path_prefix(path, root)) return true;
    std::error_code ec;
    auto r = std::filesystem::canonical(root, ec);
    if (ec || !std::filesystem::is_directory(r, ec)) return false;
    auto p = std::filesystem::canonical(path, ec);
    if (ec) return false;
    return has_path_prefix(p, r);
}

bool path_is_live_git_checkout_root(std::filesystem::path const& path) {
    auto top = git::run_git_full(path, {"rev-parse", "--show-toplevel"});
    return top.success && !top.stdout_text.empty() && paths_refer_to_same_directory(top.stdout_text, path);
}

std::expected<void, std::string> reject_unsupervised_git_mutation(Database& db, std::string const& path) {
    auto apply = guards_apply();
    if (!apply) return std::unexpected(apply.error());
    if (!*apply) return {};
    auto entries = list_merge_integration_guard_paths(db);
    if (!entries) return std::unexpected(ownership_unreadable(entries.error()));
    std::filesystem::path const target(path);
    auto const identity = canonical_repository_identity(target);
    for (auto const& entry : *entries) {
        if (!entry_owns_path(entry, target, identity)) continue;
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
    auto guard = acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(guard.error());
    for (auto const& path : paths) {
        if (trim(path).empty()) continue;
        if (auto allowed = reject_unsupervised_git_mutation(*state.db, path); !allowed)
            return std::unexpected(allowed.error());  // the guard is released here
    }
    return std::move(*guard);
}

}  // namespace ravel::worktree
