/*
 * Decides where isolated checkouts live and which paths count as managed. The home override, when
 * set, rules out the roots from the settings in every function here that picks or tests roots. A
 * checkout's path joins a root, a hash of the project path and a slug of the branch, so the
 * checkouts of one project share a directory under a root. The lifecycle guard joins a mutex
 * within the process to a file lock.
 */
#include "worktree/worktree_roots.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/app_paths.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/unicode.h"
#include "settings/worktree_roots.h"
#include "worktree/repository_identity.h"

namespace ravel::worktree {

namespace {

}  // namespace

std::filesystem::path worktrees_root_for() {
    if (git::ravelthorn_home_env()) return git::worktrees_root();
    if (auto isolated = worktree_storage_roots().first) return *isolated;
    return git::default_worktrees_root();
}

bool is_under_any_ravelthorn_root(std::filesystem::path const& path) {
    // Tested before the override because this root counts either way; with the override set it is
    // the only managed one.
    if (path_is_under(path, git::worktrees_root())) return true;
    if (git::ravelthorn_home_env()) return false;
    auto [isolated, managed] = worktree_storage_roots();
    if (isolated && path_is_under(path, *isolated)) return true;
    for (auto const& root : managed)
        if (path_is_under(path, root)) return true;
    return false;
}

void push_unique_root(std::vector<std::filesystem::path>& roots, std::filesystem::path const& root) {
    for (auto const& r : roots)
        if (same_path_components(r, root)) return;
    roots.push_back(root);
}

std::vector<std::filesystem::path> worktree_roots_for_gc() {
    if (git::ravelthorn_home_env()) return {git::worktrees_root()};
    auto [isolated, managed] = worktree_storage_roots();
    std::vector<std::filesystem::path> roots;
    // The isolated root comes first, or the default where none is set. The default is pushed again
    // at the end so that it is still walked when the settings name another root; if it is already
    // listed, that push does nothing.
    push_unique_root(roots, isolated.value_or(git::default_worktrees_root()));
    for (auto const& m : managed) push_unique_root(roots, m);
    push_unique_root(roots, git::default_worktrees_root());
    return roots;
}

std::string repo_fingerprint(std::string_view project_path) {
    std::error_code ec;
    // canonical resolves links but needs an existing path. Two spellings of one existing folder
    // therefore share a fingerprint, while a path that cannot be resolved is hashed as given.
    auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(project_path)), ec);
    std::string text = ec ? utf8_lossy(project_path) : utf8_lossy(canonical.native());
    std::string const lower = unicode_full_lower(text);
    // The product wraps modulo 2^64 by design. A change to the constants, the lower-casing or the
    // byte order of the steps would move the checkout path of existing projects.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : lower) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

// Runs of "-" inside the slug are not collapsed, only the ends are stripped: "/fix_ü/" becomes
// "-fix---" and then "fix", while "a/_b" becomes "a--b".
std::string sanitize_branch_slug(std::string_view branch) {
    std::string out;
    auto it = branch.begin();
    while (it != branch.end()) {
        unsigned char c = static_cast<unsigned char>(*it);
        if (c < 0x80) {
            out += std::isalnum(c) ? static_cast<char>(c) : '-';
            ++it;
            continue;
        }
        // One "-" per non-ASCII character, whatever its encoded length.
        out += '-';
        // The first byte is consumed unconditionally, so the loop advances even on a stray
        // continuation byte; the bytes of the form 10xxxxxx after it belong to the same character.
        ++it;
        while (it != branch.end() && (static_cast<unsigned char>(*it) & 0xC0) == 0x80) ++it;
    }
    std::size_t start = out.find_first_not_of('-');
    if (start == std::string::npos) return "wt";
    std::size_t end = out.find_last_not_of('-');
    return out.substr(start, end - start + 1);
}

std::filesystem::path worktree_path_under_root(std::filesystem::path const& root, std::string_view project_path,
                                               std::string_view branch) {
    return root / repo_fingerprint(project_path) / sanitize_branch_slug(branch);
}

Result<WorktreeLifecycleGuard, std::string> acquire_worktree_lifecycle_guard(
    std::shared_ptr<WorktreeLifecycleMutex> const& mutex) {
    WorktreeLifecycleGuard guard;
    guard.mutex = mutex;
    // The mutex comes before the file lock, so threads sharing it queue here and one at a time
    // goes on to the file lock. If that lock fails, the guard's destruction releases the mutex.
    guard.mutex_guard = mutex->lock();
    auto lock = git::acquire_worktree_process_lock();
    if (!lock) return std::unexpected(fmt::format("Could not lock worktree lifecycle: {}", lock.error().text()));
    guard.process_lock = std::move(*lock);
    return guard;
}

Result<WorktreeLifecycleGuard, std::string> acquire_worktree_lifecycle_guard(AppState& state) {
    return acquire_worktree_lifecycle_guard(state.worktree_lifecycle_lock);
}

}  // namespace ravel::worktree
