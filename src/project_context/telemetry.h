// Telemetry: the in-memory measurements of project context: named counters,
// the estimated token ledger, per-session metrics, the citations issued and
// observed, the last 50 compilations, the last abstention and latency, and
// the last disk-ceiling check. Nothing here is written to disk.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_context/model.h"

namespace ravel::project_context {

/// Characters turned into estimated tokens: a quarter, rounded up.
std::uint64_t estimate_tokens(std::uint64_t chars);

/// The process-wide token totals (estimates).
struct TokenLedger {
    std::uint64_t foreground_saved = 0;
    std::uint64_t foreground_added = 0;
    std::uint64_t phase_tool = 0;
    std::uint64_t background_deterministic = 0;
    std::uint64_t llm_maintenance = 0;
};

/// Whether an issued citation was seen in use.
enum class UsageEvidence : std::uint8_t { Unobserved, Inferred, Observed };

/// The citation ledger in numbers.
struct CitationUsage {
    std::string note = "unobserved is not evidence of non-use; only observed counts are measured";
    std::uint32_t issued = 0;
    std::uint32_t observed = 0;
    std::uint32_t inferred = 0;
    std::uint32_t unobserved = 0;
};

/// A session's metrics as reported, with the token total.
struct SessionReport {
    SessionMetrics metrics;
    bool edited = false;
    std::string unit = "estimate";
};

/// The outcome of one disk-ceiling check.
struct DiskCeilingOutcome {
    std::vector<std::string> protected_classes{"current_evidence", "observation_journal"};
    std::optional<std::string> reason;
    std::uint64_t ceiling = 0;
    std::uint64_t threshold = 0;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t pruned = 0;
    bool attempted = false;
    bool degraded = false;
};

/// A compilation record built from the compiler's metrics: a fresh
/// "compile-" id, phase "initial", the status and agent bounded, created now.
CompilationRecord compilation_record_from_metrics(CompileMetrics const& metrics, std::string_view status,
                                                  std::string_view agent_label);

/// The three per-session updates of with_session.
struct ToolCallBeforeEdit {
    std::string kind;
};
struct FirstEdit {
    std::int64_t edit_at_ms = 0;
    std::int64_t turn_started_at_ms = 0;
};
struct AvoidedRead {};

/// The measurements; every field has its own lock, every figure saturates.
class Telemetry {
public:
    void add(std::string_view name, std::uint64_t amount);
    std::uint64_t counter(std::string_view name) const;
    std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;
    CitationUsage citation_usage() const;
    std::optional<SessionReport> session_report(std::string_view session) const;
    std::optional<std::string> last_abstention() const;
    std::optional<DiskCeilingOutcome> last_disk_ceiling() const;
    std::uint64_t last_compile_latency_ms() const;
    TokenLedger token_ledger() const;
    std::vector<CompilationRecord> compilations() const;

    void record_abstention(std::string_view reason);
    void record_phase_tool(std::optional<std::string_view> session, std::uint64_t chars);
    void record_agent_report(std::optional<std::string_view> session, bool accepted);
    void record_estimated_saving(std::uint64_t tokens);
    std::uint64_t record_automatic_delivery(std::optional<std::string_view> session, std::uint64_t chars);
    void record_llm_maintenance_tokens(std::optional<std::string_view> session, std::uint64_t tokens);
    void record_packet_citations(std::string_view packet_id, std::vector<std::string> const& citation_ids);
    void record_observed_citation(std::optional<std::string_view> session, std::string_view packet_id,
                                  std::string_view citation_id);
    void record_compilation_detailed(CompilationRecord record);
    void with_session(std::string_view session, ToolCallBeforeEdit const& update);
    void with_session(std::string_view session, FirstEdit const& update);
    void with_session(std::string_view session, AvoidedRead const& update);
    void record_disk_ceiling(DiskCeilingOutcome outcome);

private:
    struct SessionEntry {
        SessionMetrics metrics;
        bool edited = false;
    };
    void update_session(std::optional<std::string_view> session, std::function<void(SessionEntry&)> const& change);

    mutable std::mutex counters_mutex_;
    std::map<std::string, std::uint64_t, std::less<>> counters_;
    mutable std::mutex latency_mutex_;
    std::uint64_t last_latency_ms_ = 0;
    mutable std::mutex abstention_mutex_;
    std::optional<std::string> last_abstention_;
    mutable std::mutex compilations_mutex_;
    std::deque<CompilationRecord> compilations_;
    mutable std::mutex ledger_mutex_;
    TokenLedger ledger_;
    mutable std::mutex sessions_mutex_;
    std::map<std::string, SessionEntry, std::less<>> sessions_;
    mutable std::mutex citations_mutex_;
    std::map<std::pair<std::string, std::string>, UsageEvidence> citations_;
    mutable std::mutex disk_mutex_;
    std::optional<DiskCeilingOutcome> last_disk_;
};

}  // namespace ravel::project_context
