// Carrying out a Team drive's effects for one run: wave admission and wave
// verification admission, the team table writes, the economics refresh, the
// delivery of coordination prompts into member sessions (with the rollback
// of what could not be delivered), and the "team:event" / "team:state"
// announcements. Nothing is reported to the caller: every failure is
// logged, fed back to the board as a further drive, or ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "team/team_drives.h"

namespace ravel {

struct CommandContext;
class AppState;
class Database;

namespace team_effects {

/// Applies the effects for the run; returns when they are all carried out
/// (follow-ups of failed deliveries included).
void apply_effects(CommandContext const& app, std::string const& run_id, team::DriveEffects effects);

/// Sends the text to the member's agent as a user message, with the member's
/// prompt guard held by the caller: 5 s to open the live handles, 15 s for
/// the send; the refusal or the agent error's text.
std::expected<void, std::string> inject_with_prompt_guard(AppState& state, std::string const& session_id,
                                                          std::string const& text);

/// Hands an undelivered assignment back to the board and writes the outcome.
void rollback_failed_assignment_delivery(CommandContext const& app, std::string const& run_id,
                                         std::string const& session_id, std::string const& task_id,
                                         std::string const& reason);

/// Records a team event and announces it as "team:event".
void write_and_emit_team_event(CommandContext const& app, Database& db, std::string const& run_id, std::int64_t ts,
                               std::string const& kind, std::optional<std::string> const& actor,
                               std::string const& payload, bool emit = true);

}  // namespace team_effects
}  // namespace ravel
