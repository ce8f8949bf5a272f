#include "git/repository_locks.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_runner.h"

namespace ravel::git {

void RepoWriteMutex::lock() {
    std::unique_lock lk(mutex_);
    released_.wait(lk, [this] { return !locked_; });
    locked_ = true;
}

bool RepoWriteMutex::try_lock() {
    std::lock_guard lk(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void RepoWriteMutex::unlock() {
    {
        std::lock_guard lk(mutex_);
        locked_ = false;
    }
    released_.notify_one();
}

namespace {

// Process-wide by design: every caller that computes the same key must get the
// same mutex for the whole run. Entries are never removed.
struct RepoWriteLocks {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RepoWriteMutex>> by_key;
};

RepoWriteLocks& repo_write_locks() {
    static RepoWriteLocks locks;
    return locks;
}

}  // namespace

std::string repo_write_key(std::filesystem::path const& repo) {
    std::filesystem::path dir = repo;
    if (auto common = run_git(repo, {"rev-parse", "--git-common-dir"})) {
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

RepoWriteMutex& repo_write_lock(std::filesystem::path const& repo) {
    std::string key = repo_write_key(repo);
    auto& locks = repo_write_locks();
    std::lock_guard lk(locks.mutex);
    auto& slot = locks.by_key[key];
    if (!slot) slot = std::make_unique<RepoWriteMutex>();
    return *slot;
}

RepoWriteGuard lock_repo_write(std::filesystem::path const& repo) { return RepoWriteGuard(repo_write_lock(repo)); }

Result<RepositoryMutationGuard, std::string> lock_repository_mutation(std::filesystem::path const& repo) {
    auto process_lock = acquire_worktree_process_lock();
    if (!process_lock) return std::unexpected(fmt::format("Could not lock worktree lifecycle: {}", process_lock.error().text()));
    RepositoryMutationGuard guard;
    guard.process_lock = std::move(*process_lock);
    guard.write = lock_repo_write(repo);
    return guard;
}

}  // namespace ravel::git
