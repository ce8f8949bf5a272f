/*
 * Turns a configured budget into two limits: 9000 gives 9000 and 6000, while 1000 gives 2000 and
 * 1333.
 */
#include "project_context/compiler.h"

#include <algorithm>

namespace ravel::project_context {

std::pair<std::uint32_t, std::uint32_t> packet_budget(std::uint32_t automatic_budget_chars) {
    std::uint32_t const limit = std::clamp<std::uint32_t>(automatic_budget_chars, 2000, 12000);
    return {limit, static_cast<std::uint32_t>(2ULL * limit / 3)};
}

}  // namespace ravel::project_context
