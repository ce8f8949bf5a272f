// The capability table of the project-context tool bridge: random tokens
// minted per agent session, each granting that session's scope and a pool
// of concurrent-call permits, expiring after a day without use. A capability
// is 43 characters of Base64url over 32 secure random bytes; its scope is the
// session's with the agent id. Idle records are also dropped when a new one
// is minted, and a session's capabilities are revoked together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "project_context/tools/bridge.h"
#include "project_context/tools/mcp_bridge.h"

namespace ravel::project_context {
class ProjectContextManager;
}

namespace ravel::project_context::tools::bridge {

/// What a capability grants: the session, its project and workspace, their
/// roots and the agent kind.
using CapabilityScope = McpCapabilityScope;

/// Calls of one capability that may run at once.
inline constexpr int kPermitsPerCapability = 8;
/// A capability unused for longer than this no longer resolves.
inline constexpr std::chrono::seconds kCapabilityIdleLimit{86'400};

/// A counter of call permits taken without waiting.
class PermitPool {
public:
    explicit PermitPool(int permits = kPermitsPerCapability) : free_(permits) {}
    /// Takes one permit; false when none is free.
    bool try_take();
    /// Returns a permit taken before.
    void give_back();
    int available() const { return free_.load(); }

private:
    std::atomic<int> free_;
};

/// A taken permit, given back when the last copy goes.
class Permit {
public:
    /// A permit of pool, or none when the pool has none free.
    static std::optional<Permit> take(std::shared_ptr<PermitPool> pool);

private:
    struct Held;
    explicit Permit(std::shared_ptr<Held> held) : held_(std::move(held)) {}
    std::shared_ptr<Held> held_;
};

/// One entry of the table.
struct CapabilityRecord {
    CapabilityScope scope;
    std::chrono::steady_clock::time_point last_used;
    std::shared_ptr<PermitPool> permits;
};

/// A resolved capability: a copy of its scope and its shared permit pool.
struct ResolvedCapability {
    CapabilityScope scope;
    std::shared_ptr<PermitPool> permits;
};

/// The monotonic clock of the table; tests pass their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// The state the bridge shares with its endpoint and every request in flight.
class BridgeState {
public:
    explicit BridgeState(std::weak_ptr<ProjectContextManager> manager, MonotonicClock clock = {});

    /// Records a new capability for the scope; records idle for longer than
    /// the limit are dropped first. The capability text.
    std::string mint(CapabilityScope scope);
    /// The trimmed capability's scope and permits, its last use refreshed;
    /// none when blank, unknown or idle for longer than the limit (then it is
    /// removed).
    std::optional<ResolvedCapability> resolve(std::string_view capability);
    /// The first capability minted for exactly this session id (untouched).
    std::optional<std::string> capability_of_session(std::string_view session_id);
    /// Removes every capability of exactly this session id; the keys removed.
    std::vector<std::string> revoke_session(std::string_view session_id);
    /// Forgets every capability.
    void clear();
    std::size_t size() const;

    std::weak_ptr<ProjectContextManager> const& manager() const { return manager_; }

private:
    std::chrono::steady_clock::time_point now() const;

    std::weak_ptr<ProjectContextManager> manager_;
    MonotonicClock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, CapabilityRecord> table_;
};

/// A fresh capability: 32 secure random bytes in unpadded Base64url (43 characters).
std::string new_capability();

/// The endpoint of a capability on the bridge's port.
InternalMcpServer descriptor(std::uint16_t port, std::string_view capability);

}  // namespace ravel::project_context::tools::bridge
