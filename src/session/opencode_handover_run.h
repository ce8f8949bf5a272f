// run_opencode_orchestration: one handover turn run by OpenCode. The run is
// admitted (one run per run id and per workspace), gets its session (a fresh
// one in the project folder, or the existing one it was given), puts it in
// the permission mode the caller asked for, follows the session's chat
// channel while the prompt runs and answers with the turn's text, cost and
// token counts. A fresh session is removed again when the run fails after it
// exists; an existing session is never removed. A turn still running after
// the safety limit is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_interfaces.h"
#include "agents/agent_types.h"
#include "json/read.h"
#include "runtime/oneshot.h"
#include "session/create_session.h"
#include "session/opencode_handover_progress.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The command's arguments.
struct OpenCodeRunArgs {
    std::string run_id;
    std::string project_path;
    std::optional<std::string> model;
    std::string prompt;
    std::optional<std::string> session_id;  ///< an existing OpenCode session to continue
    std::optional<std::string> variant;     ///< the reasoning effort
    std::optional<bool> auto_accept;        ///< "auto": absent or true gives auto-accept
    std::optional<std::string> agent;       ///< only "plan" has an effect
    std::optional<bool> read_only;
};

/// The command's answer on success.
struct OpenCodeRunResult {
    std::string run_id;
    std::optional<std::string> session_id;
    std::string output;
    double cost_usd = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

/// The time limits of a run.
struct OpenCodeRunLimits {
    std::chrono::milliseconds safety_limit{std::chrono::seconds(3600)};
    std::chrono::milliseconds cancel_request{std::chrono::seconds(2)};
    std::chrono::milliseconds cancel_grace{std::chrono::seconds(2)};
    std::chrono::milliseconds rollback_shutdown{std::chrono::seconds(5)};
};

/// What a run uses besides the application: its limits and the agent
/// adapters (the application's registry when empty).
struct OpenCodeRunOptions {
    OpenCodeRunLimits limits;
    AdapterLookup adapters;
};

/// "OpenCode handover " and the first 24 characters of the run id.
std::string handover_session_title(std::string_view run_id);

/// plan for a read-only run or the agent "plan"; else normal when auto is
/// false; else auto-accept.
agents::SessionMode handover_permission_mode(std::optional<bool> read_only, std::optional<std::string> const& agent,
                                             std::optional<bool> auto_accept);

/// How the wait for the turn's end came out.
struct HandoverWait {
    enum class Kind { Completed, TimedOut, Closed };
    Kind kind = Kind::Closed;
    HandoverCompletion completion;  ///< for Completed
};

/// Waits for the listener's outcome at most limit (a limit too large for the
/// clock waits without end).
HandoverWait wait_for_handover_completion(OneshotReceiver<HandoverCompletion>& receiver,
                                          std::chrono::milliseconds limit);

/// Removes a fresh session the run created: its live handle (shut down on a
/// task of its own, waited for at most the limit), its records in the
/// application state and its rows. Never fails; problems are logged.
void rollback_fresh_orchestration_session(agents::AppHandle const& app, AppState& state,
                                          std::string const& session_id, std::chrono::milliseconds shutdown_wait);

/// The command. Its answer on failure is one human-readable text.
std::expected<OpenCodeRunResult, std::string> run_opencode_orchestration(agents::AppHandle const& app,
                                                                         AppState& state, OpenCodeRunArgs args,
                                                                         OpenCodeRunOptions const& options = {});

}  // namespace ravel::session

namespace ravel::json {

template <>
struct Writer<session::OpenCodeRunResult> {
    static Json write(session::OpenCodeRunResult const& v);
};

}  // namespace ravel::json
