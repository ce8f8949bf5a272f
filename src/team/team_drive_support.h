// Helpers shared by the drive files of the team core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "team/team_drives.h"

namespace ravel::team {

/// Appends an InsertEvent with the compact payload.
void append_event(DriveEffects& effects, std::string_view kind, std::optional<std::string> actor, Json const& payload);
/// Appends one ReleaseClaims per distinct task among the claims, in order.
void append_releases(DriveEffects& effects, std::vector<ActiveClaim> const& released);
/// Increases the board's message number (saturating) and returns it.
std::uint64_t take_message_seq(TeamCoordinator& board);
/// Whether effects hold anything or ask for a wave.
bool has_effects(DriveEffects const& effects);

}  // namespace ravel::team
