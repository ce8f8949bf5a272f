/*
 * Turns dependencies and overlapping file claims into one set of prerequisites per task, then
 * fills waves round by round with the tasks whose prerequisites are already placed. A round that
 * can place nothing ends the planning with the ids left over.
 */
#include "team/team_waves.h"

#include <set>
#include <span>

#include "team/team_claims.h"

namespace ravel::team {

std::expected<std::vector<Wave>, std::vector<std::string>> plan_waves(std::vector<PlanItem> const& items) {
    std::size_t const n = items.size();
    std::map<std::string, std::size_t> position;
    // If an id occurs twice, dependencies on it point to the later item.
    for (std::size_t i = 0; i < n; ++i) position[items[i].id] = i;

    std::vector<std::span<std::string const>> claims;
    claims.reserve(n);
    for (auto const& item : items) claims.emplace_back(item.files);
    auto const overlap = overlapping_lists(claims);

    std::vector<std::set<std::size_t>> prerequisites(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (auto const& dep : items[i].depends_on) {
            auto it = position.find(dep);
            // Unknown ids and a task's dependency on itself are dropped, so neither can block the
            // plan.
            if (it != position.end() && it->second != i) prerequisites[i].insert(it->second);
        }
        // Looking only at earlier items makes the later of two overlapping tasks wait, so overlap
        // alone cannot form a cycle.
        for (std::size_t j = 0; j < i; ++j) {
            if (overlap[i][j]) prerequisites[i].insert(j);
        }
    }

    std::vector<bool> placed(n, false);
    std::size_t placed_count = 0;
    std::vector<Wave> waves;
    while (placed_count < n) {
        std::vector<std::size_t> round;
        for (std::size_t i = 0; i < n; ++i) {
            if (placed[i]) continue;
            bool ready = true;
            for (std::size_t p : prerequisites[i]) ready = ready && placed[p];
            if (ready) round.push_back(i);
        }
        if (round.empty()) {
            // Holds the tasks of a cycle and those waiting on them.
            std::vector<std::string> unplaced;
            for (std::size_t i = 0; i < n; ++i) {
                if (!placed[i]) unplaced.push_back(items[i].id);
            }
            return std::unexpected(std::move(unplaced));
        }
        Wave wave{waves.size(), {}};
        // Marked after the whole round is collected. With B depending on A and C free, the waves
        // are A, C and then B.
        for (std::size_t i : round) {
            placed[i] = true;
            wave.task_ids.push_back(items[i].id);
        }
        placed_count += round.size();
        waves.push_back(std::move(wave));
    }
    return waves;
}

std::map<std::string, std::size_t> wave_index_by_id(std::vector<Wave> const& waves) {
    std::map<std::string, std::size_t> out;
    for (auto const& wave : waves) {
        for (auto const& id : wave.task_ids) out[id] = wave.index;
    }
    return out;
}

}  // namespace ravel::team
