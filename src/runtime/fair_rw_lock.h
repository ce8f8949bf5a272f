// FairRwLock: a read-write lock served in arrival order, with guards that may
// be released on another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "runtime/detail/waiter_list.h"

namespace ravel {

/// Any number of readers or one writer. Requests are served in arrival
/// order: a waiting writer holds back every reader that arrives after it
/// (readers that queued before it still go first), so neither side starves.
/// Guards are movable and may be released on any thread. Not re-entrant.
class FairRwLock {
public:
    using Clock = std::chrono::steady_clock;

    /// Shared ownership (or nothing, when an attempt failed).
    class [[nodiscard]] ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&& other) noexcept;
        ReadGuard& operator=(ReadGuard&& other) noexcept;
        ReadGuard(ReadGuard const&) = delete;
        ReadGuard& operator=(ReadGuard const&) = delete;
        ~ReadGuard();
        bool owns_lock() const noexcept { return lock_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        void unlock();

    private:
        friend class FairRwLock;
        ReadGuard(FairRwLock* lock, std::shared_ptr<FairRwLock> keep) noexcept
            : lock_(lock), keep_(std::move(keep)) {}
        FairRwLock* lock_ = nullptr;
        std::shared_ptr<FairRwLock> keep_;
    };

    /// Exclusive ownership (or nothing, when an attempt failed).
    class [[nodiscard]] WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&& other) noexcept;
        WriteGuard& operator=(WriteGuard&& other) noexcept;
        WriteGuard(WriteGuard const&) = delete;
        WriteGuard& operator=(WriteGuard const&) = delete;
        ~WriteGuard();
        bool owns_lock() const noexcept { return lock_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        void unlock();

    private:
        friend class FairRwLock;
        WriteGuard(FairRwLock* lock, std::shared_ptr<FairRwLock> keep) noexcept
            : lock_(lock), keep_(std::move(keep)) {}
        FairRwLock* lock_ = nullptr;
        std::shared_ptr<FairRwLock> keep_;
    };

    FairRwLock() = default;
    FairRwLock(FairRwLock const&) = delete;
    FairRwLock& operator=(FairRwLock const&) = delete;

    ReadGuard read();
    ReadGuard try_read();
    ReadGuard read_until(Clock::time_point deadline);
    WriteGuard write();
    WriteGuard try_write();
    WriteGuard write_until(Clock::time_point deadline);

    /// As above, the guard also keeping the lock alive (for locks shared by
    /// pointer, such as per-key locks held through weak references).
    static ReadGuard read_owned(std::shared_ptr<FairRwLock> lock);
    static ReadGuard read_owned_until(std::shared_ptr<FairRwLock> lock, Clock::time_point deadline);
    static WriteGuard write_owned(std::shared_ptr<FairRwLock> lock);
    static WriteGuard write_owned_until(std::shared_ptr<FairRwLock> lock, Clock::time_point deadline);

    /// Snapshots for diagnostics and tests.
    std::size_t reader_count() const;
    bool is_write_locked() const;
    std::size_t waiting_count() const;

private:
    enum class Wait { No, Forever, Until };
    bool acquire(bool exclusive, Wait wait, Clock::time_point deadline);
    void release(bool exclusive);
    bool can_enter_locked(bool exclusive) const;
    void grant_waiters_locked();

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::size_t waiting_ = 0;
    runtime_detail::WaiterList waiters_;
};

}  // namespace ravel
