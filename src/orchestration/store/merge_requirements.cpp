/*
 * Hands the merge fence a callback that reads the run and checks the request against its plan
 * rules.
 */
#include "orchestration/store/merge_requirements.h"

#include "orchestration/rules/journal.h"
#include "orchestration/rules/merge_requirements.h"
#include "orchestration/rules/transaction.h"

namespace ravel::orchestration {

OrchestrationMergeRequirements orchestration_merge_requirements() {
    return [](sqlite::Connection& conn,
              OrchestrationMergeRequest const& request) -> Result<std::optional<std::vector<std::string>>> {
        // Wraps the transaction the fence already opened on this connection and commits nothing
        // here, so the check sees the fence's own uncommitted state.
        OrchestrationTx tx = OrchestrationTx::within_open_transaction(conn);
        OrchestrationRun const run = TRY(read_run_tx(tx, request.run_id));
        return validate_v2_merge_requirements_tx(
            tx, run,
            WriterMergeTuple{request.step_id, request.attempt, request.expected_source_sha, request.expected_target_sha,
                             request.expected_target});
    };
}

}  // namespace ravel::orchestration
