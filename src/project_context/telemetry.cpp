/*
 * Keeps running figures in memory on compilations, token use, citations and sessions. The record
 * methods typically update a named counter, then the overall ledger, then the session entry, and
 * the readers return copies. Each group of data has its own mutex, and no method takes a second
 * one while holding the first, so there is no lock order to keep, but a reader may see one group
 * updated before another. Session and citation keys pass through bounded_label on writing, and
 * session_report must do the same to find them.
 */
#include "project_context/telemetry.h"

#include <limits>

#include "core/random.h"
#include "core/time_format.h"
#include "project_context/errors.h"

namespace ravel::project_context {

namespace {

constexpr std::size_t kCompilationsKept = 50;

// Stays at the maximum instead of wrapping. Comparing with max - b cannot overflow itself, whereas
// testing a + b would already have wrapped.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void bump(std::uint32_t& value) {
    if (value < std::numeric_limits<std::uint32_t>::max()) ++value;
}

std::uint32_t clamp32(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// An absent and an empty session both mean that no per-session figures are kept.
bool has_session(std::optional<std::string_view> session) { return session && !session->empty(); }

}  // namespace

// One token for every four characters, rounded up: 9 gives 2 + 1 = 3 and 0 gives 0. Adding the
// remainder separately avoids the overflow that chars + 3 could cause.
std::uint64_t estimate_tokens(std::uint64_t chars) { return chars / 4 + (chars % 4 != 0 ? 1 : 0); }

// Only builds the record, under a fresh random id on each call; it counts and is kept once it is
// passed to record_compilation_detailed.
CompilationRecord compilation_record_from_metrics(CompileMetrics const& metrics, std::string_view status,
                                                  std::string_view agent_label) {
    CompilationRecord record;
    record.id = "compile-" + uuid_v4_simple();
    record.agent_id = bounded_label(agent_label);
    record.phase = "initial";
    record.status = bounded_label(status);
    record.task_type = metrics.task_type;
    record.risk = metrics.risk;
    record.latency_ms = metrics.latency_ms;
    record.candidate_count = metrics.candidate_count;
    record.selected_count = metrics.selected_count;
    record.injected_chars = metrics.injected_chars;
    // Zero is taken as "no estimate given" and replaced by one from the characters: 1001
    // characters give 251.
    record.estimated_tokens =
        metrics.estimated_tokens != 0 ? metrics.estimated_tokens : estimate_tokens(metrics.injected_chars);
    record.citation_count = metrics.citation_count;
    record.stale_excluded = metrics.stale_excluded;
    record.conflict_excluded = metrics.conflict_excluded;
    for (auto const& source : metrics.sources) record.sources.push_back(bounded_label(source));
    record.index_generation = metrics.index_generation;
    record.live_state_generation = metrics.live_state_generation;
    record.created_at = rfc3339_millis_z();
    return record;
}

// The first use of a name creates its counter, even with amount 0, so such a name then shows up in
// snapshot with 0.
void Telemetry::add(std::string_view name, std::uint64_t amount) {
    std::lock_guard lock(counters_mutex_);
    auto it = counters_.find(name);
    if (it == counters_.end()) it = counters_.emplace(std::string(name), 0).first;
    it->second = sat_add(it->second, amount);
}

// An unknown name reads as 0 and is not created.
std::uint64_t Telemetry::counter(std::string_view name) const {
    std::lock_guard lock(counters_mutex_);
    auto it = counters_.find(name);
    return it == counters_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, std::uint64_t>> Telemetry::snapshot() const {
    std::lock_guard lock(counters_mutex_);
    // The copy is complete before the lock is released, so the caller can use it without locking.
    return {counters_.begin(), counters_.end()};
}

CitationUsage Telemetry::citation_usage() const {
    CitationUsage usage;
    std::lock_guard lock(citations_mutex_);
    usage.issued = clamp32(citations_.size());
    for (auto const& [key, evidence] : citations_) {
        switch (evidence) {
        case UsageEvidence::Observed: bump(usage.observed); break;
        case UsageEvidence::Inferred: bump(usage.inferred); break;
        case UsageEvidence::Unobserved: bump(usage.unobserved); break;
        }
    }
    return usage;
}

// The name is bounded the same way as in update_session; looking up the raw one could miss a
// session whose label was changed.
std::optional<SessionReport> Telemetry::session_report(std::string_view session) const {
    std::string const label = bounded_label(session);
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(label);
    if (it == sessions_.end()) return std::nullopt;
    // The total is worked out on this copy; the stored entry does not get it, so it cannot go out
    // of date there.
    SessionReport report{it->second.metrics, it->second.edited};
    auto& m = report.metrics;
    m.total_project_context_tokens =
        sat_add(sat_add(sat_add(m.background_maintenance_tokens, m.foreground_injected_tokens), m.phase_tool_tokens),
                m.llm_maintenance_tokens);
    return report;
}

std::optional<std::string> Telemetry::last_abstention() const {
    std::lock_guard lock(abstention_mutex_);
    return last_abstention_;
}

std::optional<DiskCeilingOutcome> Telemetry::last_disk_ceiling() const {
    std::lock_guard lock(disk_mutex_);
    return last_disk_;
}

std::uint64_t Telemetry::last_compile_latency_ms() const {
    std::lock_guard lock(latency_mutex_);
    return last_latency_ms_;
}

TokenLedger Telemetry::token_ledger() const {
    std::lock_guard lock(ledger_mutex_);
    return ledger_;
}

std::vector<CompilationRecord> Telemetry::compilations() const {
    std::lock_guard lock(compilations_mutex_);
    return {compilations_.begin(), compilations_.end()};
}

// Finds or creates the entry and runs change on it while sessions_mutex_ is held, so change must
// be short and must not call anything that takes this mutex.
void Telemetry::update_session(std::optional<std::string_view> session,
                               std::function<void(SessionEntry&)> const& change) {
    if (!has_session(session)) return;
    std::string label = bounded_label(*session);
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(label);
    if (it == sessions_.end()) {
        SessionEntry entry;
        // The label is copied here because the next line moves it into the key.
        entry.metrics.session_id = label;
        it = sessions_.emplace(std::move(label), std::move(entry)).first;
    }
    change(it->second);
}

void Telemetry::record_abstention(std::string_view reason) {
    std::string label = bounded_label(reason);
    std::lock_guard lock(abstention_mutex_);
    last_abstention_ = std::move(label);
}

void Telemetry::record_phase_tool(std::optional<std::string_view> session, std::uint64_t chars) {
    std::uint64_t const tokens = estimate_tokens(chars);
    add("phase_queries", 1);
    {
        std::lock_guard lock(ledger_mutex_);
        ledger_.phase_tool = sat_add(ledger_.phase_tool, tokens);
    }
    update_session(session, [&](SessionEntry& e) {
        bump(e.metrics.phase_tool_calls);
        e.metrics.phase_tool_tokens = sat_add(e.metrics.phase_tool_tokens, tokens);
    });
}

void Telemetry::record_agent_report(std::optional<std::string_view> session, bool accepted) {
    add(accepted ? "reports_accepted" : "reports_discarded", 1);
    update_session(session, [&](SessionEntry& e) {
        bump(accepted ? e.metrics.reports_accepted : e.metrics.reports_discarded);
    });
}

void Telemetry::record_estimated_saving(std::uint64_t tokens) {
    std::lock_guard lock(ledger_mutex_);
    ledger_.foreground_saved = sat_add(ledger_.foreground_saved, tokens);
}

std::uint64_t Telemetry::record_automatic_delivery(std::optional<std::string_view> session, std::uint64_t chars) {
    // An empty delivery leaves no trace, not even a zero counter.
    if (chars == 0) return 0;
    std::uint64_t const tokens = estimate_tokens(chars);
    // This counter is in characters, while the ledger and the session entry are in tokens: a
    // delivery of 10 characters adds 10 here and 3 there.
    add("injected_chars", chars);
    {
        std::lock_guard lock(ledger_mutex_);
        ledger_.foreground_added = sat_add(ledger_.foreground_added, tokens);
    }
    update_session(session, [&](SessionEntry& e) {
        e.metrics.foreground_injected_tokens = sat_add(e.metrics.foreground_injected_tokens, tokens);
    });
    return tokens;
}

void Telemetry::record_llm_maintenance_tokens(std::optional<std::string_view> session, std::uint64_t tokens) {
    {
        std::lock_guard lock(ledger_mutex_);
        ledger_.llm_maintenance = sat_add(ledger_.llm_maintenance, tokens);
    }
    update_session(session, [&](SessionEntry& e) {
        e.metrics.llm_maintenance_tokens = sat_add(e.metrics.llm_maintenance_tokens, tokens);
    });
}

void Telemetry::record_packet_citations(std::string_view packet_id, std::vector<std::string> const& citation_ids) {
    std::string const packet = bounded_label(packet_id);
    std::lock_guard lock(citations_mutex_);
    // try_emplace leaves an existing entry alone, so recording a packet again does not turn an
    // observed citation back to unobserved.
    for (auto const& id : citation_ids) citations_.try_emplace({packet, bounded_label(id)}, UsageEvidence::Unobserved);
}

void Telemetry::record_observed_citation(std::optional<std::string_view> session, std::string_view packet_id,
                                         std::string_view citation_id) {
    {
        std::lock_guard lock(citations_mutex_);
        // A citation that was not recorded with its packet is added here, and so counts as issued
        // in citation_usage.
        auto [it, created] = citations_.try_emplace({bounded_label(packet_id), bounded_label(citation_id)},
                                                    UsageEvidence::Unobserved);
        // Only the first observation of a packet and citation pair goes on to the counter and the
        // session, so repeats, even from another session, are not counted again.
        if (it->second == UsageEvidence::Observed) return;
        it->second = UsageEvidence::Observed;
    }
    add("citations_observed", 1);
    update_session(session, [](SessionEntry& e) { bump(e.metrics.observed_citation_uses); });
}

void Telemetry::record_compilation_detailed(CompilationRecord record) {
    add("compilations", 1);
    // The status text picks the counter; any value other than these two counts as unavailable.
    if (record.status == "abstained")
        add("abstained", 1);
    else if (record.status == "compiled")
        add("compiled", 1);
    else
        add("unavailable", 1);
    add("citations", record.citation_count);
    add("stale_excluded", record.stale_excluded);
    add("conflict_excluded", record.conflict_excluded);
    {
        std::lock_guard lock(latency_mutex_);
        last_latency_ms_ = record.latency_ms;
    }
    // Only an abstention with a reason replaces the last one, so a later success does not clear
    // it.
    if (record.status == "abstained" && record.reason) {
        std::lock_guard lock(abstention_mutex_);
        last_abstention_ = *record.reason;
    }
    std::lock_guard lock(compilations_mutex_);
    // Must come last, as the record is moved away and the steps above still read it. Past the
    // limit the oldest records are dropped.
    compilations_.push_back(std::move(record));
    while (compilations_.size() > kCompilationsKept) compilations_.pop_front();
}

void Telemetry::with_session(std::string_view session, ToolCallBeforeEdit const& update) {
    update_session(session, [&](SessionEntry& e) {
        // After the first edit these figures are frozen. Before it, a read counts both as a tool
        // call and as a file read.
        if (e.edited) return;
        bump(e.metrics.tool_calls_before_first_edit);
        if (update.kind == "read") bump(e.metrics.file_reads_before_first_edit);
    });
}

void Telemetry::with_session(std::string_view session, FirstEdit const& update) {
    update_session(session, [&](SessionEntry& e) {
        e.edited = true;
        // Later edits keep the first time. With a start at 1000 and an edit at 4500 it is 3500; an
        // edit stamped before the start gives 0, since the unsigned field cannot hold a negative
        // value.
        if (e.metrics.time_to_first_edit_ms) return;
        std::int64_t const diff = update.edit_at_ms - update.turn_started_at_ms;
        e.metrics.time_to_first_edit_ms = diff < 0 ? 0 : static_cast<std::uint64_t>(diff);
    });
}

void Telemetry::with_session(std::string_view session, AvoidedRead const&) {
    update_session(session, [](SessionEntry& e) { bump(e.metrics.estimated_avoided_reads); });
}

void Telemetry::record_disk_ceiling(DiskCeilingOutcome outcome) {
    // Read before outcome is moved below; only degraded outcomes are counted, but each one
    // replaces the last.
    if (outcome.degraded) add("disk_ceiling_degraded", 1);
    std::lock_guard lock(disk_mutex_);
    last_disk_ = std::move(outcome);
}

}  // namespace ravel::project_context
