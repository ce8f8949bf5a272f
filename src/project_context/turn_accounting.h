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
#include <string>
#include <string_view>
#include <vector>

#include "project_context/session_runtime.h"

namespace ravel::project_context {

/// "pass", "fail" or "unavailable" of a verification outcome an agent
/// reported (none and unknown texts are "unavailable").
std::string normalize_outcome(std::optional<std::string_view> text);
/// The text as a safe workspace-relative path (secrets masked); none for an
/// absolute path, a ".." segment or nothing left.
std::optional<std::string> safe_path(std::string_view text);
/// Trimmed, secrets masked, at most the first 200 characters.
std::string safe_identity(std::string_view text);
/// Appends the safe forms of the paths not held yet while the list holds
/// fewer than 512 entries.
void push_paths(std::vector<std::string>& list, std::vector<std::string> const& paths);

/// One recognised turn event: its name and when it arrived (ms since the epoch).
struct TurnEventEntry {
    std::string name;
    std::uint64_t at_ms = 0;

    bool operator==(TurnEventEntry const&) const = default;
};

/// What an agent did in its current turn; every list keeps insertion order
/// and holds at most 512 entries.
struct TurnDelta {
    std::string session_id;
    std::vector<std::string> reads;
    std::vector<std::string> edits;
    std::vector<std::string> touched;
    std::vector<std::string> planned;
    std::vector<std::pair<std::string, std::string>> path_fingerprints;  ///< path, fingerprint
    std::vector<std::pair<std::string, std::string>> verifications;      ///< subject, outcome
    std::vector<std::string> citations;
    std::vector<std::string> activities;
    std::vector<std::string> phases;
    std::vector<TurnEventEntry> events;
    std::optional<std::string> outcome;  ///< "completed" or "interrupted" once the turn ended
    bool finalized = false;

    /// Edits, touched, reads and planned paths, each path once.
    std::vector<std::string> all_paths() const;
};

/// A copy of a turn as it ended, with its paths.
struct TurnSnapshot {
    TurnDelta delta;
    std::vector<std::string> paths;
};

/// What a turn event did.
struct TurnEventResult {
    bool recorded = false;
    std::optional<TurnSnapshot> ended;  ///< set by the first terminal event of a turn
};

/// The turn deltas of sessions (at most 64; the smallest session id goes first).
class TurnAccounting {
public:
    /// Makes sure the session has an open turn (an ended one is replaced);
    /// false for a blank id.
    bool note_activity(std::string const& session_id);
    /// Records a turn event at now_ms; not recorded for a blank id or an
    /// unrecognised name.
    TurnEventResult note_event(std::string const& session_id, std::string_view name,
                               std::vector<std::string> const& values, std::optional<std::string> const& value,
                               std::uint64_t now_ms);
    /// A copy of the session's delta, if any.
    std::optional<TurnDelta> delta(std::string const& session_id) const;
    /// The citation ids the session's turn received; empty without a delta.
    std::vector<std::string> citation_ids(std::string const& session_id) const;
    void forget(std::string const& session_id);

private:
    TurnDelta& open(std::string const& session_id);

    mutable std::mutex mutex_;
    std::map<std::string, TurnDelta> deltas_;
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
