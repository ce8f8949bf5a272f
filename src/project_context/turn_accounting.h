// The accounting of agent turns for project context: what each session's
// current turn read, edited and wrote, which plans and verifications it
// produced and how its turns ended; and the change epochs of workspaces,
// which let a verification result be bound to an unchanged workspace.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/session_runtime.h"

namespace ravel::project_context {

/// One session's turn record.
struct TurnRecord {
    std::uint64_t activity = 0;           ///< activity notes of the current turn
    std::uint64_t events = 0;             ///< turn events of the current turn
    std::set<std::string> read_paths;     ///< at most 256 paths each
    std::set<std::string> edited_paths;   ///< "edit" and "write"
    std::map<std::string, std::string> fingerprints;  ///< path -> content hash
    std::set<std::string> planned_paths;
    std::vector<std::pair<std::string, std::string>> verifications;  ///< command, "pass" / "fail"
    std::uint64_t completed_turns = 0;
    std::uint64_t interrupted_turns = 0;
};

/// The turn records of sessions (at most 64 sessions).
class TurnAccounting {
public:
    /// Counts activity in the session's current turn (blank ids ignored).
    void note_activity(std::string const& session_id);
    /// Records a turn event of a known kind ("read", "edit", "write",
    /// "fingerprint", "plan", "activity", "verification", "turn_complete",
    /// "turn_interrupted"); false for a blank id, an unknown kind or values
    /// the kind cannot use. A turn's end starts the session's next turn.
    bool note_event(std::string const& session_id, std::string_view kind, std::vector<std::string> const& values,
                    std::optional<std::string> const& value);
    /// The session's record, if any.
    std::optional<TurnRecord> record(std::string const& session_id) const;
    void forget(std::string const& session_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, TurnRecord> records_;
};

/// The change epochs of the workspaces project context has seen. A
/// workspace is seen once a session is bound to it; its epoch starts at 1
/// and grows with every change project context hears of.
class WorkspaceEpochs {
public:
    /// Starts following the workspace (no change for one already seen).
    void track(std::string const& workspace_key);
    /// One change more in a seen workspace (an unseen one stays unseen).
    void bump(std::string const& workspace_key);
    /// None for a workspace never seen.
    std::optional<WorkspaceEpoch> epoch(std::string const& workspace_key) const;
    /// Changes may have been missed: unreliable until reconciled.
    void mark_unreliable(std::string const& workspace_key);
    /// One accepted change batch: the epoch grows (saturating), the entry is
    /// created first when missing.
    void advance(std::string const& workspace_key);
    /// A reconcile caught up with the disk: reliable again.
    void mark_reconciled(std::string const& workspace_key);
    /// Stops following the workspace.
    void forget(std::string const& workspace_key);
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<std::string, WorkspaceEpoch> epochs_;
};

}  // namespace ravel::project_context
