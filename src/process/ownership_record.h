// The process-ownership ledger's data: the directory layout, the record file
// format, the process kinds, birth identities, the ledger context of this
// application instance and the ledger's one error type.
//
// Birth identity on Linux: "proc-linux-start:{boot_id}:{ticks}:{origin}", the
// kernel's boot id, the process's start time in clock ticks after boot (field
// 22 of /proc/<pid>/stat) and what its pid and start are counted in
// (core/process_marks: the machine, the boot, the pid and time namespaces).
// All are fixed for the life of a process and unaffected by changes of the
// wall clock; a process is judged by them only as judge_process judges it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "json/json.h"

namespace ravel::pid_tracker {

/// The kinds of owned process; the numeric values are fixed.
enum class OwnedProcessKind : std::uint8_t {
    ClaudeSession = 0,
    ClaudeHandshakeProbe,
    ClaudeAuthProbe,
    CodexSession,
    CodexAuthProbe,
    OpenCodeOrchestration,
    OpenCodeSession,
    GrokSession,
    IntegratedTerminalGroup,
    DevServerGroup,
    BrowserProofPlaywrightGroup,
    BuildProcess,
    BuildProcessGroup,
    LanguageServer,
    LanguageServerGroup,
    OneshotCommandGroup,
    OrchestrationCommandGateGroup,
};

inline constexpr int kOwnedProcessKindCount = 17;
/// The group kinds as a bit set over the kind values.
inline constexpr std::uint32_t kGroupKindMask = 0x1D7C9;

/// The text a record stores under "kind", e.g. "claude_session".
std::string_view kind_json_text(OwnedProcessKind kind);
/// The enumerator's name, e.g. "ClaudeSession" (log lines and messages).
std::string_view kind_name(OwnedProcessKind kind);
std::optional<OwnedProcessKind> kind_from_json_text(std::string_view text);
/// True for a kind whose target is the process group its child leads.
bool is_group_kind(OwnedProcessKind kind);

/// One operating-system process: its pid and birth identity.
struct OsProcessIdentity {
    std::uint32_t pid = 0;
    std::string birth_identity;
    bool operator==(OsProcessIdentity const&) const = default;
};

/// The application instance that owns a record.
struct AppOwnerIdentity {
    std::string instance_id;  ///< random UUID made once per run
    OsProcessIdentity process;
    bool operator==(AppOwnerIdentity const&) const = default;
};

/// The family lock a record's child was handed (process/family_lock.h): the
/// inode of its instance's family file, which the file must still have for
/// its lock to prove anything.
struct FamilyLockRef {
    std::uint64_t inode = 0;
    bool operator==(FamilyLockRef const&) const = default;
};

/// The cgroup (v2) a record's child was started in (process/child_cgroups.h):
/// its name in the folder of cgroups its instance's family file names, and
/// its id (the inode the kernel gives it, never given again in a boot).
struct CgroupRef {
    std::string name;
    std::uint64_t id = 0;
    bool operator==(CgroupRef const&) const = default;
};

/// An instance's family lock as a record other than the ledger's names it
/// for its owner (the journal of git writes, a lock file of git's name): the
/// instance whose family file it is ("{instance id}.family") and the lock.
struct InstanceFamily {
    std::string instance_id;
    FamilyLockRef lock;
    bool operator==(InstanceFamily const&) const = default;
};

inline constexpr std::uint8_t kRecordSchemaVersion = 2;
inline constexpr std::uintmax_t kMaxRecordBytes = 65536;

/// One record file "{recordId}.json".
struct PersistedProcessRecord {
    std::uint8_t schema_version = kRecordSchemaVersion;
    std::string record_id;
    AppOwnerIdentity owner;
    OsProcessIdentity child;
    OwnedProcessKind kind = OwnedProcessKind::ClaudeSession;
    std::optional<std::string> session_id;
    std::optional<std::string> workspace_path;
    std::string registered_at;
    /// Present where the child held its instance's family lock when it was
    /// recorded; a record without it (an earlier build's, or one made where
    /// the lock proves nothing) is judged by its pids alone.
    std::optional<FamilyLockRef> family_lock;
    /// Present where the child was started in a cgroup of its own before its
    /// program ran, and holds the lock (family_lock names the family file
    /// that says where the cgroup is); a record without it is not proven
    /// gone by a cgroup.
    std::optional<CgroupRef> cgroup;
    bool operator==(PersistedProcessRecord const&) const = default;
};

/// The record as its file holds it (keys in order).
Json record_to_json(PersistedProcessRecord const& record);
/// The exact file content: two-space indented JSON and one line feed.
std::string record_file_text(PersistedProcessRecord const& record);

/// A pid is valid when, taken as a signed 32-bit number, it is at least 1.
bool is_valid_pid(std::uint32_t pid);

/// True when text parses as a UUID (hyphenated; either case).
bool is_uuid_text(std::string_view text);

// ---- errors ----------------------------------------------------------------

/// The variants of TrackerError, in order.
enum class TrackerErrorKind {
    AppDataUnavailable,
    OwnerIdentityUnavailable,
    InvalidPid,
    BirthIdentityUnavailable,
    NotGroupLeader,
    NotProcessGroup,
    ForeignOwner,
    RecordMismatch,
    ClaimBusy,
    InvalidSessionId,
    SessionProcessAlive,
    SessionAbsenceUnverifiable,
    CommandGateProcessAlive,
    CommandGateAbsenceUnverifiable,
    InvalidWorkspacePath,
    WorkspaceProcessAlive,
    WorkspaceAbsenceUnverifiable,
    InvalidRecord,
    NewerSchema,
    Io,
};

/// The ledger's one error; message() is its text form.
class TrackerError {
public:
    static TrackerError app_data_unavailable();
    static TrackerError owner_identity_unavailable(std::string reason);
    static TrackerError invalid_pid(std::uint32_t pid);
    /// InvalidPid for this process or its process group, which no signal of
    /// the ledger ever reaches.
    static TrackerError own_process(std::uint32_t pid);
    static TrackerError birth_identity_unavailable(std::uint32_t pid);
    static TrackerError not_group_leader(std::uint32_t pid);
    static TrackerError not_process_group(OwnedProcessKind kind);
    static TrackerError foreign_owner(std::string record_id);
    static TrackerError record_mismatch(std::string record_id);
    /// ClaimBusy for another instance's claim: "registration {} is being
    /// reconciled by another Ravelthorn instance".
    static TrackerError claim_busy(std::string record_id);
    /// ClaimBusy for a claim this process itself still holds: "registration {}
    /// is still being settled by this Ravelthorn instance".
    static TrackerError claim_held_here(std::string record_id);
    static TrackerError invalid_session_id(std::string_view id);
    static TrackerError session_process_alive(std::string_view session_id, std::uint32_t pid,
                                              std::string_view record_id);
    static TrackerError session_absence_unverifiable(std::string_view session_id, std::string_view record_id,
                                                     std::string_view reason);
    static TrackerError command_gate_process_alive(std::string_view execution_id, std::uint32_t pid,
                                                   std::string_view record_id);
    static TrackerError command_gate_absence_unverifiable(std::string_view execution_id,
                                                          std::string_view record_id, std::string_view reason);
    static TrackerError invalid_workspace_path(std::string reason);
    static TrackerError workspace_process_alive(std::string_view workspace, std::uint32_t pid,
                                                std::string_view record_id);
    static TrackerError workspace_absence_unverifiable(std::string_view workspace, std::string_view record_id,
                                                       std::string_view reason);
    static TrackerError invalid_record(std::filesystem::path const& path, std::string reason);
    static TrackerError newer_schema(std::filesystem::path const& path, std::uint64_t version);
    /// "{operation} failed for {path}: {os error}" from an errno value.
    static TrackerError io(std::string_view operation, std::filesystem::path const& path, int os_errno);
    /// The same with an error description that is not an errno value.
    static TrackerError io_text(std::string_view operation, std::filesystem::path const& path,
                                std::string description);

    TrackerErrorKind kind() const { return kind_; }
    std::string const& message() const { return message_; }
    /// The errno of an Io error (0 otherwise).
    int os_errno() const { return os_errno_; }
    /// The record id the error names, when it names one.
    std::string const& record_id() const { return record_id_; }

private:
    TrackerError(TrackerErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    TrackerErrorKind kind_;
    std::string message_;
    int os_errno_ = 0;
    std::string record_id_;
};

template <class T>
using TrackerResult = std::expected<T, TrackerError>;

/// Builds the Io variant (the name the ledger's operations use).
inline TrackerError io_error(std::string_view operation, std::filesystem::path const& path, int os_errno) {
    return TrackerError::io(operation, path, os_errno);
}

// ---- layout and context ------------------------------------------------------

/// The ledger's locations below the application data directory.
struct TrackerPaths {
    std::filesystem::path app_data_dir;
    std::filesystem::path records_dir;     ///< process-ownership/v1
    std::filesystem::path claims_dir;      ///< process-ownership/claims
    std::filesystem::path quarantine_dir;  ///< process-ownership/quarantine
    std::filesystem::path families_dir;    ///< process-ownership/families
    std::filesystem::path legacy_pid_file; ///< ravelthorn.pids

    /// The paths for one application data directory.
    static TrackerPaths under(std::filesystem::path const& app_data_dir);
    /// records_dir/"{recordId}.json"; InvalidRecord ("unsafe record id {}")
    /// when the id is not a UUID.
    static TrackerResult<std::filesystem::path> record_path(std::filesystem::path const& records_dir,
                                                            std::string_view record_id);
};

/// What every ledger operation works with.
struct TrackerContext {
    TrackerPaths paths;
    AppOwnerIdentity owner;

    /// RAVELTHORN_APP_DATA_DIR (read on every call) or the per-user data
    /// directory, and this instance's owner identity (made once per process).
    static TrackerResult<TrackerContext> global();
};

/// The birth identity of pid with up to five reads 10 ms apart.
std::optional<std::string> process_birth_identity_with_retry(std::uint32_t pid);

// ---- reading ---------------------------------------------------------------

/// A record of a kind this build knows.
struct KnownRecord {
    PersistedProcessRecord record;
};
/// A record whose "kind" names no kind of this build; decoded with
/// IntegratedTerminalGroup in its place so its target is treated as a group.
struct NewerKindRecord {
    PersistedProcessRecord record;
    std::string kind_text;
};
/// The result of reading one record file that passed every check.
using RecordReadOutcome = std::variant<KnownRecord, NewerKindRecord>;

/// The record of either outcome.
PersistedProcessRecord const& outcome_record(RecordReadOutcome const& outcome);

/// Decodes a record object (unknown keys ignored; a missing "sessionId" or
/// "workspacePath" reads as null, a missing "familyLock" or "cgroup" as
/// none); the reader's message on failure.
std::expected<PersistedProcessRecord, std::string> decode_record(Json const& value);

}  // namespace ravel::pid_tracker
