// The wave planner: a plan's tasks laid out in waves so that no task shares a
// wave with a prerequisite or with an earlier task whose claims may overlap.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace ravel::team {

/// One task as the planner sees it.
struct PlanItem {
    std::string id;
    std::vector<std::string> files;
    std::vector<std::string> depends_on;
};

/// One group of tasks that may run at the same time.
struct Wave {
    std::size_t index = 0;
    std::vector<std::string> task_ids;

    bool operator==(Wave const&) const = default;
};

/// The waves in order, or the ids that could not be placed (in plan order).
std::expected<std::vector<Wave>, std::vector<std::string>> plan_waves(std::vector<PlanItem> const& items);
/// Task id to wave index.
std::map<std::string, std::size_t> wave_index_by_id(std::vector<Wave> const& waves);

}  // namespace ravel::team
