// The commit harvesters of recall as sessions share them: one watcher per
// project, counted by the sessions that use it and stopped with the last one.
// The watch loop itself (polling for commits, harvesting notes) is started by
// the recall runtime, which registers a HarvestLoops as a managed state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "providers/service_endpoints.h"
#include "settings/recall_config.h"
#include "settings/settings_records.h"

namespace ravel {

class Database;

/// One project's running harvest loop and the number of sessions using it.
class HarvestWatcher {
public:
    /// stop ends the loop; it is called once, by the last user's release.
    explicit HarvestWatcher(std::function<void()> stop) : stop_(std::move(stop)) {}
    std::size_t users() const { return users_; }

private:
    friend void add_harvest_watcher_user(HarvestWatcher& watcher);
    friend bool release_harvest_watcher_user(HarvestWatcher& watcher);
    friend void stop_harvest_watcher_now(HarvestWatcher& watcher);
    std::function<void()> stop_;
    std::size_t users_ = 1;
};

/// One more session uses the watcher.
void add_harvest_watcher_user(HarvestWatcher& watcher);
/// One session less; at the last one the loop is stopped and true returned.
bool release_harvest_watcher_user(HarvestWatcher& watcher);
/// Stops the loop whatever the number of its sessions.
void stop_harvest_watcher_now(HarvestWatcher& watcher);

/// The projects' watchers, by project path.
using HarvestWatcherMap = std::unordered_map<std::string, std::shared_ptr<HarvestWatcher>>;

}  // namespace ravel

namespace ravel::recall {

/// What one project's harvest loop is started with.
struct HarvestWatchRequest {
    std::shared_ptr<Database> db;
    std::string project_path;
    RecallConfig config;
    std::string api_key;  ///< of the harvester's provider; empty when none is stored
    std::map<std::string, ModelPricing> model_pricing;
    std::chrono::seconds poll_interval{30};
    ravel::providers::ServiceEndpoints endpoints;  ///< where the providers' APIs are
};

/// Starts harvest loops (provided by the recall runtime).
class HarvestLoops {
public:
    virtual ~HarvestLoops() = default;
    /// Opens or creates the project's vault and starts its watch loop; the
    /// function that stops it, or none when the loop could not start (the
    /// runtime logs why).
    virtual std::function<void()> start(HarvestWatchRequest const& request) = 0;
};

/// Counts one more user of the project's watcher, or starts one through
/// loops. Never fails the caller; without loops nothing starts.
void start_harvest_watcher(HarvestWatcherMap& watchers, HarvestLoops* loops, HarvestWatchRequest const& request);
/// Counts one user less; the last one stops the loop and removes the watcher.
void stop_harvest_watcher(HarvestWatcherMap& watchers, std::string const& project_path);
/// Empties the map and stops every loop (the application's exit); waits for nothing.
void stop_all_harvest_watchers(HarvestWatcherMap& watchers);

}  // namespace ravel::recall
