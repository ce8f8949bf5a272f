// The verification commands agents started whose tool result has not come
// back yet (AppState::pending_verifications): what a result needs to be
// bound to the checkout the command ran in.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravel {

/// One verification command waiting for its result.
struct PendingVerification {
    std::string session_id;
    std::string tool_call_id;
    std::string command;       ///< the recognised command's kind ("cargo test")
    std::string command_hash;  ///< the hash of the whole command line
    std::string project_key;
    std::string workspace_key;
    std::string working_directory;  ///< below the workspace root, "/"-joined; "." for the root
    std::uint64_t epoch = 0;        ///< the workspace's change epoch then; 0 when not reliable
    bool scoped = false;            ///< options narrowed the command's invocation

    bool operator==(PendingVerification const&) const = default;
};

/// The registry: oldest first, at most 256 entries. Its lock is held for one
/// operation only.
class PendingVerifications {
public:
    static constexpr std::size_t kLimit = 256;

    /// Replaces the entry of the same session and call, dropping the oldest
    /// entry when the registry is full.
    void remember(PendingVerification entry);
    /// Removes the entries of one session and call.
    void forget(std::string const& session_id, std::string const& tool_call_id);
    /// Removes every entry of the session.
    void forget_session(std::string const& session_id);
    bool contains(std::string const& session_id, std::string const& tool_call_id) const;
    /// Removes and returns the first entry of the session and call.
    std::optional<PendingVerification> take(std::string const& session_id, std::string const& tool_call_id);
    /// The entries, oldest first.
    std::vector<PendingVerification> entries() const;

private:
    mutable std::mutex mutex_;
    std::deque<PendingVerification> entries_;
};

}  // namespace ravel
