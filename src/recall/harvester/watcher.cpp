/*
 * Polls a repository's HEAD from a pool task and hands a commit that differs from the latest
 * harvest row to harvest_commit. PoolHarvestLoops opens the vault, builds the loop's inputs and
 * passes them to spawn_watch_loop, whose task runs tick and then waits. The task and the returned
 * stop function share one StopSignal. Nothing about progress is kept in memory: the harvest rows
 * in the database decide what is new.
 */
#include "recall/harvester/watcher.h"

#include <atomic>

#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "recall/harvester/harvest.h"
#include "recall/index/db_access.h"
#include "recall/llm_client.h"
#include "recall/vault/calendar.h"
#include "recall/vault/vault.h"
#include "runtime/notifier.h"
#include "runtime/task_pool.h"

namespace ravel::recall::harvester {

namespace {

// The stop signal of one loop: set once, and a wake-up for its wait.
struct StopSignal {
    std::atomic<bool> stopped{false};
    Notifier changed;
};

// A failed harvest leaves no row, so the next tick finds the same difference and tries again.
// Commits that land between two ticks are not walked: after three in one interval, the last one is
// harvested.
void tick(WatchLoop const& loop) {
    auto const head = head_commit(loop.project_path);
    if (!head) {
        spdlog::debug("[recall.watcher] unreadable: {}", "git rev-parse HEAD failed");
        return;
    }
    // A project without a row gives none, which differs from any hash, so its first HEAD is
    // harvested.
    if (last_harvested_commit(*loop.db, loop.project_path) == head) return;
    auto result = harvest_commit(*loop.db, *loop.vault, loop.project_path, loop.project_path, *loop.client,
                                 loop.api_key, loop.config, *head);
    if (!result) {
        spdlog::warn("[recall.watcher] tick failed for {}: {}", loop.project_path, result.error().message());
        return;
    }
    spdlog::info("[recall.watcher] {} → {} ({})", head->substr(0, 7), result->label(),
                 utc_display(std::chrono::system_clock::now()));
}

}  // namespace

std::optional<std::string> head_commit(std::filesystem::path const& dir) {
    std::vector<std::string> const args = {"-C", path_text(dir), "rev-parse", "HEAD"};
    auto ran = git::command_output_with_timeout(git::PreparedCommand{"git", args, {}, {}}, git::kGitDeadline, args);
    if (!ran || !ran->success()) return std::nullopt;
    std::string const text = utf8_lossy(ran->stdout_bytes);
    // git ends the hash with a newline, which would otherwise stay in the comparison and in the
    // harvest row.
    auto const head = trim(text);
    if (head.empty()) return std::nullopt;
    return std::string(head);
}

std::optional<std::string> last_harvested_commit(Database& db, std::string const& project_path) {
    // The lock ends with this function, so tick does not hold it while harvest_commit runs.
    auto guard = db.lock();
    if (!guard) return std::nullopt;
    auto stmt = guard->conn().prepare(
        "SELECT commit_hash FROM recall_harvests WHERE project_path = ?1 AND commit_hash IS NOT NULL "
        "ORDER BY occurred_at DESC LIMIT 1");
    if (!stmt || !stmt->bind(1, project_path)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
    return stmt->column_text(0);
}

std::function<void()> spawn_watch_loop(TaskPool& pool, WatchLoop loop) {
    auto signal = std::make_shared<StopSignal>();
    pool.spawn([signal, loop = std::move(loop)] {
        spdlog::info("[recall.watcher] started for {} (poll {})", loop.project_path, duration_text(loop.poll_interval));
        for (;;) {
            if (signal->stopped.load()) {
                spdlog::info("[recall.watcher] stop signal received");
                return;
            }
            tick(loop);
            // The waiter is taken before the flag is read again. A stop before that read is seen
            // by it, and a later one finds a waiter to wake; otherwise the loop could sleep out
            // the interval.
            auto waiter = signal->changed.waiter();
            if (signal->stopped.load()) continue;
            waiter.wait_for(loop.poll_interval);
        }
    });
    return [signal] {
        // The flag is set before the wake-up, so the woken loop finds it and does not tick again.
        signal->stopped.store(true);
        signal->changed.notify_all();
    };
}

std::function<void()> PoolHarvestLoops::start(HarvestWatchRequest const& request) {
    auto vault = Vault::open_or_create(std::filesystem::path(request.project_path) / ".recall");
    if (!vault) {
        spdlog::warn("[recall.watcher] vault open failed for {}: {}; harvester not started", request.project_path,
                     vault.error().message());
        // The empty function means no loop runs; calling it would throw, so callers test it first.
        return nullptr;
    }
    WatchLoop loop{request.db,
                   std::make_shared<Vault>(std::move(*vault)),
                   request.project_path,
                   request.config,
                   std::make_shared<RealLlmClient>(price_list(request.model_pricing), request.endpoints, pool_),
                   request.api_key,
                   std::chrono::duration_cast<std::chrono::milliseconds>(request.poll_interval)};
    return spawn_watch_loop(pool_, std::move(loop));
}

}  // namespace ravel::recall::harvester
