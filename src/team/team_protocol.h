// The texts through which a coordinated team talks to its agents.
#pragma once

#include <string>
#include <string_view>

namespace ravel::team {

/// The fence tag of a worker's status block.
inline constexpr std::string_view kTeamReportTag = "team-report";

/// The standing instructions of a worker agent: who it is, where it works and
/// the mandatory team protocol (coordination envelopes, owned paths only, no
/// git writes, a fenced team-report block at the end of every reply).
std::string worker_contract(std::string_view member_name, std::string_view workspace);

}  // namespace ravel::team
