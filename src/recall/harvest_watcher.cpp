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
    watcher.users_ = 0;
    if (auto stop = std::exchange(watcher.stop_, nullptr)) stop();
    return true;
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
    if (!stop) return;
    watchers.emplace(request.project_path, std::make_shared<HarvestWatcher>(std::move(stop)));
}

void stop_harvest_watcher(HarvestWatcherMap& watchers, std::string const& project_path) {
    auto it = watchers.find(project_path);
    if (it == watchers.end()) return;
    if (release_harvest_watcher_user(*it->second)) watchers.erase(it);
}

}  // namespace ravel::recall
