// Targeted repairs of a session that seems stuck: interrupt its turn, start
// a fresh Codex thread, release a handover's hold on its checkout, clear
// stranded merge-integration rows, remove a stale git index lock, or kill
// processes of the session that outlived it.
#pragma once

#include <expected>
#include <string>

#include "json/read.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The six repairs, in their wire order.
enum class RepairKind {
    RestartSessionProcess,
    ResetCodexThread,
    ReleaseHandoverOwnership,
    ClearRepositoryAttention,
    ClearGitIndexLock,
    KillOrphanCliProcesses,
};

/// What a repair did, or why it refused.
struct RepairOutcome {
    RepairKind repair = RepairKind::RestartSessionProcess;
    bool applied = false;
    std::string detail;
};

/// Runs one repair on an open session ("No session is registered with id {}"
/// otherwise). Refusals are outcomes; only a failure of the work itself is an
/// error.
std::expected<RepairOutcome, std::string> apply_session_repair(AppState& state, std::string const& session_id,
                                                               RepairKind repair);

}  // namespace ravel::session

RAVEL_JSON_DECLARE(ravel::session::RepairKind)

namespace ravel::json {

template <>
struct Writer<session::RepairOutcome> {
    static Json write(session::RepairOutcome const& v);
};

}  // namespace ravel::json
