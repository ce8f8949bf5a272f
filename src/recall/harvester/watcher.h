// The harvest watch loops: one long-lived pool task per project that reads
// HEAD, and harvests it when it differs from the latest harvested commit;
// the first tick at once, then one interval after each tick ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recall/harvest_watcher.h"

namespace ravel {
class Database;
class TaskPool;
}  // namespace ravel

namespace ravel::recall {
class LlmClient;
class Vault;
}  // namespace ravel::recall

namespace ravel::recall::harvester {

/// The HEAD commit of a directory's repository (git under its usual
/// deadline); none when it cannot be read.
std::optional<std::string> head_commit(std::filesystem::path const& dir);
/// The commit of the project's latest harvest row; none on any failure.
std::optional<std::string> last_harvested_commit(Database& db, std::string const& project_path);

/// What one watch loop runs with, fixed when it starts.
struct WatchLoop {
    std::shared_ptr<Database> db;
    std::shared_ptr<Vault> vault;
    std::string project_path;
    RecallConfig config;
    std::shared_ptr<LlmClient> client;
    std::string api_key;
    std::chrono::milliseconds poll_interval{30'000};
};

/// Starts the loop as a pool task; the function that stops it (the loop
/// ends after its current tick, without waiting out the interval).
std::function<void()> spawn_watch_loop(TaskPool& pool, WatchLoop loop);

/// The loops of the application, registered as a managed state at set-up.
class PoolHarvestLoops final : public HarvestLoops {
public:
    explicit PoolHarvestLoops(TaskPool& pool) : pool_(pool) {}
    std::function<void()> start(HarvestWatchRequest const& request) override;

private:
    TaskPool& pool_;
};

}  // namespace ravel::recall::harvester
