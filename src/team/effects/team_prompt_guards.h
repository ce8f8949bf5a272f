// Team prompt guards: the message locks of member sessions, held by a Team
// operation so that no user prompt and no other Team prompt reaches those
// sessions meanwhile. They are the same per-session locks the ordinary
// prompt path takes, taken in ascending order of session id, each within 10 s.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "runtime/handoff_mutex.h"

namespace ravel {

class AppState;

namespace team_effects {

inline constexpr std::chrono::seconds kTeamPromptLockWait{10};

/// The guards of the distinct sessions in ascending id order, or "Timed out
/// waiting for Team prompt lock for {}" with every guard taken so far released.
std::expected<std::vector<HandoffMutex::Guard>, std::string> acquire_team_prompt_guards(
    AppState& state, std::vector<std::string> session_ids,
    std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTeamPromptLockWait));
/// The single-session form.
std::expected<HandoffMutex::Guard, std::string> acquire_team_member_prompt_guard(
    AppState& state, std::string const& session_id,
    std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTeamPromptLockWait));

}  // namespace team_effects
}  // namespace ravel
