// The proofs a supervised integration receipt needs before a claim in it may
// be stored: each re-reads the live Git, session and process state and
// answers nothing or one refusal text. Nothing here writes. Blocking.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "handover/branch_integration.h"
#include "storage/merge_integration_ledger.h"

namespace ravel {
class AppState;
class Database;
struct PersistedSession;
}  // namespace ravel

namespace ravel::merge_integration {

template <class T = void>
using Proof = std::expected<T, std::string>;

/// Proves that no process of a session is left; the text says why not.
using ProcessAbsenceProof = std::function<Proof<>(std::string const& session_id)>;

/// The ancestor is an ancestor of (or equal to) the descendant in repo.
Proof<> prove_git_ancestor(std::string const& repo, std::string const& ancestor, std::string const& descendant,
                           std::string const& label);
/// The receipt's exact merge commit carries its integrated tip and is part
/// of the live base head.
Proof<> prove_recorded_merge_boundary(MergeIntegrationRun const& run, std::string const& live_base_head);
/// The receipt's integrated tip is part of its live base branch now.
Proof<handover::BranchIntegrationProof> prove_live_integration(MergeIntegrationRun const& run);
/// A guarded dispatch cleared without an accepted integration left the
/// receipt exactly where the live base says it must resume.
Proof<> prove_dispatch_reconciled(MergeIntegrationRun const& previous, MergeIntegrationRun const& next);
/// The process-ownership ledger's absence proof of the session.
Proof<> live_process_absence_proof(std::string const& session_id);
/// Whether the durable session row has the receipt's exact identity (its
/// project, worktree, branch and base tree; a worktree isolation).
bool durable_session_is_runs(PersistedSession const& session, MergeIntegrationRun const& run);
/// The durable session row is the receipt's, closed when must_be_closed,
/// else still open.
Proof<> durable_session_matches_run(Database& db, MergeIntegrationRun const& run, bool must_be_closed);
/// The source worktree is still the one registered checkout of the source
/// branch; its HEAD commit.
Proof<std::string> prove_retained_source(Database& db, MergeIntegrationRun const& run);
/// The retained source is exactly at the integrated tip and clean.
Proof<> prove_exact_clean_retained_source(Database& db, MergeIntegrationRun const& run);
/// The source session and its worktree are gone (or kept by disposition).
Proof<> prove_session_cleanup_with_process_proof(AppState& state, MergeIntegrationRun const& run,
                                                 ProcessAbsenceProof const& absent);

}  // namespace ravel::merge_integration
