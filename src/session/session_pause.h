// Stopping a live session's agent while the session stays: the plain pause
// (status idle) and the pause of a handover's source (status and row
// "handover-source", language servers stopped).
#pragma once

#include <expected>
#include <string>

namespace ravel {
class AppState;
class LanguageServiceManager;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// Removes and shuts down the session's agent handle, then marks the session
/// idle. The stored row is not written. Refuses a closed session ("A closed
/// session cannot be paused") and a handover source ("This session is
/// reserved as a handover source and cannot be paused normally").
std::expected<void, std::string> pause_session_process(AppState& state, TaskPool& pool,
                                                       std::string const& session_id);

/// Reserves the session as a handover source (row first, then the live
/// record), then removes and shuts down its agent handle and stops its
/// language servers.
std::expected<void, std::string> pause_session_for_handover(AppState& state, TaskPool& pool,
                                                            LanguageServiceManager& languages,
                                                            std::string const& session_id);

}  // namespace ravel::session
