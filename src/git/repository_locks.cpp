#include "git/repository_locks.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/fs.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "runtime/keyed_mutexes.h"

namespace ravel::git {

namespace {

// Process-wide by design: every caller that computes the same key must get the
// same mutex for the whole run. Entries are never removed.
KeyedMutexes& repo_write_locks() {
    static KeyedMutexes locks;
    return locks;
}

}  // namespace

std::string repo_write_key(std::filesystem::path const& repo) {
    std::filesystem::path dir = repo;
    // Outside a repository, or where git gave no answer (logged), the path
    // itself keys the lock: the writes that follow refuse on their own
    // reads.
    auto common = read_git_text(repo, {"rev-parse", "--git-common-dir"}, {.answers = {kNotARepository}});
    if (!common)
        spdlog::warn("[git] the write lock of {} is keyed by its path: {}", path_text(repo), common.error().message());
    if (common && !common->empty()) {
        std::filesystem::path p(*common);
        dir = p.is_absolute() ? p : repo / p;
    }
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dir, ec);
    if (!ec) dir = canonical;
    std::string key = utf8_lossy(dir.native());
    for (char& c : key)
        if (c == '\\') c = '/';
    return key;
}

HandoffMutex& repo_write_lock(std::filesystem::path const& repo) {
    // The map keeps every entry alive, so the reference stays valid.
    return *repo_write_locks().get(repo_write_key(repo));
}

HandoffMutex::Guard lock_repo_write(std::filesystem::path const& repo) { return repo_write_lock(repo).lock(); }

Result<RepositoryMutationGuard, std::string> lock_repository_mutation(std::filesystem::path const& repo) {
    auto process_lock = acquire_worktree_process_lock();
    if (!process_lock) return std::unexpected(fmt::format("Could not lock worktree lifecycle: {}", process_lock.error().text()));
    RepositoryMutationGuard guard;
    guard.process_lock = std::move(*process_lock);
    guard.write = lock_repo_write(repo);
    return guard;
}

}  // namespace ravel::git
