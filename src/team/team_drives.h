// The drives of a team run: each turns one event (a turn ended, a file was
// written, a member crashed, the periodic tick, a wave was admitted, a verdict
// arrived, ...) into changes of the run's board and runtime control in memory
// and returns what must happen outside as data: team table writes, prompts to
// deliver, a wave to admit or verify. Drives never wait and never read a clock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "team/team_blocks.h"
#include "team/team_board.h"
#include "team/team_messages.h"
#include "team/team_runtime.h"

namespace ravel::team {

/// A coordination prompt to deliver to a member session.
struct Injection {
    std::string session_id;
    std::string text;
    std::string kind;  ///< "assignment", "nudge", "digest", "reask", ...

    bool operator==(Injection const&) const = default;
};

/// Writes the current board to the run's team tables.
struct SyncBoard {
    bool operator==(SyncBoard const&) const = default;
};
/// Releases the task's stored claims.
struct ReleaseClaims {
    std::string task;
    bool operator==(ReleaseClaims const&) const = default;
};
/// Replaces the task's stored claims for a member and assignment generation.
struct ReplaceClaims {
    std::string task;
    std::string session_id;
    std::vector<std::string> globs;
    std::uint64_t generation = 0;
    bool operator==(ReplaceClaims const&) const = default;
};
/// Writes a member's status; stamp_closed records its closing time.
struct UpdateMemberStatus {
    std::string session_id;
    std::string status;
    bool stamp_closed = false;
    bool operator==(UpdateMemberStatus const&) const = default;
};
/// Writes the run's status.
struct UpdateRunStatus {
    std::string status;
    bool operator==(UpdateRunStatus const&) const = default;
};
/// Records a team event and announces it as "team:event".
struct InsertEvent {
    std::string payload;  ///< compact JSON
    std::optional<std::string> actor;
    std::string kind;
    bool operator==(InsertEvent const&) const = default;
};
/// Settles the wave's verification job and caches the verdict.
struct CompleteVerification {
    std::string fingerprint;
    std::string verdict_json;
    std::string status;  ///< "pass" or "fail"
    std::uint64_t wave = 0;
    bool operator==(CompleteVerification const&) const = default;
};

/// One team table write, in the variant order of the operations above.
using DbOp = std::variant<SyncBoard, ReleaseClaims, ReplaceClaims, UpdateMemberStatus, UpdateRunStatus, InsertEvent,
                          CompleteVerification>;

/// What one drive asks the outside to do.
struct DriveEffects {
    std::optional<std::uint64_t> admit_wave;
    std::optional<std::uint64_t> verify_wave;
    std::vector<Injection> injections;
    std::vector<DbOp> db_ops;
    bool changed = false;

    /// Appends other's injections and operations; the first wave of each kind wins.
    void merge(DriveEffects other);
};

/// The verification prompt that was sent and waits for the lead's verdict.
struct PendingVerification {
    std::string fingerprint;
    std::uint64_t wave = 0;
    bool reasked = false;
};

/// The automation state of one live run.
struct RunRuntime {
    TeamRuntimeControl control;
    std::optional<std::uint64_t> admitted_wave;
    std::optional<std::uint64_t> verification_wave;
    TeamCoordinator coordinator;
    std::vector<std::string> pending_digest;
    std::optional<PendingVerification> pending_verification;
    std::map<std::string, std::string> last_text;
    std::map<std::string, std::vector<std::string>> member_notes;
    MessagingPortKind messaging_port = MessagingPortKind::InjectedTurns;
    /// Members whose turns a Stop ended, until their next admitted turn: what
    /// they still report of the ended turn belongs to the Stop.
    std::set<std::string> stopped_members;

    static RunRuntime with_runtime_config(TeamCoordinator coordinator, MessagingPortKind port,
                                          std::uint32_t global_model_turn_cap, std::uint32_t requested_multiplier,
                                          bool adaptive_enabled);
    void on_text_complete(std::string_view session_id, std::string text);
    void queue_member_note(std::string_view session_id, std::string note);
    /// Puts digest lines back first, without duplicates.
    void requeue_digest(std::vector<std::string> lines);
    /// Drops every automation that waits for a later prompt.
    void discard_queued_automation();
};

/// Sends the lead the waiting digest lines when it can take a turn.
void push_digest(RunRuntime& runtime, DriveEffects& effects, std::int64_t now_ms);
/// Hands out ready work of the admitted current wave and asks for admission or verification.
void push_assignments(RunRuntime& runtime, DriveEffects& effects, std::int64_t now_ms);
/// The periodic drive: nudges, stalls and the digest.
DriveEffects drive_tick(RunRuntime& runtime, std::int64_t now_ms);

/// The expectation an unusable verdict is judged against.
struct ExpectedVerification {
    std::string fingerprint;
    std::uint64_t wave = 0;
    bool reasked = false;
};

/// A member's turn ended: its text is read for a report, a plan or a verdict.
DriveEffects drive_turn_complete(RunRuntime& runtime, std::string_view session_id, std::int64_t now_ms);
/// One re-ask of the lead for a usable verdict, then a pause.
DriveEffects verification_parse_failure(RunRuntime& runtime, ExpectedVerification const& expected,
                                        ParseFailure failure, std::int64_t now_ms);

/// A board outcome with its effects.
template <class Outcome>
struct DriveOutcome {
    Outcome outcome;
    DriveEffects effects;
};

DriveEffects drive_file_changed(RunRuntime& runtime, std::string_view session_id, std::string_view path,
                                std::int64_t now_ms);
std::expected<DriveOutcome<DrainOutcome>, std::string> drive_member_drain(RunRuntime& runtime,
                                                                          std::string_view session_id,
                                                                          std::int64_t now_ms);
std::expected<DriveOutcome<StopOutcome>, std::string> drive_force_stop_member(RunRuntime& runtime,
                                                                              std::string_view session_id,
                                                                              std::int64_t now_ms);
std::expected<DriveOutcome<ReassignOutcome>, std::string> drive_reassign_task(RunRuntime& runtime,
                                                                              std::string_view label,
                                                                              std::string_view target,
                                                                              std::int64_t now_ms);
DriveEffects drive_member_crashed(RunRuntime& runtime, std::string_view session_id, std::int64_t now_ms);
DriveEffects drive_member_resumed(RunRuntime& runtime, std::string_view session_id, bool rebuilt,
                                  std::int64_t now_ms);
DriveEffects drive_quota_exhausted(RunRuntime& runtime, std::string_view session_id);
DriveEffects drive_quota_resumed(RunRuntime& runtime, std::int64_t now_ms);
DriveEffects drive_wave_blocked(RunRuntime& runtime, std::uint64_t wave, std::string_view reason);
DriveEffects drive_assignment_delivery_failed(RunRuntime& runtime, std::string_view session_id,
                                              std::string_view task_label, std::string_view reason);

DriveEffects drive_wave_admitted(RunRuntime& runtime, std::uint64_t wave, std::int64_t now_ms);
DriveEffects drive_verification_prompt(RunRuntime& runtime, std::uint64_t wave, std::string_view base_checkpoint,
                                       std::string_view fingerprint, std::int64_t now_ms);
DriveEffects drive_verification_result(RunRuntime& runtime, TeamVerification const& verdict, bool from_cache,
                                       std::int64_t now_ms);
DriveEffects drive_verification_blocked(RunRuntime& runtime, std::uint64_t wave, std::string_view reason);
DriveEffects drive_verification_delivery_failed(RunRuntime& runtime, std::uint64_t wave, std::string_view reason);

}  // namespace ravel::team
