// Texts and times shared by the team core's tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ravel::team::test {

/// A fixed "now" the tests count from.
inline constexpr std::int64_t kT0 = 1'700'000'000'000;

/// A lead reply carrying a team-plan block with the given tasks array.
inline std::string plan_text(std::string_view tasks_json) {
    return fmt::format("Plan:\n```team-plan\n{{\"tasks\":{}}}\n```\n", tasks_json);
}

/// A worker reply ending with a team-report block; extra adds members.
inline std::string report_text(std::string_view task, std::uint64_t generation, std::string_view status,
                               std::string_view extra = "") {
    return fmt::format("Done.\n```team-report\n{{\"taskId\":\"{}\",\"assignmentGeneration\":{},\"status\":\"{}\"{}}}\n```",
                       task, generation, status, extra);
}

}  // namespace ravel::team::test
