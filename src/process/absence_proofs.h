// Process-absence proofs over the ledger: no process ever recorded for a
// session, a workspace, its language servers or an orchestration command gate
// is alive or unaccounted for. A proof never signals, claims or removes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "process/ownership_record.h"

namespace ravel::pid_tracker {

/// No process recorded for the session is alive or unaccounted for.
TrackerResult<void> prove_session_process_absent(std::string_view session_id);
/// No process that could write the workspace is alive or unaccounted for.
TrackerResult<void> prove_workspace_writer_process_absent(std::filesystem::path const& workspace);
/// No language server recorded for the workspace is alive or unaccounted for.
TrackerResult<void> prove_language_server_workspace_absent(std::filesystem::path const& workspace);
/// No process group recorded for the gate execution is alive or unaccounted for.
TrackerResult<void> prove_orchestration_command_gate_process_absent(std::string_view execution_id);

/// The records of a session's agent processes whose targets still run,
/// ascending by pid.
TrackerResult<std::vector<PersistedProcessRecord>> session_process_records(std::string_view session_id);
/// The live, verified agent processes of a session (pid and birth identity),
/// ascending by pid without duplicates; the identities let a caller that kills
/// them check each one again first (kill_pid_forced).
TrackerResult<std::vector<OsProcessIdentity>> session_processes(std::string_view session_id);
/// The pids of session_processes.
TrackerResult<std::vector<std::uint32_t>> session_process_pids(std::string_view session_id);

/// The canonical path of a workspace for proofs; for a path that no longer
/// exists, the canonical form of its nearest existing ancestor joined with the
/// missing names.
TrackerResult<std::filesystem::path> workspace_path_for_proof(std::filesystem::path const& path);

/// Whether a record's workspace is in scope of a proof's workspace, compared
/// component by component: for writers when either lies inside the other, for
/// language servers when the record's lies inside the proof's.
bool workspace_record_is_in_scope(std::string_view record_workspace, std::string_view proof_workspace,
                                  bool writer);

// The scans with a given context (the entry points above use the global one).
TrackerResult<void> prove_session_process_absent_in(TrackerContext const& context, std::string_view session_id);
TrackerResult<void> prove_workspace_process_absent_in(TrackerContext const& context, std::string_view workspace,
                                                      bool writer);
TrackerResult<void> prove_orchestration_command_gate_process_absent_in(TrackerContext const& context,
                                                                       std::string_view execution_id);

}  // namespace ravel::pid_tracker
