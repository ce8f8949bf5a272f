// The handover run and lineage operations as the front end calls them: the
// workspace key of a reservation, the interactive completion that refuses
// while the target's agent is registered, and the JSON forms of the records.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "json/read.h"
#include "storage/handover_store.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The canonical absolute form of the workspace path (links followed), as
/// text; "The handover workspace cannot be resolved exactly: {}" when the
/// system cannot resolve it.
std::expected<std::string, std::string> handover_workspace_key(std::string const& workspace_path);

/// Reserves a run for the workspace under its canonical key.
std::expected<HandoverRunRecord, std::string> reserve_handover_run(AppState& state, HandoverReservation run);

/// Completes an interactive run once its target has no registered agent
/// handle: "Handover run not found: {}", "Interactive handover target session
/// is missing", "Interactive handover ownership cannot be released while the
/// target process is running", or the store's refusal.
std::expected<HandoverRunRecord, std::string> complete_interactive_handover_run(AppState& state,
                                                                                std::string const& run_id);

}  // namespace ravel::session

namespace ravel::json {

template <>
struct Writer<HandoverRunRecord> {
    static Json write(HandoverRunRecord const& v);
};
template <>
struct Writer<HandoverLineage> {
    static Json write(HandoverLineage const& v);
};

}  // namespace ravel::json
