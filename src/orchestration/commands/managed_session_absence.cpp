/*
 * Asks the process tracker to prove a session's process absent and turns a failed proof into text
 * that keeps the tracker's own reason.
 */
#include "orchestration/commands/managed_session_absence.h"

#include <fmt/format.h>

#include "process/absence_proofs.h"

namespace ravel::commands::orchestration {

std::expected<void, std::string> live_managed_session_process_absence_proof(std::string const& session_id) {
    if (auto proof = pid_tracker::prove_session_process_absent(session_id); !proof)
        return std::unexpected(fmt::format("provider process absence is not proven: {}", proof.error().message()));
    return {};
}

}  // namespace ravel::commands::orchestration
