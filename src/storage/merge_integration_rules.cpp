/*
 * Decides whether a merge-integration receipt may stand, and ties it to the session that owns it.
 * One group of checks judges a single receipt by itself, another judges the step from one receipt
 * to the next against proofs supplied by the caller, and neither calls the other, so a changed
 * receipt needs both. Checks run in order and stop at the first broken rule, which comes back as
 * an error with a common prefix. The session check works on a connection the caller already holds,
 * so the paths it needs are resolved beforehand by a separate call that takes and releases the
 * database lock itself.
 */
#include "storage/merge_integration_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time_format.h"
#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/startup_repairs.h"
#include "storage/statements.h"

namespace ravel::storage::merge_integration {

namespace {

// The raise and the ceiling work together: a limit of 12 can still go to 15, but a limit of 13
// cannot be raised because 16 is above the ceiling.
constexpr std::uint32_t kMaxRepairAttempts = 15;
constexpr std::uint32_t kRepairRaise = 3;
constexpr std::uint32_t kMaxIntegrationRounds = 1000;
constexpr std::size_t kMaxFiles = 4096;

// Wraps the detail so that a check returning any kind of Result can return it directly.
std::unexpected<AppError> fail(std::string detail) { return std::unexpected(invalid(detail)); }

// A Unicode control character (C0, DEL, C1) anywhere in UTF-8 text.
bool has_control_characters(std::string_view value) {
    // Bytes are enough here because UTF-8 writes U+0080 to U+009F as C2 followed by 80 to 9F. C2
    // 85 is therefore refused, while C2 A0, a no-break space, passes. Tabs and line breaks lie
    // below 0x20 and are refused too.
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto const c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < value.size()) {
            auto const next = static_cast<unsigned char>(value[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// The two lengths are those of SHA-1 and SHA-256 ids in hex. Abbreviated ids and uppercase digits
// fail, so equal ids can be compared as plain text.
bool is_full_oid(std::string_view v) {
    return (v.size() == 40 || v.size() == 64) &&
           std::ranges::all_of(v, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// This looks at the status, not the phase; check_phase_status is what keeps the two in step.
bool terminal(std::string_view status) { return status == "completed" || status == "cancelled"; }

// The receipt check's dispatch: which of the three dispatch branches holds.
Result<bool> check_dispatch_and_acceptance(MergeIntegrationRun const& r) {
    // The result is true only for an accepted integration. False is a valid outcome as well and
    // means that a dispatch is in flight or that nothing has been accepted yet; broken
    // combinations come back as errors.
    bool const identities = r.expected_source_head && r.expected_base_head && r.integrated_source_tip;
    if (r.integration_dispatch_started) {
        // An in-flight dispatch may be in the integrating phase, parked in attention with
        // integrating as the phase to resume, or left behind in a cancelled receipt that was
        // force-released.
        bool const where = r.phase == "integrating" || (r.phase == "attention" && r.resume_phase == "integrating") ||
                           (r.force_released && r.phase == "cancelled");
        if (!where || r.integration_verified || !identities || !r.requires_guarded_dispatch)
            return fail("an in-flight guarded dispatch requires integrating or integration-attention state, exact "
                        "source/base identities, and no accepted integration proof");
        if (r.merge_sha) return fail("merge_sha cannot be asserted before integration is accepted");
        return false;
    }
    // Acceptance needs both heads, the integrated tip and the merge commit, and it must have
    // settled the dispatch: a remaining error kind or guarded-dispatch demand contradicts it.
    if (r.integration_verified) {
        if (!identities || !r.merge_sha || r.integration_dispatch_error_kind || r.requires_guarded_dispatch)
            return fail("accepted integration requires exact source/base/merge proof and no pending guarded dispatch");
        return true;
    }
    if (r.merge_sha) return fail("merge_sha cannot be asserted before integration is accepted");
    return false;
}

// Relies on validate_run having checked both values against their lists first, since the last
// return takes whatever status is left to be cancelled.
Result<void> check_phase_status(MergeIntegrationRun const& r) {
    auto const& p = r.phase;
    auto const& s = r.status;
    if (p == "completed") return s == "completed" ? Result<void>{} : fail("completed phase requires completed status");
    if (p == "cancelled") return s == "cancelled" ? Result<void>{} : fail("cancelled phase requires cancelled status");
    if (p == "attention") return s == "attention" ? Result<void>{} : fail("attention phase requires attention status");
    // This is the one phase that admits waiting. It also admits queued and running, so the status
    // can change before the phase does.
    if (p == "waiting_decision") {
        if (s == "waiting" || s == "queued" || s == "running") return {};
        return fail("waiting_decision phase requires waiting, queued, or running status");
    }
    // Only the working phases get this far: preflight, checkpoint, resolving, verifying,
    // integrating and cleanup. They have to be queued or running, and the lines below just pick
    // the wording for the other statuses.
    if (s == "queued" || s == "running") return {};
    if (s == "waiting") return fail("waiting status requires waiting_decision phase");
    if (s == "attention") return fail("attention status requires attention phase");
    if (s == "completed") return fail("completed status requires completed phase");
    return fail("cancelled status requires cancelled phase");
}

// Holds the table of phase moves. Staying in the same phase and moving to attention pass before
// the table is consulted, so neither appears in it.
bool phase_move_allowed(MergeIntegrationRun const& prev, std::string_view to) {
    auto const& from = prev.phase;
    if (from == to || to == "attention") return true;
    // Cleanup cannot be cancelled because that phase requires an accepted integration, which a
    // cancellation would hide.
    if (to == "cancelled") return from != "cleanup" && from != "completed" && from != "cancelled";
    auto in = [&](std::initializer_list<std::string_view> set) { return std::ranges::find(set, to) != set.end(); };
    if (from == "preflight") return in({"checkpoint"});
    if (from == "checkpoint") return in({"resolving"});
    if (from == "resolving") return in({"waiting_decision", "verifying", "integrating", "cleanup"});
    if (from == "waiting_decision") return in({"verifying"});
    if (from == "verifying") return in({"resolving", "waiting_decision", "integrating", "cleanup"});
    if (from == "integrating") return in({"resolving", "cleanup", "completed"});
    if (from == "cleanup") return in({"completed"});
    // Attention leads back to the phase recorded in the previous receipt, not the one the new
    // receipt names. With resume_phase verifying, a move to integrating is refused. The extra case
    // lets a finish-branch run go straight from an interrupted cleanup to completed.
    if (from == "attention")
        return to == prev.resume_phase ||
               (to == "completed" && prev.intent == "finish_branch" && prev.resume_phase == "cleanup");
    // The terminal phases have no entry above, so a move from completed to resolving, for example,
    // ends here.
    return false;
}

}  // namespace

// Gives rule failures one prefix, which sets them apart from the database errors worded elsewhere.
AppError invalid(std::string_view detail) {
    return AppError::database(fmt::format("Invalid merge integration run: {}", detail));
}

// Trimming serves only the emptiness test; surrounding spaces are kept and count towards the
// limit. The limit is in bytes, so a two-byte character uses up two.
Result<void> validate_required(std::string_view label, std::string_view value, std::size_t max_bytes) {
    if (trim(value).empty()) return fail(fmt::format("{} must not be empty", label));
    if (value.size() > max_bytes) return fail(fmt::format("{} exceeds the {}-byte limit", label, max_bytes));
    if (has_control_characters(value)) return fail(fmt::format("{} contains control characters", label));
    return {};
}

// The match is exact, so case and surrounding spaces matter.
Result<void> validate_enum(std::string_view label, std::string_view value,
                           std::vector<std::string_view> const& allowed) {
    if (std::ranges::find(allowed, value) == allowed.end())
        return fail(fmt::format("{} has unsupported value {}", label, value));
    return {};
}

// A missing id passes, because whether an id must be present depends on the receipt's state and is
// decided by the rules that compare fields.
Result<void> validate_git_oid(std::string_view label, std::optional<std::string> const& value) {
    if (value && !is_full_oid(*value))
        return fail(fmt::format("{} must be a full lowercase 40- or 64-character Git object id", label));
    return {};
}

// An empty list passes, but an empty entry does not. Each entry gets the same text checks as a
// path, with a 4096-byte limit.
Result<void> validate_file_list(std::string_view label, std::vector<std::string> const& files) {
    if (files.size() > kMaxFiles) return fail(fmt::format("{} exceeds the {}-entry limit", label, kMaxFiles));
    for (auto const& f : files) TRY_VOID(validate_required(label, f, 4096));
    return {};
}

// Returns an instant rather than text so that times with different offsets compare correctly:
// 12:00 at +02:00 equals 10:00Z. The length and control-character checks run before the parser
// sees the value.
Result<Rfc3339Instant> parse_timestamp(std::string_view label, std::string_view value) {
    TRY_VOID(validate_required(label, value, 64));
    auto parsed = parse_rfc3339_instant(value);
    if (!parsed)
        return fail(fmt::format("{} is not an RFC 3339 timestamp: {}", label,
                                "expected YYYY-MM-DDTHH:MM:SS[.fraction] followed by Z or an offset"));
    return *parsed;
}

std::string now_ledger_timestamp() { return rfc3339_millis_z(); }

// Narrows the receipt's six statuses to the three the table column uses: queued, running, waiting
// and attention all become active. The result points to fixed text, so it outlives the argument.
std::string_view ledger_status(std::string_view status) {
    if (status == "completed") return "completed";
    if (status == "cancelled") return "cancelled";
    return "active";
}

// Fields are checked one by one first and in combination afterwards. The order matters, because
// the later rules compare phases and statuses as known values and would misreport an unknown one.
Result<void> validate_run(MergeIntegrationRun const& r) {
    TRY_VOID(validate_required("id", r.id, 128));
    TRY_VOID(validate_required("session_id", r.session_id, 128));
    TRY_VOID(validate_required("project_path", r.project_path, 4096));
    TRY_VOID(validate_required("worktree_path", r.worktree_path, 4096));
    TRY_VOID(validate_required("source_branch", r.source_branch, 512));
    TRY_VOID(validate_required("base_branch", r.base_branch, 512));

    TRY_VOID(validate_enum("intent", r.intent, {"commit_merge_keep_open", "finish_branch"}));
    TRY_VOID(validate_enum("phase", r.phase,
                           {"preflight", "checkpoint", "resolving", "waiting_decision", "verifying", "integrating",
                            "cleanup", "completed", "cancelled", "attention"}));
    TRY_VOID(validate_enum("status", r.status, {"queued", "running", "waiting", "attention", "completed", "cancelled"}));
    // Attention and the two terminal phases are left out, so a receipt in attention has a working
    // phase to return to.
    TRY_VOID(validate_enum("resume_phase", r.resume_phase,
                           {"preflight", "checkpoint", "resolving", "waiting_decision", "verifying", "integrating",
                            "cleanup"}));

    TRY_VOID(validate_required("message", r.message, 32768));
    if (r.error) TRY_VOID(validate_required("error", *r.error, 32768));
    if (r.integration_dispatch_error_kind)
        TRY_VOID(validate_required("integration_dispatch_error_kind", *r.integration_dispatch_error_kind, 512));

    // These calls check the form of the ids only; nothing here asks Git whether the objects exist.
    TRY_VOID(validate_git_oid("expected_source_head", r.expected_source_head));
    TRY_VOID(validate_git_oid("expected_base_head", r.expected_base_head));
    TRY_VOID(validate_git_oid("session_base_tree_sha", r.session_base_tree_sha));
    TRY_VOID(validate_git_oid("checkpoint_index_tree_sha", r.checkpoint_index_tree_sha));
    TRY_VOID(validate_git_oid("checkpoint_worktree_tree_sha", r.checkpoint_worktree_tree_sha));
    TRY_VOID(validate_git_oid("resolution_tree_sha", r.resolution_tree_sha));
    TRY_VOID(validate_git_oid("integrated_source_tip", r.integrated_source_tip));
    TRY_VOID(validate_git_oid("merge_sha", r.merge_sha));

    TRY_VOID(validate_file_list("conflicted_files", r.conflicted_files));
    TRY_VOID(validate_file_list("marker_files", r.marker_files));

    if (r.source_branch == r.base_branch) return fail("source_branch and base_branch must differ");
    // Zero is refused, so a default-constructed run does not pass. Spending the full allowance is
    // fine: 3 attempts of 3 is valid, 4 of 3 is not.
    if (r.max_repair_attempts == 0 || r.max_repair_attempts > kMaxRepairAttempts)
        return fail(fmt::format("max_repair_attempts must be between 1 and {}", kMaxRepairAttempts));
    if (r.repair_attempts > r.max_repair_attempts) return fail("repair_attempts cannot exceed max_repair_attempts");
    if (r.integration_rounds > kMaxIntegrationRounds)
        return fail(fmt::format("integration_rounds exceeds the {}-round limit", kMaxIntegrationRounds));

    // Compared as instants, and equal times pass, so a receipt that was never updated may use one
    // time for both.
    auto const created = TRY(parse_timestamp("created_at", r.created_at));
    auto const updated = TRY(parse_timestamp("updated_at", r.updated_at));
    if (updated < created) return fail("updated_at cannot precede created_at");

    TRY_VOID(check_phase_status(r));

    // Both heads or neither: one head alone would not pin down what is being merged into what.
    if (r.expected_source_head.has_value() != r.expected_base_head.has_value())
        return fail("expected_source_head and expected_base_head must be captured together");
    if (r.checkpoint_index_tree_sha.has_value() != r.checkpoint_worktree_tree_sha.has_value())
        return fail("checkpoint index/worktree tree identities must be captured together");
    // The pair rule just above makes testing the index tree enough, since the worktree tree is
    // then present too.
    if (r.checkpoint_has_changes && !r.checkpoint_index_tree_sha)
        return fail("checkpoint_has_changes requires an exact checkpoint tree");
    if (r.integration_dispatch_error_kind && !r.integration_dispatch_started)
        return fail("integration_dispatch_error_kind requires an in-flight guarded dispatch");
    // A force release marks how a run ended, so a receipt that is still active cannot carry it.
    if (r.force_released && !terminal(r.status)) return fail("force_released requires a terminal receipt");

    // From here on the local flag stands for an acceptance whose ids have been checked, not just
    // the stored boolean.
    bool const verified = TRY(check_dispatch_and_acceptance(r));
    bool const finish = r.intent == "finish_branch";

    // Closing the session belongs to finish-branch runs and follows acceptance. Attention is
    // allowed because cleanup can be interrupted after the close, and cancelled only with a force
    // release.
    if (r.session_closed) {
        bool const phase_ok = r.phase == "cleanup" || r.phase == "completed" || r.phase == "attention" ||
                              (r.phase == "cancelled" && r.force_released);
        if (!finish || !verified || !phase_ok) return fail("session_closed requires a verified finish-branch cleanup state");
    }
    // Sets the order of effects: accept the integration, close the session, then delete the
    // branch. The disposition below likewise needs the first two.
    if (r.branch_deleted && (!r.session_closed || !verified))
        return fail("branch_deleted requires verified integration and closed-session cleanup");
    if (r.cleanup_disposition) {
        TRY_VOID(validate_enum("cleanup_disposition", *r.cleanup_disposition,
                               {"removed", "kept_dirty", "kept_debris", "quarantined", "shared"}));
        if (!r.session_closed || !verified)
            return fail("cleanup_disposition requires verified integration and closed-session cleanup");
    }
    if (r.phase == "cleanup" && (!finish || !verified)) return fail("cleanup phase requires a verified finish-branch integration");
    // The two intents end differently. Finish-branch needs the session closed unless
    // force-released, and may end with its branch still there; commit-and-merge must end with
    // neither effect.
    if (r.phase == "completed") {
        if (!verified) return fail("completed integration requires positive integration proof");
        if (finish && !r.session_closed && !r.force_released)
            return fail("finish-branch completion requires positively closed session cleanup");
        if (!finish && (r.session_closed || r.branch_deleted))
            return fail("commit-and-merge completion must keep the feature session and branch open");
    }
    // A plain cancellation claims that nothing took effect, so a leftover sign of integration,
    // dispatch or cleanup contradicts it. A force release is exempt because it may end a run in
    // the middle of such work.
    if (r.phase == "cancelled" && !r.force_released &&
        (r.merge_sha || r.integration_verified || r.session_closed || r.integration_dispatch_started ||
         r.branch_deleted))
        return fail("cancelled state cannot conceal integration, dispatch, or cleanup effects");
    return {};
}

// Checks what may change between two receipts of a run. Counters move in bounded steps,
// established facts do not disappear, and a newly claimed effect needs the matching flag in proof.
// It does not compare the fixed identity fields; immutable_identity_matches does that.
Result<void> validate_transition(MergeIntegrationRun const& prev, MergeIntegrationRun const& next,
                                 MergeIntegrationTransitionProof const& proof) {
    if (!phase_move_allowed(prev, next.phase))
        return fail(fmt::format("phase cannot move from {} to {}", prev.phase, next.phase));

    if (next.repair_attempts < prev.repair_attempts) return fail("repair_attempts cannot decrease");
    // Going from 1 to 2 passes if the new receipt is resolving and running; going from 1 to 3
    // fails in any phase. An unchanged count skips this block.
    if (next.repair_attempts != prev.repair_attempts) {
        if (prev.repair_attempts == std::numeric_limits<std::uint32_t>::max() ||
            next.repair_attempts != prev.repair_attempts + 1)
            return fail("repair_attempts may increase only one attempt at a time");
        if (next.phase != "resolving" || next.status != "running")
            return fail("repair_attempts may increase only while a supervised repair turn is running");
    }

    if (next.max_repair_attempts != prev.max_repair_attempts) {
        // Tested before the addition below, which would otherwise wrap around for a limit close to
        // the top of the 32-bit range.
        if (prev.max_repair_attempts > std::numeric_limits<std::uint32_t>::max() - kRepairRaise)
            return fail("max_repair_attempts cannot be incremented safely");
        if (next.max_repair_attempts < prev.max_repair_attempts) return fail("max_repair_attempts cannot decrease");
        // The allowance can grow only after it is used up. A receipt in attention with 3 of 3
        // spent may become 3 of 6, but not 4 of 6 in the same step, and 2 of 3 cannot be raised.
        bool const exhausted = prev.status == "attention" && prev.repair_attempts >= prev.max_repair_attempts;
        if (!exhausted || next.repair_attempts != prev.repair_attempts ||
            next.max_repair_attempts != prev.max_repair_attempts + kRepairRaise ||
            next.max_repair_attempts > kMaxRepairAttempts)
            return fail(fmt::format("max_repair_attempts may increase only by {} from an exhausted attention receipt, "
                                    "up to {}",
                                    kRepairRaise, kMaxRepairAttempts));
    }

    // The heads may be replaced by new ones but not dropped.
    if (prev.expected_source_head && !next.expected_source_head) return fail("expected_source_head cannot be cleared");
    if (prev.expected_base_head && !next.expected_base_head) return fail("expected_base_head cannot be cleared");
    if (prev.integrated_source_tip && !next.integrated_source_tip) return fail("integrated_source_tip cannot be cleared");
    // Before dispatch the tip may still be replaced. Afterwards it names what was sent or
    // accepted, so a different value would break the link to that work.
    if ((prev.integration_verified || prev.integration_dispatch_started) &&
        prev.integrated_source_tip != next.integrated_source_tip)
        return fail("integrated_source_tip cannot change after dispatch or accepted integration");
    // Stricter than the heads: once set, the merge commit must stay exactly the same.
    if (prev.merge_sha && prev.merge_sha != next.merge_sha) return fail("merge_sha cannot be cleared or changed");

    if (prev.integration_verified && !next.integration_verified) return fail("integration_verified cannot be rolled back");
    if (prev.session_closed && !next.session_closed) return fail("session_closed cannot be rolled back");
    if (prev.branch_deleted && !next.branch_deleted) return fail("branch_deleted cannot be rolled back");
    // Refuses a change in either direction, so a step that sets or clears this flag cannot pass
    // through this function.
    if (prev.force_released != next.force_released)
        return fail("force_released can only be changed by the audited backend force-release path");
    if (prev.cleanup_disposition && !next.cleanup_disposition) return fail("cleanup_disposition cannot be cleared");

    if (next.cleanup_attempts < prev.cleanup_attempts) return fail("cleanup_attempts cannot decrease");
    // Works like the repair counter, except that the phase is free as long as it is not terminal.
    // The step that completes a run therefore cannot also count an attempt.
    if (next.cleanup_attempts != prev.cleanup_attempts) {
        if (prev.cleanup_attempts == std::numeric_limits<std::uint32_t>::max() ||
            next.cleanup_attempts != prev.cleanup_attempts + 1)
            return fail("cleanup_attempts may increase only one attempt at a time");
        if (next.phase == "completed" || next.phase == "cancelled")
            return fail("cleanup_attempts may increase only while the receipt is non-terminal");
    }

    // Proof is asked for when a flag first becomes true. A receipt that already carried the flag
    // can be updated without it, apart from the completion rules further down.
    if (!prev.integration_verified && next.integration_verified && !proof.integration_proven)
        return fail("integration_verified requires fresh backend Git proof");
    if (!prev.merge_sha && next.merge_sha && !proof.integration_proven)
        return fail("merge_sha requires fresh backend Git proof");
    if (!prev.session_closed && next.session_closed && !proof.cleanup_proven)
        return fail("session_closed requires fresh backend session/worktree cleanup proof");
    // NotProven is not enough: not having looked for the branch must not pass for having found it
    // gone.
    if (!prev.branch_deleted && next.branch_deleted && proof.source_ref_exists != SourceRefProof::ProvenAbsent)
        return fail("branch_deleted requires fresh backend source-ref absence proof");

    bool const dispatch_before = prev.integration_dispatch_started;
    bool const dispatch_after = next.integration_dispatch_started;
    // Only two things end a dispatch: proof that the integration landed, or a reconciliation of
    // what the dispatch did. Dropping the flag without either would lose track of work that may
    // have changed the repository.
    if (dispatch_before && !dispatch_after && !proof.integration_proven && !proof.dispatch_reconciled)
        return fail("an in-flight guarded dispatch cannot be cleared without backend reconciliation");
    // The test for the maximum keeps the addition from wrapping to 0, which would make a reset
    // look like the next round.
    bool const one_more_round = prev.integration_rounds != std::numeric_limits<std::uint32_t>::max() &&
                                next.integration_rounds == prev.integration_rounds + 1;
    // Starting a dispatch has to count its round in the same step, so rounds going from 2 to 3
    // passes and staying at 2 fails.
    if (!dispatch_before && dispatch_after &&
        (next.phase != "integrating" || !next.requires_guarded_dispatch || !one_more_round))
        return fail("guarded dispatch must enter integrating with exactly one new dispatch round");

    if (prev.requires_guarded_dispatch && !next.requires_guarded_dispatch && !proof.integration_proven)
        return fail("requires_guarded_dispatch cannot be cleared without accepted integration proof");

    // The count may change in three ways: up by one at dispatch, down by one when a dispatch is
    // reconciled away, or by an explicit retry.
    if (next.integration_rounds != prev.integration_rounds) {
        bool const dispatch = !dispatch_before && dispatch_after && one_more_round;
        // Undoes the count of a dispatch that was reconciled: round 3 goes back to 2. The lower
        // bound keeps 0 from wrapping round.
        bool const rewind = dispatch_before && !dispatch_after && proof.dispatch_reconciled &&
                            prev.integration_rounds >= 1 && next.integration_rounds == prev.integration_rounds - 1;
        // Applies to a receipt in attention that would resume integrating and has no dispatch in
        // flight. The new count is not tied to the old one here, so 3 may go back to 0.
        bool const retry = prev.status == "attention" && prev.resume_phase == "integrating" && !dispatch_before &&
                           next.phase == "integrating" && next.status == "queued";
        // Returning early skips only the cancelled and completed rules below, and neither can
        // apply because the new phase is integrating.
        if (retry) return {};
        if (!dispatch && !rewind)
            return fail("integration_rounds may change only at dispatch, reconciled rewind, or an explicit "
                        "attention-batch retry");
    }

    if (next.phase == "cancelled") {
        if (!proof.retained_source_proven) return fail("cancellation requires fresh backend retained-source proof");
        // Both receipts are examined, so a step cannot clear an effect and cancel at the same
        // time.
        for (auto const* r : {&prev, &next})
            if (r->integration_dispatch_started || r->integration_verified || r->session_closed || r->branch_deleted)
                return fail("cancellation is forbidden after dispatch, accepted integration, or cleanup");
    }
    if (next.phase == "completed") {
        // Proof is needed even when the previous receipt was already verified, so completion rests
        // on a current look at the repository and not on a stored flag.
        if (!proof.integration_proven) return fail("completion requires fresh backend Git integration proof");
        if (next.intent == "finish_branch") {
            if (!next.session_closed || !proof.cleanup_proven)
                return fail("finish-branch completion requires fresh backend cleanup proof");
            // The receipt must match what was found. A deleted branch needs ProvenAbsent and a
            // kept branch needs ProvenPresent; NotProven fails both ways.
            bool const agrees = proof.source_ref_exists != SourceRefProof::NotProven &&
                                next.branch_deleted == (proof.source_ref_exists == SourceRefProof::ProvenAbsent);
            if (!agrees) return fail("finish-branch completion requires fresh exact source-ref state proof");
        } else if (proof.source_ref_exists != SourceRefProof::ProvenPresent) {
            return fail("commit-and-merge completion requires proof that the feature branch remains open");
        }
    }
    return {};
}

// Tells whether a receipt shows no progress at all. The session id, max_repair_attempts and
// session_base_tree_sha are not looked at, so a new receipt may already carry them. A new progress
// field has to be added here, or a run that has started could pass as new.
bool is_initial_merge_integration_run(MergeIntegrationRun const& r) {
    return r.phase == "preflight" && r.status == "queued" && r.resume_phase == "preflight" && !r.error &&
           !r.integration_dispatch_error_kind && !r.cleanup_disposition && !r.expected_source_head &&
           !r.expected_base_head && !r.checkpoint_index_tree_sha && !r.checkpoint_worktree_tree_sha &&
           !r.resolution_tree_sha && !r.integrated_source_tip && !r.merge_sha && r.conflicted_files.empty() &&
           r.marker_files.empty() && r.repair_attempts == 0 && r.integration_rounds == 0 && r.cleanup_attempts == 0 &&
           !r.checkpoint_has_changes && !r.source_repair_in_progress && !r.integration_verified &&
           !r.integration_dispatch_started && !r.requires_guarded_dispatch && !r.session_closed &&
           !r.branch_deleted && !r.abort_requested && !r.force_released;
}

// Compares what must stay fixed over a run's life. The session id is left out, so receipts that
// differ only in their session still match. Creation times are compared as text, so the same
// instant written with another offset does not match.
bool immutable_identity_matches(MergeIntegrationRun const& a, MergeIntegrationRun const& b) {
    return a.id == b.id && a.project_path == b.project_path && a.worktree_path == b.worktree_path &&
           a.source_branch == b.source_branch && a.base_branch == b.base_branch && a.intent == b.intent &&
           a.created_at == b.created_at && a.session_base_tree_sha == b.session_base_tree_sha;
}

// Compares the written JSON, so a field added to the writer is covered without a change here. A
// different updated_at alone makes two receipts differ.
bool same_receipt(MergeIntegrationRun const& a, MergeIntegrationRun const& b) {
    return write_merge_integration_run(a) == write_merge_integration_run(b);
}

// Resolves a path to its canonical key and then requires a directory there. It touches the file
// system, which is why resolve_session_keys calls it after releasing the database lock.
Result<std::string> canonical_directory_key(std::string_view path, std::string_view label) {
    auto key = canonical_workspace_key(path);
    if (!key) return fail(fmt::format("{} cannot be resolved exactly: {}", label, key.error().message()));
    struct stat st {};
    // A failed stat and a path that is not a directory give the same message.
    if (::stat(key->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a directory", label));
    return std::move(*key);
}

// Confirms that the sessions row owns the given identity. The project and worktree keys must
// already be canonical, because they are compared as text with keys resolved from the row.
Result<void> validate_durable_session_identity(sqlite::Connection& conn, std::string_view session_id,
                                               std::string_view project_key, std::string_view worktree_key,
                                               std::string_view source_branch,
                                               std::optional<std::string> const& session_base_tree_sha,
                                               ResolvedKeys const& keys) {
    struct Row {
        std::string project_path;
        std::string isolation;
        std::optional<std::string> worktree_path;
        std::optional<std::string> branch;
        std::optional<std::string> base_tree_sha;
    };
    auto row = query_optional<Row>(
        conn, "SELECT project_path, isolation, worktree_path, branch, base_tree_sha FROM sessions WHERE id = ?1",
        [](sqlite::Statement const& s) -> sqlite::Result<Row> {
            auto project_path = TRY(read_text(s, 0));
            auto isolation = TRY(read_text(s, 1));
            auto worktree_path = TRY(read_optional_text(s, 2));
            auto branch = TRY(read_optional_text(s, 3));
            auto base_tree_sha = TRY(read_optional_text(s, 4));
            return Row{std::move(project_path), std::move(isolation), std::move(worktree_path), std::move(branch),
                       std::move(base_tree_sha)};
        },
        session_id);
    // A failed query and an absent session are kept apart: the first is a database error, the
    // second a broken rule.
    if (!row) return std::unexpected(db_error("Load durable session identity for merge integration failed", row.error()));
    if (!*row) return fail(fmt::format("session_id {} does not identify a durable session", session_id));
    auto const& s = **row;
    // A path resolved before the lock is looked up; one that did not resolve
    // then is refused with the resolution's own words, resolved again here.
    auto key_of = [&](std::string const& path, std::string_view label) -> Result<std::string> {
        // A path missing from the map is resolved here as well, which happens when the session's
        // paths changed after the keys were collected.
        if (auto it = keys.find(path); it != keys.end() && it->second) return *it->second;
        return canonical_directory_key(path, label);
    };
    auto const project = TRY(key_of(s.project_path, "session project_path"));
    if (!s.worktree_path) return fail(fmt::format("session_id {} has no durable worktree_path", session_id));
    auto const worktree = TRY(key_of(*s.worktree_path, "session worktree_path"));
    // Everything has to match at once. A session without a branch fails, whereas a base tree
    // missing on both sides counts as equal.
    bool const owns = s.isolation == "worktree" && project == project_key && worktree == worktree_key &&
                      s.branch && *s.branch == source_branch && s.base_tree_sha == session_base_tree_sha;
    if (!owns)
        return fail(fmt::format("session_id {} does not own the canonical project/worktree/source-branch identity",
                                session_id));
    return {};
}

// Collects the canonical keys that validate_durable_session_identity will look up, so it has to
// run first and without the database lock held by the caller. The keys are a snapshot: the later
// check reads the row again and uses an entry only if the path is still the same.
Result<ResolvedKeys> resolve_session_keys(Database& db, std::string_view session_id) {
    // Declared outside the block so that the paths outlive the lock, which is released at the
    // closing brace before any path is resolved.
    std::optional<std::pair<std::string, std::optional<std::string>>> paths;
    {
        auto guard = TRY(db.lock());
        paths = TRY(worded(query_optional<std::pair<std::string, std::optional<std::string>>>(
                               guard.conn(), "SELECT project_path, worktree_path FROM sessions WHERE id = ?1",
                               [](sqlite::Statement const& s)
                                   -> sqlite::Result<std::pair<std::string, std::optional<std::string>>> {
                                   auto project_path = TRY(read_text(s, 0));
                                   auto worktree_path = TRY(read_optional_text(s, 1));
                                   return std::pair{std::move(project_path), std::move(worktree_path)};
                               },
                               session_id),
                           "Load durable session identity for merge integration failed"));
    }
    ResolvedKeys keys;
    // An unknown session gives an empty map, not an error; the later check is the one that reports
    // it.
    if (!paths) return keys;
    auto resolve = [&](std::string const& path) {
        auto key = canonical_directory_key(path, "path");
        // A failed resolution is stored as an empty value and its error dropped, since the later
        // check resolves the path again under a more exact label. If both paths are the same text,
        // the map keeps the first entry.
        keys.emplace(path, key ? std::optional<std::string>(std::move(*key)) : std::nullopt);
    };
    resolve(paths->first);
    if (paths->second) resolve(*paths->second);
    return keys;
}

}  // namespace ravel::storage::merge_integration
