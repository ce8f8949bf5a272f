// Per-repository write locks: one process-wide mutex per canonical common git
// directory, shared by every worktree of the repository.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/result.h"
#include "git/lifecycle_lock.h"

namespace ravel::git {

/// The write permission of one repository. Unlike std::mutex it may be
/// released on another thread than the one that took it, so a guard can move
/// into a pool task.
class RepoWriteMutex {
public:
    void lock();
    void unlock();
    bool try_lock();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool locked_ = false;
};

/// Owns a RepoWriteMutex until destroyed (movable across threads).
class RepoWriteGuard {
public:
    RepoWriteGuard() = default;
    explicit RepoWriteGuard(RepoWriteMutex& m) : mutex_(&m) { m.lock(); }
    RepoWriteGuard(RepoWriteGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    RepoWriteGuard& operator=(RepoWriteGuard&& o) noexcept {
        if (this != &o) {
            release();
            mutex_ = std::exchange(o.mutex_, nullptr);
        }
        return *this;
    }
    ~RepoWriteGuard() { release(); }
    bool owns() const { return mutex_ != nullptr; }
    void release() {
        if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

private:
    RepoWriteMutex* mutex_ = nullptr;
};

/// The key of a repository: its canonical common git directory as text
/// (the path itself when git cannot tell).
std::string repo_write_key(std::filesystem::path const& repo);

/// The repository's write mutex, valid for the rest of the process.
RepoWriteMutex& repo_write_lock(std::filesystem::path const& repo);

/// Waits for the repository's write mutex.
RepoWriteGuard lock_repo_write(std::filesystem::path const& repo);

/// The lifecycle file lock plus the repository write mutex. Destruction
/// releases the mutex first, then the file lock.
struct RepositoryMutationGuard {
    WorktreeProcessLock process_lock;  // released last (declared first)
    RepoWriteGuard write;
};

/// Takes the lifecycle file lock, then the repository's write mutex; fails
/// with "Could not lock worktree lifecycle: {}".
Result<RepositoryMutationGuard, std::string> lock_repository_mutation(std::filesystem::path const& repo);

}  // namespace ravel::git
