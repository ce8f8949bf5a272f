// Worktree garbage collection: every six hours, under the lifecycle lock, git
// prunes its stale registrations, quarantined debris older than seven days
// leaves ".trash", and every checkout directory no session row or receipt
// claims is offered to the automatic sweep (which keeps it and reports it).
// Also the debris quarantine, which moves a leftover directory into ".trash".
//
// The quarantine moves the folder by its parent's descriptor only while the
// folder there is the one whose identity it took (a no-replace rename, else a
// plain rename after the target was seen free), and puts back whatever else
// it finds moved. The ageing of ".trash" deletes every entry through the
// area's descriptor, so an area swapped for a link meanwhile reaches nothing
// outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace ravel {
class AppState;
class Database;
class TaskPool;
}  // namespace ravel

namespace ravel::worktree {

/// How long a quarantined entry stays in ".trash" (seven days).
inline constexpr std::uint64_t kQuarantineRetentionMs = 604'800'000;

/// One GC run; the caller holds the worktree lifecycle lock. Never fails:
/// everything goes to the log.
void gc_worktrees_under_lifecycle(Database& db);
/// One GC run under the lifecycle lock it takes itself (blocking).
void gc_worktrees_serialized(AppState& state);

/// Moves a leftover directory under a managed root into the ".trash" area
/// of the root for new checkouts; the path it was moved to, or why not. The
/// folder, as the file system resolves it just before the move, must lie
/// inside a managed root, outside ".trash" and ".cleanup-staging", and must
/// neither be, hold nor lie inside the project checkout, a live checkout git
/// registers for project, one of session_checkouts, or a live checkout inside
/// a managed root. The move takes the folder whose identity was proven, or
/// nothing.
std::expected<std::filesystem::path, std::string> quarantine_debris(
    std::filesystem::path const& project, std::filesystem::path const& path,
    std::vector<std::filesystem::path> const& session_checkouts = {});

/// Deletes the entries of trash_dir whose stamp (the number after the last
/// "-" of the name, else the modification time) is more than seven days
/// before now_ms. The area is held open without following a link (one at
/// trash_dir is left and nothing aged) and each entry is deleted through it,
/// a folder never through a link, a link as itself.
void age_out_quarantine(std::filesystem::path const& trash_dir, std::uint64_t now_ms);

/// When the schedule starts and how often it repeats.
struct WorktreeGcTiming {
    std::chrono::steady_clock::duration recovery_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration interval = std::chrono::seconds(21'600);
};

/// The running schedule; stops it (after the cycle in progress) when
/// destroyed or stopped.
class WorktreeGcSchedule {
public:
    WorktreeGcSchedule() = default;
    explicit WorktreeGcSchedule(std::stop_source stop) : stop_(std::move(stop)) {}
    WorktreeGcSchedule(WorktreeGcSchedule&&) noexcept = default;
    WorktreeGcSchedule& operator=(WorktreeGcSchedule&& other) noexcept {
        stop();
        stop_ = std::move(other.stop_);
        return *this;
    }
    ~WorktreeGcSchedule() { stop(); }
    void stop() { stop_.request_stop(); }

private:
    std::stop_source stop_{std::nostopstate};
};

/// Starts the background schedule on the pool: runs first_step (the start-up
/// work that must precede every collection), waits for start-up session
/// recovery (at most timing.recovery_wait), then runs GC followed by
/// after_cycle (the other housekeeping of the cycle), and repeats every
/// timing.interval until stopped.
WorktreeGcSchedule start_worktree_gc(TaskPool& pool, std::shared_ptr<AppState> state,
                                     std::function<void()> after_cycle = {}, WorktreeGcTiming timing = {},
                                     std::function<void()> first_step = {});

}  // namespace ravel::worktree
