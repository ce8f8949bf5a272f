// The JSON form of a supervised integration receipt: 39 keys in a fixed
// order, read strictly (unknown and repeated keys refused) and always written
// whole.
#include <fmt/format.h>

#include "json/json.h"
#include "json/record.h"
#include "storage/merge_integration_ledger.h"

namespace ravel::json {
// Pairs each JSON key with the struct member it fills, so one table serves the reader, the writer
// and the unknown-key check below. A field added to the receipt needs an entry here: without one
// it would be dropped on writing, and the round-trip comparison in serialize_run would refuse a
// receipt whose value was lost. Renaming a key makes payloads stored under the old name
// unreadable, because the old key then counts as unknown.
template <>
struct RecordSpec<MergeIntegrationRun> {
    using R = MergeIntegrationRun;
    static constexpr std::string_view name = "MergeIntegrationRun";
    static constexpr FieldSpec fields[] = {
        required<&R::id>("id"),
        required<&R::session_id>("sessionId"),
        required<&R::project_path>("projectPath"),
        required<&R::worktree_path>("worktreePath"),
        required<&R::source_branch>("sourceBranch"),
        required<&R::base_branch>("baseBranch"),
        required<&R::intent>("intent"),
        required<&R::phase>("phase"),
        required<&R::status>("status"),
        required<&R::resume_phase>("resumePhase"),
        required<&R::message>("message"),
        optional<&R::error>("error"),
        required<&R::repair_attempts>("repairAttempts"),
        required<&R::max_repair_attempts>("maxRepairAttempts"),
        optional<&R::session_base_tree_sha>("sessionBaseTreeSha"),
        required<&R::integration_rounds>("integrationRounds"),
        optional<&R::expected_source_head>("expectedSourceHead"),
        optional<&R::expected_base_head>("expectedBaseHead"),
        optional<&R::checkpoint_index_tree_sha>("checkpointIndexTreeSha"),
        optional<&R::checkpoint_worktree_tree_sha>("checkpointWorktreeTreeSha"),
        required<&R::checkpoint_has_changes>("checkpointHasChanges"),
        optional<&R::resolution_tree_sha>("resolutionTreeSha"),
        required<&R::source_repair_in_progress>("sourceRepairInProgress"),
        required<&R::conflicted_files>("conflictedFiles"),
        required<&R::marker_files>("markerFiles"),
        optional<&R::integrated_source_tip>("integratedSourceTip"),
        optional<&R::merge_sha>("mergeSha"),
        required<&R::integration_verified>("integrationVerified"),
        required<&R::integration_dispatch_started>("integrationDispatchStarted"),
        optional<&R::integration_dispatch_error_kind>("integrationDispatchErrorKind"),
        required<&R::requires_guarded_dispatch>("requiresGuardedDispatch"),
        required<&R::session_closed>("sessionClosed"),
        required<&R::branch_deleted>("branchDeleted"),
        required<&R::abort_requested>("abortRequested"),
        optional<&R::cleanup_disposition>("cleanupDisposition"),
        optional<&R::force_released>("forceReleased"),
        optional<&R::cleanup_attempts>("cleanupAttempts"),
        required<&R::created_at>("createdAt"),
        required<&R::updated_at>("updatedAt"),
    };
};
}  // namespace ravel::json

namespace ravel {

// Screens the shape before the generic reader runs, so an unknown key is reported ahead of
// whatever that reader would find. Repeated keys cannot be seen at this point, since the value is
// already parsed; the ledger's callers refuse them earlier by parsing with DuplicateKeys::Reject.
// A value that is neither an object nor an array goes straight to the reader.
std::expected<MergeIntegrationRun, std::string> read_merge_integration_run(Json const& value) {
    using Spec = json::RecordSpec<MergeIntegrationRun>;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool known = false;
            for (auto const& f : Spec::fields) known = known || f.key == it.key();
            if (known) continue;
            std::string expected;
            // The separator is empty only before the first key, so the list begins with id,
            // sessionId, projectPath in table order.
            for (auto const& f : Spec::fields) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", f.key);
            return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", it.key(), expected));
        }
    } else if (value.is_array() && value.size() > std::size(Spec::fields)) {
        // Only a surplus is refused here: 40 elements give "invalid length 40, expected 39
        // elements", while 39 or fewer are left to the reader.
        return std::unexpected(fmt::format("invalid length {}, expected {} elements", value.size(),
                                           std::size(Spec::fields)));
    }
    return json::Reader<MergeIntegrationRun>::read(value);
}

Json write_merge_integration_run(MergeIntegrationRun const& run) { return json::Writer<MergeIntegrationRun>::write(run); }

}  // namespace ravel
