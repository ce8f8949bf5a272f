/*
 * Stamps rows with system-clock milliseconds and prefixed random ids; wall time can step
 * backwards, so order is not guaranteed.
 */
#include "team/team_clock.h"

#include <chrono>

#include "core/random.h"

namespace ravel::team {

std::int64_t now_ms() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string new_id(std::string_view prefix) { return std::string(prefix) + "-" + uuid_v4(); }

}  // namespace ravel::team
