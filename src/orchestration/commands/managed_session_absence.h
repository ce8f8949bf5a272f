// The process-absence proof of an orchestration-managed session, as the
// gates and the recoveries run it or pass it on.
#pragma once

#include <expected>
#include <string>

namespace ravel::commands::orchestration {

/// No process recorded for the session is alive (blocking).
/// "provider process absence is not proven: {}".
std::expected<void, std::string> live_managed_session_process_absence_proof(std::string const& session_id);

}  // namespace ravel::commands::orchestration
