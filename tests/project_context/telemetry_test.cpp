#include <gtest/gtest.h>

#include <limits>

#include "project_context/errors.h"
#include "project_context/telemetry.h"

namespace ravel::project_context {
namespace {

TEST(Telemetry, CountersSaturateAndSnapshotSorts) {
    Telemetry telemetry;
    telemetry.add("zeta", 1);
    telemetry.add("alpha", std::numeric_limits<std::uint64_t>::max());
    telemetry.add("alpha", 5);
    EXPECT_EQ(telemetry.counter("alpha"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(telemetry.counter("missing"), 0u);
    auto snapshot = telemetry.snapshot();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].first, "alpha");
}

TEST(Telemetry, DeliveryTokensAndSessions) {
    Telemetry telemetry;
    EXPECT_EQ(telemetry.record_automatic_delivery(std::string_view("s1"), 0), 0u);
    EXPECT_EQ(telemetry.counter("injected_chars"), 0u);
    EXPECT_FALSE(telemetry.session_report("s1"));
    EXPECT_EQ(telemetry.record_automatic_delivery(std::string_view("s1"), 5), 2u);
    telemetry.record_phase_tool(std::nullopt, 4);
    auto report = telemetry.session_report("s1");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->metrics.foreground_injected_tokens, 2u);
    EXPECT_EQ(report->metrics.total_project_context_tokens, 2u);
    EXPECT_EQ(report->unit, "estimate");
    EXPECT_EQ(telemetry.counter("phase_queries"), 1u);
    EXPECT_EQ(telemetry.token_ledger().phase_tool, 1u);

    telemetry.with_session("s1", ToolCallBeforeEdit{"read"});
    telemetry.with_session("s1", FirstEdit{1500, 1000});
    telemetry.with_session("s1", FirstEdit{9000, 1000});
    telemetry.with_session("s1", ToolCallBeforeEdit{"read"});
    report = telemetry.session_report("s1");
    EXPECT_EQ(report->metrics.file_reads_before_first_edit, 1u);
    EXPECT_EQ(report->metrics.tool_calls_before_first_edit, 1u);
    EXPECT_EQ(report->metrics.time_to_first_edit_ms, 500u);
}

TEST(Telemetry, CitationLedgerCountsFirstObservationsOnly) {
    Telemetry telemetry;
    telemetry.record_packet_citations("packet-1", {"c1", "c2", "c3"});
    telemetry.record_observed_citation(std::string_view("s"), "packet-1", "c2");
    telemetry.record_observed_citation(std::string_view("s"), "packet-1", "c2");
    auto usage = telemetry.citation_usage();
    EXPECT_EQ(usage.issued, 3u);
    EXPECT_EQ(usage.observed, 1u);
    EXPECT_EQ(usage.inferred, 0u);
    EXPECT_EQ(usage.unobserved, 2u);
    EXPECT_EQ(telemetry.counter("citations_observed"), 1u);
    EXPECT_EQ(telemetry.session_report("s")->metrics.observed_citation_uses, 1u);
}

TEST(Telemetry, KeepsTheLast50Compilations) {
    Telemetry telemetry;
    for (int i = 0; i < 51; ++i) {
        CompileMetrics metrics;
        metrics.latency_ms = static_cast<std::uint64_t>(i);
        metrics.injected_chars = 9;
        auto record = compilation_record_from_metrics(metrics, i % 2 ? "abstained" : "compiled", "claude");
        record.reason = "deadline";
        telemetry.record_compilation_detailed(record);
    }
    auto records = telemetry.compilations();
    ASSERT_EQ(records.size(), 50u);
    EXPECT_EQ(records.front().latency_ms, 1u);
    EXPECT_EQ(records.front().estimated_tokens, 3u);
    EXPECT_TRUE(records.front().id.starts_with("compile-"));
    EXPECT_EQ(telemetry.counter("compilations"), 51u);
    EXPECT_EQ(telemetry.counter("abstained"), 25u);
    EXPECT_EQ(telemetry.last_compile_latency_ms(), 50u);
    EXPECT_EQ(telemetry.last_abstention(), "deadline");
}

TEST(ProjectContextErrors, LabelsAndCommandTexts) {
    EXPECT_EQ(bounded_label(std::string(130, 'x')).size(), 120u);
    EXPECT_EQ(bounded_label("  " + std::string(120, 'y') + "  "), std::string(120, 'y'));
    auto error = provider_error("scheduler", "bounded work queue is full");
    EXPECT_EQ(error.message, "project context provider 'scheduler' failed: bounded work queue is full");
    EXPECT_EQ(ipc_error(error), "provider");
    EXPECT_EQ(ipc_error(make_error(ErrorClass::Timeout, "")), "timeout");
    EXPECT_EQ(ipc_error(make_error(ErrorClass::Disabled, "")), "disabled");
}

}  // namespace
}  // namespace ravel::project_context
