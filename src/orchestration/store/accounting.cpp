/*
 * Brings the stored attempts of a version-2 run into line with the terminal proofs recorded for
 * them. One entry point takes attempts that already failed or were cancelled and rewrites their
 * accounting inside a single transaction; the other takes attempts still in flight and ends those
 * whose proof can be resolved. Both look at a node's latest attempt, refuse a legacy run, and
 * return the changed attempts together with the events produced. The first holds the orchestration
 * lock throughout, while the second takes no lock itself and rereads the run before each pass.
 */
#include "orchestration/store/accounting.h"

#include <map>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/evidence.h"
#include "orchestration/rules/journal.h"
#include "orchestration/store/completion.h"
#include "orchestration/store/runs.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

Result<std::pair<std::vector<OrchestrationStepAttempt>, std::vector<OrchestrationEvent>>>
reconcile_v2_terminal_step_accounting(Database& db, std::string_view run_id, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(run_id, "runId"));
    // Read once, so all attempts reconciled by this call carry the same time.
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db, "Lock V2 terminal accounting reconciliation failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin V2 terminal accounting reconciliation failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    if (!TRY(orchestration_run_is_v2(run)))
        return std::unexpected(invalid_input("V2 terminal accounting reconciliation cannot target a legacy run"));
    // The owners are collected before the loop, so the SELECT is finished and released before
    // reconciliation starts working on the same tables.
    std::vector<std::pair<std::string, std::int64_t>> owners;
    {
        // An attempt qualifies when it failed or was cancelled, has an attestation, and is the
        // newest of its node. If attempt 1 failed and attempt 2 is running, MAX gives 2, so
        // attempt 1 is passed over and attempt 2 fails the status test: the node yields no row.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT attempt.node_id, attempt.attempt FROM orchestration_step_attempts attempt JOIN "
                       "orchestration_agent_terminal_attestations terminal ON terminal.run_id = attempt.run_id AND "
                       "terminal.step_id = attempt.node_id AND terminal.attempt = attempt.attempt WHERE attempt.run_id = "
                       "?1 AND attempt.status IN ('failed', 'cancelled') AND attempt.attempt = (SELECT MAX(latest.attempt) "
                       "FROM orchestration_step_attempts latest WHERE latest.run_id = attempt.run_id AND latest.node_id = "
                       "attempt.node_id) ORDER BY attempt.node_id ASC"),
            "Prepare V2 terminal accounting owners failed"));
        TRY_VOID(in_context(stmt.bind(1, run.id), "Read V2 terminal accounting owners failed"));
        while (TRY(in_context(stmt.step(), "Decode V2 terminal accounting owners failed")))
            owners.emplace_back(stmt.column_text(0), stmt.column_int64(1));
    }
    std::vector<OrchestrationStepAttempt> steps;
    std::vector<OrchestrationEvent> events;
    for (auto const& [node_id, attempt] : owners) {
        OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run.id, node_id, attempt));
        auto reconciled = TRY(reconcile_v2_terminal_attempt_accounting_tx(tx, run, step, now));
        // A result without an event is left out of both lists, which keeps them the same length:
        // steps[i] belongs to events[i].
        if (!reconciled || !reconciled->event) continue;
        steps.push_back(std::move(reconciled->step));
        events.push_back(std::move(*reconciled->event));
    }
    TRY_VOID(transaction.commit("Commit V2 terminal accounting reconciliation failed"));
    return std::pair{std::move(steps), std::move(events)};
}

Result<std::pair<std::vector<OrchestrationStepAttempt>, std::vector<OrchestrationEvent>>>
reconcile_v2_execution_proofs(Database& db, std::string_view run_id, OrchestrationClock const& clock) {
    using S = OrchestrationStepStatus;
    TRY_VOID(non_empty(run_id, "runId"));
    std::vector<OrchestrationStepAttempt> steps;
    std::vector<OrchestrationEvent> events;
    OrchestrationRunDetail detail = TRY(get_orchestration_run(db, run_id));
    if (!TRY(orchestration_run_is_v2(detail.run)))
        return std::unexpected(invalid_input("backend execution-proof reconciliation cannot target a legacy run"));
    if (is_terminal(detail.run.status)) return std::pair{std::move(steps), std::move(events)};
    Json const* nodes = json_member(detail.run.plan, "nodes");
    if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("frozen V2 plan has no node list"));
    // Each pass that continues must have resolved at least one attempt, and resolving one may make
    // another resolvable. With 3 nodes the bound is 4: three passes that each end one attempt, and
    // a last one that finds nothing.
    std::size_t const passes = nodes->size() + 1;
    for (std::size_t pass = 0; pass < passes; ++pass) {
        detail = TRY(get_orchestration_run(db, run_id));
        if (is_terminal(detail.run.status)) break;
        // The pointers refer into detail.steps, so they hold until detail is read again at the
        // start of the next pass. A new node starts as null and takes its first attempt; after
        // that a higher number wins, so attempts 1, 3, 2 leave 3.
        std::map<std::string, OrchestrationStepAttempt const*> latest;
        for (auto const& step : detail.steps) {
            auto& slot = latest[step.node_id];
            if (!slot || slot->attempt < step.attempt) slot = &step;
        }
        bool progress = false;
        Json const* plan_nodes = json_member(detail.run.plan, "nodes");
        for (Json const& node : *plan_nodes) {
            Json const* id = json_member(node, "id");
            if (!id || !id->is_string()) return std::unexpected(invalid_input("frozen V2 node has no id"));
            std::string const node_id = id->get<std::string>();
            auto found = latest.find(node_id);
            if (found == latest.end())
                return std::unexpected(invalid_input(fmt::format("V2 run has no durable attempt for node {}", node_id)));
            S const status = found->second->status;
            if (status != S::Running && status != S::Verifying && status != S::WaitingApproval && status != S::Merging)
                continue;
            auto resolved = resolve_v2_step_terminal_request_inner(db, run_id, node_id, found->second->attempt, S::Failed,
                                                                   false, false, clock);
            if (!resolved) {
                // A missing proof is recognised by this phrase in the error message, so rewording
                // it where it is raised would turn a normal wait into a failure of the whole call.
                if (resolved.error().message().find("V2 terminal proof unavailable") != std::string::npos) continue;
                return std::unexpected(resolved.error());
            }
            steps.push_back(std::move(resolved->step));
            // One resolution can yield several events, so here the two lists do not match index by
            // index.
            for (auto& event : resolved->events) events.push_back(std::move(event));
            progress = true;
        }
        if (!progress) break;
    }
    return std::pair{std::move(steps), std::move(events)};
}

}  // namespace ravel::orchestration
