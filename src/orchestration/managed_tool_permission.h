// The tool-permission policy of orchestration-managed sessions as the approval
// server asks it: whether a session is managed, and if so whether its frozen
// plan allows the tool call.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace ravel {
using Json = nlohmann::ordered_json;
}

namespace ravel {

class AppState;

/// The permission granted to one managed tool request, optionally bound to
/// the run's duration-budget deadline.
struct ManagedToolPermissionLease {
    std::optional<std::int64_t> deadline_epoch_ms;
    /// The session's teardown lock and the run's effect fence (shared), held
    /// until the last copy of the lease is dropped after the answer.
    std::shared_ptr<void> held_locks;
};

/// "Managed orchestration duration budget expired before tool authorization"
/// once the lease's deadline has been reached; nothing otherwise.
std::expected<void, std::string> ensure_response_deadline(ManagedToolPermissionLease const& lease);

/// The answers of the managed policy.
struct ManagedToolNotManaged {};
struct ManagedToolAllowed {
    ManagedToolPermissionLease lease;
};
struct ManagedToolDenied {
    std::string reason;
};
/// Not managed, allowed with a lease, denied with a reason, or an error text
/// when the session's permission marker cannot be verified.
using ManagedToolDecision =
    std::expected<std::variant<ManagedToolNotManaged, ManagedToolAllowed, ManagedToolDenied>, std::string>;

/// The policy of managed sessions. The orchestration runtime registers its
/// evaluator as a managed state of the shell.
class ManagedToolPermissionEvaluator {
public:
    virtual ~ManagedToolPermissionEvaluator() = default;
    virtual ManagedToolDecision evaluate_managed_tool_permission(std::string const& session_id,
                                                                 std::string const& tool_name,
                                                                 std::optional<Json> const& tool_input,
                                                                 AppState& state) = 0;
};

/// The decision while no evaluator is registered: a session the database does
/// not record as managed is not managed; one it does is an error (its plan
/// cannot be consulted), and so is a failed lookup.
ManagedToolDecision evaluate_without_orchestration_runtime(std::string const& session_id, AppState& state);

}  // namespace ravel
