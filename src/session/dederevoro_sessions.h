// DedeRevoro helper sessions: agent processes that the spec writer of the
// front end drives beside the user's sessions without showing them. A helper
// has no session record, no row and no progress events; its turns are hidden
// from project context; it is published only once its process has proven
// alive and every ownership check passed again, and every failure after the
// spawn tears it down and proves it gone before its security sidecars go.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/registry.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// The arguments of create_dederevoro_session.
struct DederevoroRequest {
    std::string project_path;
    std::string model;  ///< blank: the CLI's default model
    std::string system_prompt;
    std::optional<agents::AgentId> agent_id;  ///< absent: Claude Code
    std::optional<std::string> effort;
    std::optional<std::string> requested_session_id;
    std::optional<bool> isolated_workspace;
    std::optional<bool> response_only;
};

/// The name of the folder, in the system temporary folder, that holds the
/// isolated helper workspaces (one folder per session id).
inline constexpr std::string_view kIsolatedDederevoroRoot = "ravelthorn-isolated-dederevoro";

/// A new random id, or the requested one in lower-case hyphenated form;
/// "requestedSessionId must be a valid UUID".
std::expected<std::string, std::string> resolve_dederevoro_session_id(std::optional<std::string> const& requested);
/// The model trimmed; none when that leaves nothing.
std::optional<std::string> dederevoro_model_override(std::string const& model);

/// Makes the id usable for a new helper: settles its parked processes, refuses
/// an id that orchestration, an ordinary session or a published process
/// owns, proves that no process of the id runs (also of another instance)
/// and clears what an earlier helper of the id left behind.
std::expected<void, std::string> reconcile_dederevoro_session_id_for_creation(TaskPool& pool, AppState& state,
                                                                              std::string const& session_id);

/// {temp}/ravelthorn-isolated-dederevoro/{id}, created new through the held
/// root. The root is made exclusively, 0700, where nothing stands there, and
/// used only where it is a folder of the user's that no one else may write;
/// anything else at its name is left as it is and refused ("{root} is a
/// symbolic link", "is not a folder", "is not the user's own", "is open to
/// other users' writes"). Errors: "isolated DedeRevoro session id must be a
/// valid UUID", "Could not create isolated helper root: {}", "Could not
/// create isolated helper workspace: {}".
std::expected<std::filesystem::path, std::string> create_isolated_dederevoro_workspace(std::string const& session_id);
/// Deletes the isolated workspace of the id (an id that is no UUID is left
/// alone) through the root, once the root is proven the user's as
/// create_isolated_dederevoro_workspace proves it, never through a link; a
/// root that is none of the user's is left with all it leads to. Failures
/// are logged.
void cleanup_isolated_dederevoro_workspace(std::string const& session_id);

/// Removes the helper's session mode, response-only mark and folder, pending
/// control requests with their waiters, and isolated workspace. Never fails.
void clear_dederevoro_sidecars(AppState& state, std::string const& session_id);

/// Starts a helper and returns its session id.
std::expected<std::string, std::string> create_dederevoro_session(
    agents::AppHandle const& app, AppState& state, DederevoroRequest const& request,
    agents::AdapterRegistry const& adapters = agents::registry::instance());

/// Closes a helper with proof that no process of it is left.
std::expected<void, std::string> close_dederevoro_session(agents::AppHandle const& app, AppState& state,
                                                          std::string const& session_id);

}  // namespace ravel::session
