/*
 * Turns ownership records into JSON text and back, names the process kinds, builds the ledger's
 * errors and supplies the paths and owner identity its operations run with. Writing goes from
 * record_to_json through record_file_text; reading goes through decode_record, which is driven by
 * the EnumSpec and RecordSpec tables near the end, so the keys and kind texts of both directions
 * have to agree. TrackerContext::global joins paths worked out anew on each call with one owner
 * identity that is made once and shared by the whole process. The kind tables are indexed by the
 * enumerators' numeric values, so their order is part of the format.
 */
#include "process/ownership_record.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"
#include "json/record.h"
#include "process/process_probe.h"

namespace ravel::pid_tracker {

namespace {

// The two texts of one kind: json is what a record file stores, name is what messages show.
// Changing a json text makes records already on disk unreadable as that kind, while a name can
// change freely as far as the file format goes.
struct KindInfo {
    std::string_view json;
    std::string_view name;
};

// Entry i belongs to the enumerator with value i, so a new kind goes at the same position here as
// in the enum. An entry too many fails to compile, but one too few does not: the array's tail is
// then filled with empty texts.
constexpr std::array<KindInfo, kOwnedProcessKindCount> kKinds{{
    {"claude_session", "ClaudeSession"},
    {"claude_handshake_probe", "ClaudeHandshakeProbe"},
    {"claude_auth_probe", "ClaudeAuthProbe"},
    {"codex_session", "CodexSession"},
    {"codex_auth_probe", "CodexAuthProbe"},
    {"open_code_orchestration", "OpenCodeOrchestration"},
    {"open_code_session", "OpenCodeSession"},
    {"grok_session", "GrokSession"},
    {"integrated_terminal_group", "IntegratedTerminalGroup"},
    {"dev_server_group", "DevServerGroup"},
    {"browser_proof_playwright_group", "BrowserProofPlaywrightGroup"},
    {"build_process", "BuildProcess"},
    {"build_process_group", "BuildProcessGroup"},
    {"language_server", "LanguageServer"},
    {"language_server_group", "LanguageServerGroup"},
    {"oneshot_command_group", "OneshotCommandGroup"},
    {"orchestration_command_gate_group", "OrchestrationCommandGateGroup"},
}};

}  // namespace

// The kind is used as an index without a range check, so it must be one of the declared
// enumerators; a number cast from outside the enum would read past the table.
std::string_view kind_json_text(OwnedProcessKind kind) { return kKinds[static_cast<std::size_t>(kind)].json; }

std::string_view kind_name(OwnedProcessKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

// The inverse of kind_json_text: the position of the matching entry is the enumerator's value, so
// "codex_session", found at index 3, gives CodexSession. The comparison is exact and
// case-sensitive, and a text that matches no entry gives nullopt rather than a default kind.
std::optional<OwnedProcessKind> kind_from_json_text(std::string_view text) {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].json == text) return static_cast<OwnedProcessKind>(i);
    return std::nullopt;
}

// Shifts the kind's bit down to position 0 and tests it. For BuildProcess (11) the bit is clear,
// for BuildProcessGroup (12) it is set. The names alone do not tell: ClaudeSession (0),
// CodexSession (3), OpenCodeSession (6) and GrokSession (7) are group kinds too. A new group kind
// needs its bit added to kGroupKindMask.
bool is_group_kind(OwnedProcessKind kind) { return (kGroupKindMask >> static_cast<unsigned>(kind)) & 1u; }

// The signed reading rejects the upper half of the range along with 0: 4294967295 becomes -1 and
// 2147483648 becomes the lowest negative number, while 2147483647 still passes. This matters
// because kill() gives 0 and negative pids a meaning wider than one process.
bool is_valid_pid(std::uint32_t pid) { return static_cast<std::int32_t>(pid) >= 1; }

// Checks the 8-4-4-4-12 shape only, not the version or variant digits. Since nothing but hex
// digits and hyphens gets through, an accepted text holds no slash or dot, which is what lets
// record_path use it as a file name.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // These four offsets are where the hyphens fall: 8 digits, then 4, 4 and 4, each group
        // followed by one hyphen (8, 8+5=13, 18, 23), leaving 12 digits at the end.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

Json record_to_json(PersistedProcessRecord const& r) {
    // Owner process and child are written by the same helper, so both keep the one shape that
    // RecordSpec<OsProcessIdentity> reads back.
    auto identity = [](OsProcessIdentity const& id) {
        Json j = Json::object();
        j["pid"] = id.pid;
        j["birthIdentity"] = id.birth_identity;
        return j;
    };
    Json owner = Json::object();
    owner["instanceId"] = r.owner.instance_id;
    owner["process"] = identity(r.owner.process);
    Json j = Json::object();
    j["schemaVersion"] = r.schema_version;
    j["recordId"] = r.record_id;
    j["owner"] = std::move(owner);
    j["child"] = identity(r.child);
    // The file holds the kind's text, not its number. The reader takes its texts from EnumSpec's
    // names, so a text changed in kKinds alone would produce records that decode_record no longer
    // maps to the same kind.
    j["kind"] = std::string(kind_json_text(r.kind));
    // An absent session or workspace is written as an explicit null, so both keys appear in every
    // record, unlike familyLock and cgroup below, which are left out altogether when absent.
    j["sessionId"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
    j["workspacePath"] = r.workspace_path ? Json(*r.workspace_path) : Json(nullptr);
    j["registeredAt"] = r.registered_at;
    // Only where the child holds the lock: any other record reads as before.
    if (r.family_lock) {
        Json family = Json::object();
        family["inode"] = r.family_lock->inode;
        j["familyLock"] = std::move(family);
    }
    if (r.cgroup) {
        Json cgroup = Json::object();
        cgroup["name"] = r.cgroup->name;
        cgroup["id"] = r.cgroup->id;
        j["cgroup"] = std::move(cgroup);
    }
    return j;
}

std::string record_file_text(PersistedProcessRecord const& record) {
    return dump_json_pretty(record_to_json(record), 2) + "\n";
}

// The lambda's return type is spelled out so that the visit yields a reference; a deduced type
// would make a copy and the function would return a reference to a dead temporary. The result
// points into outcome and is valid only as long as that variant lives and keeps its alternative.
PersistedProcessRecord const& outcome_record(RecordReadOutcome const& outcome) {
    return std::visit([](auto const& o) -> PersistedProcessRecord const& { return o.record; }, outcome);
}

// ---- errors ----------------------------------------------------------------

TrackerError TrackerError::app_data_unavailable() {
    return {TrackerErrorKind::AppDataUnavailable, "Ravelthorn application data directory is unavailable"};
}

TrackerError TrackerError::owner_identity_unavailable(std::string reason) {
    return {TrackerErrorKind::OwnerIdentityUnavailable,
            fmt::format("process ownership tracker could not identify this app instance: {}", reason)};
}

TrackerError TrackerError::invalid_pid(std::uint32_t pid) {
    return {TrackerErrorKind::InvalidPid, fmt::format("invalid process id {}", pid)};
}

// Shares the kind InvalidPid with invalid_pid, so code that branches on kind() treats both alike;
// only the message tells them apart.
TrackerError TrackerError::own_process(std::uint32_t pid) {
    return {TrackerErrorKind::InvalidPid,
            fmt::format("process {} is this Ravelthorn instance or its process group; it is never signalled", pid)};
}

TrackerError TrackerError::birth_identity_unavailable(std::uint32_t pid) {
    return {TrackerErrorKind::BirthIdentityUnavailable,
            fmt::format("could not capture birth identity for process {}", pid)};
}

TrackerError TrackerError::not_group_leader(std::uint32_t pid) {
    return {TrackerErrorKind::NotGroupLeader,
            fmt::format("process {} is not the leader of its own process group", pid)};
}

TrackerError TrackerError::not_process_group(OwnedProcessKind kind) {
    return {TrackerErrorKind::NotProcessGroup, fmt::format("process kind {} is not a process group", kind_name(kind))};
}

// The message is formatted before the id is moved into the error. The other way round, the text
// would be built from a moved-from string. The factories below that take the id by value keep the
// same order.
TrackerError TrackerError::foreign_owner(std::string record_id) {
    TrackerError e{TrackerErrorKind::ForeignOwner,
                   fmt::format("registration {} belongs to another Ravelthorn instance", record_id)};
    e.record_id_ = std::move(record_id);
    return e;
}

TrackerError TrackerError::record_mismatch(std::string record_id) {
    TrackerError e{TrackerErrorKind::RecordMismatch,
                   fmt::format("registration {} no longer matches its persisted ownership record", record_id)};
    e.record_id_ = std::move(record_id);
    return e;
}

TrackerError TrackerError::claim_busy(std::string record_id) {
    TrackerError e{TrackerErrorKind::ClaimBusy,
                   fmt::format("registration {} is being reconciled by another Ravelthorn instance", record_id)};
    e.record_id_ = std::move(record_id);
    return e;
}

// The kind is ClaimBusy, as for claim_busy, so a caller that checks only the kind cannot tell
// whether the claim is held by this process or by another instance; the message carries that
// difference.
TrackerError TrackerError::claim_held_here(std::string record_id) {
    TrackerError e{TrackerErrorKind::ClaimBusy,
                   fmt::format("registration {} is still being settled by this Ravelthorn instance", record_id)};
    e.record_id_ = std::move(record_id);
    return e;
}

TrackerError TrackerError::invalid_session_id(std::string_view id) {
    return {TrackerErrorKind::InvalidSessionId, fmt::format("invalid Ravelthorn session id {}", debug_quote(id))};
}

// The id comes in as a view and is copied into the error, which may outlive the caller's string.
// The "alive" and "unverifiable" factories below do the same, and their separate kinds let a
// caller distinguish a process that is running from one whose end could not be proven.
TrackerError TrackerError::session_process_alive(std::string_view session_id, std::uint32_t pid,
                                                 std::string_view record_id) {
    TrackerError e{TrackerErrorKind::SessionProcessAlive,
                   fmt::format("session {} still owns process {} through registration {}", session_id, pid,
                               record_id)};
    e.record_id_ = std::string(record_id);
    return e;
}

TrackerError TrackerError::session_absence_unverifiable(std::string_view session_id, std::string_view record_id,
                                                        std::string_view reason) {
    TrackerError e{TrackerErrorKind::SessionAbsenceUnverifiable,
                   fmt::format("process absence for session {} is unverifiable at registration {}: {}", session_id,
                               record_id, reason)};
    e.record_id_ = std::string(record_id);
    return e;
}

TrackerError TrackerError::command_gate_process_alive(std::string_view execution_id, std::uint32_t pid,
                                                      std::string_view record_id) {
    TrackerError e{TrackerErrorKind::CommandGateProcessAlive,
                   fmt::format("orchestration command gate {} still owns process {} through registration {}",
                               execution_id, pid, record_id)};
    e.record_id_ = std::string(record_id);
    return e;
}

TrackerError TrackerError::command_gate_absence_unverifiable(std::string_view execution_id,
                                                             std::string_view record_id, std::string_view reason) {
    TrackerError e{
        TrackerErrorKind::CommandGateAbsenceUnverifiable,
        fmt::format("process absence for orchestration command gate {} is unverifiable at registration {}: {}",
                    execution_id, record_id, reason)};
    e.record_id_ = std::string(record_id);
    return e;
}

TrackerError TrackerError::invalid_workspace_path(std::string reason) {
    return {TrackerErrorKind::InvalidWorkspacePath, fmt::format("workspace path is unavailable or invalid: {}", reason)};
}

TrackerError TrackerError::workspace_process_alive(std::string_view workspace, std::uint32_t pid,
                                                   std::string_view record_id) {
    TrackerError e{TrackerErrorKind::WorkspaceProcessAlive,
                   fmt::format("workspace {} still owns process {} through registration {}", workspace, pid,
                               record_id)};
    e.record_id_ = std::string(record_id);
    return e;
}

TrackerError TrackerError::workspace_absence_unverifiable(std::string_view workspace, std::string_view record_id,
                                                          std::string_view reason) {
    TrackerError e{TrackerErrorKind::WorkspaceAbsenceUnverifiable,
                   fmt::format("process absence for workspace {} is unverifiable at registration {}: {}", workspace,
                               record_id, reason)};
    e.record_id_ = std::string(record_id);
    return e;
}

TrackerError TrackerError::invalid_record(std::filesystem::path const& path, std::string reason) {
    return {TrackerErrorKind::InvalidRecord,
            fmt::format("invalid process ownership record at {}: {}", path_text(path), reason)};
}

TrackerError TrackerError::newer_schema(std::filesystem::path const& path, std::uint64_t version) {
    return {TrackerErrorKind::NewerSchema,
            fmt::format("process ownership record at {} uses newer schema version {}", path_text(path), version)};
}

// Builds the text through io_text and then adds the number, so os_errno() is set only on errors
// made here. An error made by io_text directly reports 0, although its kind is Io as well.
TrackerError TrackerError::io(std::string_view operation, std::filesystem::path const& path, int os_errno) {
    TrackerError e = io_text(operation, path, os_error_text(os_errno));
    e.os_errno_ = os_errno;
    return e;
}

TrackerError TrackerError::io_text(std::string_view operation, std::filesystem::path const& path,
                                   std::string description) {
    return {TrackerErrorKind::Io, fmt::format("{} failed for {}: {}", operation, path_text(path), description)};
}

// ---- layout and context ------------------------------------------------------

TrackerPaths TrackerPaths::under(std::filesystem::path const& app_data_dir) {
    TrackerPaths p;
    p.app_data_dir = app_data_dir;
    auto base = app_data_dir / "process-ownership";
    p.records_dir = base / "v1";
    p.claims_dir = base / "claims";
    p.quarantine_dir = base / "quarantine";
    p.families_dir = base / "families";
    p.legacy_pid_file = app_data_dir / "ravelthorn.pids";
    return p;
}

// The check comes before the id is joined to the directory, so an id such as "../x" never becomes
// a path. The error names records_dir, because a refused id has no file path of its own.
TrackerResult<std::filesystem::path> TrackerPaths::record_path(std::filesystem::path const& records_dir,
                                                               std::string_view record_id) {
    if (!is_uuid_text(record_id))
        return std::unexpected(
            TrackerError::invalid_record(records_dir, fmt::format("unsafe record id {}", debug_quote(record_id))));
    return records_dir / (std::string(record_id) + ".json");
}

std::optional<std::string> process_birth_identity_with_retry(std::uint32_t pid) {
    // Must precede the cast: pid_t is signed, so 4294967295 would otherwise be passed on as -1.
    if (!is_valid_pid(pid)) return std::nullopt;
    return proc::birth_identity_with_retry(static_cast<pid_t>(pid));
}

namespace {

// This instance's identity, or the reason none could be determined; made on
// the first use and kept for the life of the process.
std::variant<AppOwnerIdentity, std::string> const& app_owner() {
    // A function-local static is initialised once even when several threads arrive together, so
    // all contexts of this process carry the same instance id. A failure is kept just as a success
    // is: once the birth identity could not be read, later calls return the same reason without
    // trying again.
    static std::variant<AppOwnerIdentity, std::string> const owner =
        []() -> std::variant<AppOwnerIdentity, std::string> {
        auto pid = static_cast<std::uint32_t>(::getpid());
        auto birth = process_birth_identity_with_retry(pid);
        if (!birth) return fmt::format("birth identity for app process {} is unavailable", pid);
        return AppOwnerIdentity{uuid_v4(), OsProcessIdentity{pid, *birth}};
    }();
    return owner;
}

}  // namespace

// The directory is resolved first, so when it is missing the owner identity is not even attempted.
// The owner is copied into the context; contexts made at different times may differ in their paths
// but not in their owner.
TrackerResult<TrackerContext> TrackerContext::global() {
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(TrackerError::app_data_unavailable());
    auto const& owner = app_owner();
    if (auto const* reason = std::get_if<std::string>(&owner))
        return std::unexpected(TrackerError::owner_identity_unavailable(*reason));
    return TrackerContext{TrackerPaths::under(*dir), std::get<AppOwnerIdentity>(owner)};
}

}  // namespace ravel::pid_tracker

namespace ravel::json {

// The reader's own list of the kind texts, in enumerator order like kKinds. A new kind has to be
// added to both at the same position.
template <>
struct EnumSpec<pid_tracker::OwnedProcessKind> {
    static constexpr std::string_view name = "OwnedProcessKind";
    static constexpr std::string_view names[] = {
        "claude_session",          "claude_handshake_probe",        "claude_auth_probe",
        "codex_session",           "codex_auth_probe",              "open_code_orchestration",
        "open_code_session",       "grok_session",                  "integrated_terminal_group",
        "dev_server_group",        "browser_proof_playwright_group", "build_process",
        "build_process_group",     "language_server",               "language_server_group",
        "oneshot_command_group",   "orchestration_command_gate_group",
    };
};

template <>
struct RecordSpec<pid_tracker::OsProcessIdentity> {
    using T = pid_tracker::OsProcessIdentity;
    static constexpr std::string_view name = "OsProcessIdentity";
    static constexpr FieldSpec fields[] = {
        required<&T::pid>("pid"),
        required<&T::birth_identity>("birthIdentity"),
    };
};

template <>
struct RecordSpec<pid_tracker::AppOwnerIdentity> {
    using T = pid_tracker::AppOwnerIdentity;
    static constexpr std::string_view name = "AppOwnerIdentity";
    static constexpr FieldSpec fields[] = {
        required<&T::instance_id>("instanceId"),
        required<&T::process>("process"),
    };
};

template <>
struct RecordSpec<pid_tracker::FamilyLockRef> {
    using T = pid_tracker::FamilyLockRef;
    static constexpr std::string_view name = "FamilyLockRef";
    static constexpr FieldSpec fields[] = {
        required<&T::inode>("inode"),
    };
};

template <>
struct RecordSpec<pid_tracker::CgroupRef> {
    using T = pid_tracker::CgroupRef;
    static constexpr std::string_view name = "CgroupRef";
    static constexpr FieldSpec fields[] = {
        required<&T::name>("name"),
        required<&T::id>("id"),
    };
};

// The reading side of record_to_json: each key here must be spelled as it is written there. A
// field added later should be optional, as familyLock and cgroup are, or record files written
// before it existed would fail to decode.
template <>
struct RecordSpec<pid_tracker::PersistedProcessRecord> {
    using T = pid_tracker::PersistedProcessRecord;
    static constexpr std::string_view name = "PersistedProcessRecord";
    static constexpr FieldSpec fields[] = {
        required<&T::schema_version>("schemaVersion"),
        required<&T::record_id>("recordId"),
        required<&T::owner>("owner"),
        required<&T::child>("child"),
        required<&T::kind>("kind"),
        optional<&T::session_id>("sessionId"),
        optional<&T::workspace_path>("workspacePath"),
        required<&T::registered_at>("registeredAt"),
        optional<&T::family_lock>("familyLock"),
        optional<&T::cgroup>("cgroup"),
    };
};

}  // namespace ravel::json

namespace ravel::pid_tracker {

// Catches a kind added to the enum's count but not to the names above, or the reverse. It compares
// the number of entries only, so two swapped texts would still compile.
static_assert(std::size(json::EnumSpec<OwnedProcessKind>::names) == kOwnedProcessKindCount);

// Placed after the specialisations because they must be declared before json::read is instantiated
// for the record. It adds no check of its own on the schema version, the record id or the pids, so
// a decoded value alone does not show that these are acceptable.
std::expected<PersistedProcessRecord, std::string> decode_record(Json const& value) {
    return json::read<PersistedProcessRecord>(value);
}

}  // namespace ravel::pid_tracker
