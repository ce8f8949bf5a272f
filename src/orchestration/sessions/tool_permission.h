// The backend's decision on a tool call of an orchestration-managed session:
// not managed, allowed with a lease (the session's teardown lock and the
// run's effect fence held until the answer), or denied. Managed sessions may
// use only the tools and paths their frozen node grants, confined to its
// workspace and write scope; the user is never asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "orchestration/managed_tool_permission.h"

namespace ravel::orchestration_sessions {

class FrozenManagedRuntime;

/// Refuses a symbolic-link component of path below root (a missing
/// component ends the walk successfully).
std::expected<void, std::string> reject_managed_link_components_below(std::filesystem::path const& root,
                                                                      std::filesystem::path const& path);
/// The canonical path; for a path that does not exist yet, its nearest
/// existing ancestor canonicalised with the missing parts appended.
std::expected<std::filesystem::path, std::string> canonicalize_managed_candidate(std::filesystem::path const& path);
/// Whether every path the tool input names lies inside the frozen workspace
/// (with write rules for Write, Edit and NotebookEdit); an error text when a
/// root, a target or a write-scope entry cannot be canonicalised.
std::expected<bool, std::string> managed_tool_paths_are_scoped(FrozenManagedRuntime const& runtime,
                                                               std::string_view tool_name,
                                                               std::optional<Json> const& tool_input);

/// The evaluator the approval server and the ACP permission bridge ask.
class OrchestrationToolPermissionEvaluator final : public ManagedToolPermissionEvaluator {
public:
    ManagedToolDecision evaluate_managed_tool_permission(std::string const& session_id, std::string const& tool_name,
                                                         std::optional<Json> const& tool_input,
                                                         AppState& state) override;
};

}  // namespace ravel::orchestration_sessions
