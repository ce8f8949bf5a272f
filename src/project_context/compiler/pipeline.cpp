/*
 * Runs a task through retrieval, reranking, the value gate and the check against the working copy,
 * and hands the survivors to the packet builder. The manager's entry point first collects the live
 * state and turns what is left of the deadline into a time budget. Elapsed time is checked between
 * stages, and an early end returns a reason together with the metrics gathered so far. Claims the
 * working copy contradicts are dropped, or kept and marked when the task asks about impact.
 */
#include "project_context/compiler/pipeline.h"

#include <algorithm>
#include <chrono>

#include "core/text.h"
#include "project_context/compiler/packet.h"
#include "project_context/compiler/rerank.h"
#include "project_context/compiler/retrieval.h"
#include "project_context/compiler/value_gate.h"
#include "project_context/compiler_text.h"
#include "project_context/storage/database.h"
#include "project_context/storage/recovery.h"

namespace ravel::project_context::compiler {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRetrievalLimit = 120;

// Uses the steady clock, so a change of the system time does not distort it. Fractions of a
// millisecond are cut off, and a negative value becomes 0 before the unsigned cast.
std::uint64_t since_ms(Clock::time_point start) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The project key is passed in because compile_context may have taken it from the store when the
// live state had none.
ProjectDescriptor descriptor_for(SessionContext const& session, LiveRepositoryState const& live,
                                 std::string const& project_key) {
    ProjectDescriptor descriptor;
    descriptor.project_key = project_key;
    descriptor.workspace_key = live.workspace_key;
    descriptor.project_path = session.project_path;
    descriptor.workspace_path = session.workspace_path;
    return descriptor;
}

// Sorting makes the list independent of the order in which the candidates were ranked.
std::vector<std::string> source_mix(std::vector<Candidate> const& candidates) {
    std::vector<std::string> mix;
    for (auto const& candidate : candidates)
        for (auto const& ref : candidate.claim.evidence_refs)
            if (!ref.source_type.empty() && !list_contains(mix, ref.source_type)) mix.push_back(ref.source_type);
    std::sort(mix.begin(), mix.end());
    return mix;
}

// Evidence is checked first, one contradicting reference being enough, then the claim's scope. A
// content hash is stronger than the list of changed paths: with a live fingerprint "h2", evidence
// recorded with "h1" contradicts, while evidence with "h2" passes even if its path is listed as
// changed.
bool contradicts_live(Candidate const& candidate, LiveRepositoryState const& live) {
    auto const changed = live.changed_paths();
    auto const& fingerprints = live.fingerprints;
    // The snapshot has no list of conflicted paths of its own: the unmerged
    // entries are among its changed paths.
    auto touched = [&](std::string const& path) { return list_contains(changed, path); };
    Claim const& claim = candidate.claim;
    for (auto const& ref : claim.evidence_refs) {
        if (!ref.path) continue;
        if (!fingerprints.empty()) {
            if (auto found = fingerprints.find(*ref.path); found != fingerprints.end()) {
                if (ref.content_hash && *ref.content_hash != found->second) return true;
                // The path has a live fingerprint, so the changed-path test below is skipped for
                // it, also when the evidence recorded no hash to compare.
                continue;
            }
        }
        if (touched(*ref.path)) return true;
    }
    // The claim has one source fingerprint, which can be compared with one path. Claims scoped to
    // several paths, or to none, are judged by their evidence alone.
    if (claim.scope.paths.size() == 1) {
        std::string const& path = claim.scope.paths.front();
        if (!fingerprints.empty()) {
            if (auto found = fingerprints.find(path); found != fingerprints.end()) {
                std::string_view const own = trim(claim.source_fingerprint);
                // With a live fingerprint at hand, a claim without one of its own counts as not
                // contradicted, even if the path changed.
                return !own.empty() && own != found->second;
            }
        }
        return touched(path);
    }
    return false;
}

std::pair<std::vector<Candidate>, std::size_t> drop_superseded(std::vector<Candidate> candidates,
                                                               LiveRepositoryState const& live) {
    // Without fingerprints and changed paths contradicts_live cannot return true, so the list goes
    // back untouched.
    if (live.fingerprints.empty() && live.changed_paths().empty()) return {std::move(candidates), 0};
    std::vector<Candidate> kept;
    std::size_t removed = 0;
    for (auto& candidate : candidates) {
        if (contradicts_live(candidate, live)) ++removed;
        else kept.push_back(std::move(candidate));
    }
    return {std::move(kept), removed};
}

// Unlike drop_superseded this keeps each claim. The entry added here makes candidate_item append
// "(stale)" to the line, unless the claim is provisional.
std::vector<Candidate> mark_superseded_by_changes(std::vector<Candidate> candidates, LiveRepositoryState const& live) {
    if (live.fingerprints.empty() && live.changed_paths().empty()) return candidates;
    for (auto& candidate : candidates)
        if (contradicts_live(candidate, live)) candidate.claim.invalidated_by.emplace_back("live-fingerprint");
    return candidates;
}

// The cheap checks run before any retrieval. A stage is not interrupted by the deadline checks
// between them, so a long one can overrun the budget before the next check sees it.
CompileResult compile_context(TaskInput const& task, SessionContext const& session, LiveRepositoryState const& live,
                              CompileBudget const& budget, storage::PcDatabase& store,
                              ProjectContextConfig const& config) {
    auto const started = Clock::now();
    auto const classification = classify(task);
    std::int64_t const index_generation = store.index_generation();

    CompileMetrics metrics;
    // A negative generation is raised to 0 first, as the unsigned cast would turn it into a huge
    // number.
    metrics.index_generation = static_cast<std::uint64_t>(std::max<std::int64_t>(index_generation, 0));
    metrics.live_state_generation = static_cast<std::uint64_t>(live.dirty_generation);
    metrics.risk = classification.risk;
    metrics.task_type = classification.task_type;

    // Holds the metrics by reference and copies them on return, so an abstention reports the
    // counts filled in up to that point. Its latency is set here, at the moment of giving up.
    auto abstain = [&](char const* reason) {
        metrics.latency_ms = since_ms(started);
        return CompileResult{CompileAbstained{reason, metrics}};
    };
    // A time budget of zero counts as spent at once, which is how the entry point passes on an
    // exhausted deadline.
    auto spent = [&] { return Clock::now() - started >= budget.time_budget; };

    if (!config.enabled) return abstain("disabled");
    if (trim(task.text).empty()) return abstain("empty_task");
    if (trim(session.project_path).empty()) return abstain("scope_unresolved");
    if (spent()) return abstain("deadline");

    std::string project_key = live.project_key;
    // Falls back to the key stamped in the store, and to an empty key if there is none.
    if (project_key.empty()) project_key = store.stamped_project_key().value_or(std::string());
    std::string const workspace_key = live.workspace_key;

    // Retrieval gets two fifths of the whole budget: of 500 ms it may use 200 ms, leaving the rest
    // to the later stages.
    auto candidates =
        retrieve_with_touched_within(store, project_key, workspace_key, task, classification.task_type,
                                     classification.risk, live, session.touched_paths, kRetrievalLimit,
                                     budget.time_budget * 2 / 5);
    metrics.candidate_count = candidates.size();
    // An empty result within the time means there is nothing to find. Once the budget is spent,
    // the search may have been cut short, so it is reported as a timeout and not as missing
    // coverage.
    if (candidates.empty()) {
        if (!spent()) return abstain("no_coverage");
        metrics.latency_ms = since_ms(started);
        return CompileUnavailable{ErrorClass::Timeout, metrics};
    }

    if (spent()) return abstain("deadline");
    auto reranked = rerank(std::move(candidates), task, classification.task_type, classification.risk, live);
    // Taken before the list is moved into the gate, because the reasons below need it.
    std::size_t const reranked_count = reranked.size();

    if (spent()) return abstain("deadline");
    auto gated = gate(std::move(reranked), task, budget, session.agent_id);
    metrics.stale_excluded = gated.stale_excluded;
    metrics.conflict_excluded = gated.conflict_excluded;
    // The reason depends on what the gate excluded. Of 5 candidates with 2 stale and 1 in
    // conflict, the other 2 failed on other grounds, so the reason is "value_below_cost"; if all 5
    // were stale or in conflict, it is the last one.
    if (gated.kept.empty()) {
        if (reranked_count == 0) return abstain("no_relevant_evidence");
        if (gated.stale_excluded + gated.conflict_excluded < reranked_count) return abstain("value_below_cost");
        return abstain("all_stale_or_conflicted");
    }

    if (spent()) return abstain("deadline");
    std::vector<Candidate> selected;
    // For an impact question, a claim hit by the current changes is part of the answer, so it
    // stays and is marked. In the other phases it would mislead and is removed, and the removals
    // are added to the gate's stale count.
    if (task.phase == QueryPhase::Impact) {
        selected = mark_superseded_by_changes(std::move(gated.kept), live);
    } else {
        auto [kept, removed] = drop_superseded(std::move(gated.kept), live);
        selected = std::move(kept);
        metrics.stale_excluded += removed;
    }
    if (selected.empty()) return abstain("all_stale_or_conflicted");

    if (spent()) return abstain("deadline");
    // An incomplete live state outranks an old one. Stale means that the live state carries a
    // lower index generation than the store had when this call began.
    std::string status = "current";
    if (live.incomplete) status = "partial";
    else if (static_cast<std::int64_t>(live.index_generation) < index_generation) status = "stale";
    auto packet = build_packet(descriptor_for(session, live, project_key), live, selected, budget, status);

    // Counts the candidates handed to the packet builder, which may still trim some of them; the
    // citation count below reflects what remained.
    metrics.selected_count = selected.size();
    // All figures read from the packet have to be taken before its fields are moved out further
    // down.
    metrics.injected_chars = text::char_count(packet.text);
    // Estimates one token per four characters, rounded up: 1000 characters give 250 and 1001 give
    // 251.
    metrics.estimated_tokens = (metrics.injected_chars + 3) / 4;
    metrics.citation_count = packet.citations.size();
    metrics.sources = source_mix(selected);
    metrics.latency_ms = since_ms(started);
    CompiledPacket compiled;
    compiled.text = std::move(packet.text);
    compiled.citations = std::move(packet.citations);
    compiled.status = std::move(packet.status);
    compiled.sections = std::move(packet.sections);
    compiled.metrics = std::move(metrics);
    return compiled;
}

CompileResult ContextPacketCompiler::compile(CompileRequest const& request) {
    auto const started = Clock::now();
    // Without an attached database there is nothing to retrieve from, so this returns before the
    // live state is collected.
    if (!request.store || !request.store->database) return CompileAbstained{"no_coverage"};
    storage::PcDatabase& store = *request.store->database;
    // Keeps the time limit for collecting the live state positive even when the deadline is zero
    // or negative.
    auto const left = std::max(request.deadline, std::chrono::milliseconds(1));
    LiveRepositoryState live = live_state::collect_core(request.descriptor, {}, true, 200,
                                                              static_cast<std::uint64_t>(
                                                                  std::max<std::int64_t>(store.index_generation(), 0)),
                                                              left);
    // Runtime proofs are bound to the workspace's change epoch; an unreliable
    // epoch pins no version.
    if (request.change_epoch) live.workspace_generation = request.change_epoch->epoch;
    // A task already prepared by the caller is used as it is; otherwise one is extracted from the
    // prompt text.
    TaskInput const task = request.prompt.task ? *request.prompt.task : extract_task_input(request.prompt.prompt);
    SessionContext session;
    session.session_id = request.prompt.session_id;
    session.agent_id = request.prompt.agent_name;
    session.project_path = request.prompt.project_path;
    session.workspace_path = request.prompt.workspace_path;
    session.touched_paths = request.prompt.touched_paths;
    CompileBudget budget;
    budget.max_chars = request.budget_limit_chars;
    budget.target_chars = request.first_trim_chars;
    // Collecting the live state counts against the same deadline: of 800 ms with 300 ms used, 500
    // ms remain. An overrun gives zero rather than a negative budget.
    auto const used = Clock::now() - started;
    budget.time_budget = used >= request.deadline ? std::chrono::nanoseconds(0)
                                                  : std::chrono::nanoseconds(request.deadline) - used;
    return compile_context(task, session, live, budget, store, request.config);
}

}  // namespace ravel::project_context::compiler
