/*
 * Shares one harvest watcher per project path among several users. Starting a watched path again
 * only adds a user, and each stop releases one; the last release calls the stored stop function
 * and removes the map entry.
 */
#include "recall/harvest_watcher.h"

#include <utility>

#include <spdlog/spdlog.h>

namespace ravel {

void add_harvest_watcher_user(HarvestWatcher& watcher) { ++watcher.users_; }

bool release_harvest_watcher_user(HarvestWatcher& watcher) {
    if (watcher.users_ > 1) {
        --watcher.users_;
        return false;
    }
    stop_harvest_watcher_now(watcher);
    return true;
}

void stop_harvest_watcher_now(HarvestWatcher& watcher) {
    watcher.users_ = 0;
    // The function is taken out before it is called, so a second stop finds nothing to run.
    if (auto stop = std::exchange(watcher.stop_, nullptr)) stop();
}

}  // namespace ravel

namespace ravel::recall {

void start_harvest_watcher(HarvestWatcherMap& watchers, HarvestLoops* loops, HarvestWatchRequest const& request) {
    if (auto it = watchers.find(request.project_path); it != watchers.end()) {
        add_harvest_watcher_user(*it->second);
        return;
    }
    if (!loops) {
        spdlog::debug("[recall.watcher] no harvester runtime; not watching {}", request.project_path);
        return;
    }
    auto stop = loops->start(request);
    // Nothing is stored when the loop did not start, so a later request tries again.
    if (!stop) return;
    watchers.emplace(request.project_path, std::make_shared<HarvestWatcher>(std::move(stop)));
}

void stop_harvest_watcher(HarvestWatcherMap& watchers, std::string const& project_path) {
    auto it = watchers.find(project_path);
    if (it == watchers.end()) return;
    if (release_harvest_watcher_user(*it->second)) watchers.erase(it);
}

void stop_all_harvest_watchers(HarvestWatcherMap& watchers) {
    // The caller's map is already empty while the watchers stop, whatever their user counts.
    auto taken = std::exchange(watchers, {});
    for (auto& [project, watcher] : taken)
        if (watcher) stop_harvest_watcher_now(*watcher);
}

}  // namespace ravel::recall
