/*
 * Checks how OpenCode session events, given as JSON text, become progress reports, running totals
 * and a single outcome for the waiting run. Most listener tests build a rig, call its listener on
 * the test's own thread, then read the reports from the fake shell, the totals from the shared
 * accumulator and the outcome from a one-shot channel. The terminal guard is shared too, so that
 * the run and the listener between them publish one finish. The last two tests skip the rig and
 * call the event rules and the JSON writer directly.
 */
#include "session/opencode_handover_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/fake_shell.h"

namespace ravel::session {
namespace {

/// A report as the front end receives it.
struct HandoverReport {
    std::string event_type;
    std::string message;
    // None stands for a JSON null in the payload, not for a missing key.
    std::optional<double> cost_usd;
};

/// One handover run's shared state with its listener, as the run sets it up.
struct HandoverListenerRig {
    test::FakeShell shell;
    std::shared_ptr<PoisoningLocked<HandoverAccumulator>> accumulator =
        std::make_shared<PoisoningLocked<HandoverAccumulator>>();
    // Shared with the listener, and passed by a test to emit_terminal_progress_once when it plays
    // the part of the run.
    std::shared_ptr<TerminalProgressGuard> terminal = std::make_shared<TerminalProgressGuard>();
    std::shared_ptr<HandoverCompletionSlot> completion = std::make_shared<HandoverCompletionSlot>();
    // Starts out default-constructed. The constructor fills it, and a test may replace it to play
    // a run that has gone away.
    OneshotReceiver<HandoverCompletion> receiver;
    // Must stay below the members it is built from: members are initialised in declaration order,
    // so moving it up would hand it a shell and pointers that are not constructed yet.
    HandoverListener listener{shell, "run-1", "sess-1", accumulator, terminal, completion};

    // Splits a new channel in two: the receiver stays with the test as the run's end, and the
    // sender goes into the slot the listener already shares. This has to happen before the first
    // event, since a turn end looks for its sender there.
    HandoverListenerRig() {
        auto [sender, rx] = oneshot<HandoverCompletion>();
        receiver = std::move(rx);
        (void)completion->with(
            [&](std::optional<OneshotSender<HandoverCompletion>>& slot) { slot = std::move(sender); });
    }

    // Turns the recorded payloads into comparable values in the order they were emitted, and
    // checks on the way that each carries the rig's run and session ids.
    std::vector<HandoverReport> reports() const {
        std::vector<HandoverReport> out;
        for (auto const& e : shell.events(kOpenCodeHandoverProgressEvent)) {
            EXPECT_EQ(e.payload.at("runId"), "run-1");
            EXPECT_EQ(e.payload.at("sessionId"), "sess-1");
            // at() throws when the key is absent, so a payload that dropped costUsd fails the test
            // instead of passing for a null cost.
            auto const& cost = e.payload.at("costUsd");
            out.push_back({e.payload.at("eventType").get<std::string>(), e.payload.at("message").get<std::string>(),
                           cost.is_null() ? std::nullopt : std::optional<double>(cost.get<double>())});
        }
        return out;
    }

    // Copies the totals out under the lock, so the caller can compare them without holding it. If
    // the lock yields no value, an empty accumulator is returned.
    HandoverAccumulator accumulated() {
        return accumulator->with([](HandoverAccumulator& acc) { return acc; }).value_or(HandoverAccumulator{});
    }
};

// Costs are compared exactly. That works because the expected ones, such as 0.25 and 2.0, have an
// exact binary form.
bool operator==(HandoverReport const& a, HandoverReport const& b) {
    return a.event_type == b.event_type && a.message == b.message && a.cost_usd == b.cost_usd;
}

// Makes failed comparisons readable. The cost is printed with six decimals, so two costs that
// differ further down look the same here although they compare unequal.
std::ostream& operator<<(std::ostream& os, HandoverReport const& r) {
    return os << "{" << r.event_type << ", " << r.message << ", "
              << (r.cost_usd ? std::to_string(*r.cost_usd) : std::string("null")) << "}";
}

// One script of raw events with the state expected after the last of them; the token counts
// default to nothing, so each case spells them out.
struct HandoverListenerCase {
    char const* name;
    std::vector<std::string> events;
    std::string full_text;
    std::uint64_t input_tokens;
    std::uint64_t output_tokens;
    std::vector<HandoverReport> reports;
    std::optional<HandoverCompletion> outcome;  ///< none: the run is still waiting
};

using HandoverOk = HandoverCompletion;
// The error side of the expected type, holding the text the run would return to its caller.
HandoverCompletion handover_failed(std::string message) { return std::unexpected(std::move(message)); }

// Shared by the cases whose stop reason is end_turn, null or absent, as these must give the same
// report.
constexpr char kHandoverEndTurn[] = "OpenCode orchestration finished (end_turn).";

// The cost case shows the order of folding and reporting: a turn end with cost 0.25 is itself
// reported with 0.25, the later text still carries 0.25, and a second turn end without a cost
// clears it, so the last report has none. That second turn end gives no report, because the finish
// was already claimed. Malformed values differ by field: a full_text of 7 leaves "final" in place
// but is still reported, while token counts of 12.5, -1 or "3" become 0, even over earlier counts.
TEST(OpenCodeHandoverListener, FoldsEventsIntoReportsAndOneOutcome) {
    HandoverListenerCase const cases[] = {
        {"deltas then end_turn",
         {R"({"type":"text_delta","text":"Hel"})", R"({"type":"text_delta","text":"lo"})",
          R"({"type":"turn_complete","stop_reason":"end_turn"})"},
         "Hello",
         0,
         0,
         {{"text", "Hel", std::nullopt}, {"text", "lo", std::nullopt}, {"finished", kHandoverEndTurn, std::nullopt}},
         HandoverOk{}},
        {"text_complete replaces the deltas",
         {R"({"type":"text_delta","text":"draft"})", R"({"type":"text_complete","full_text":"final"})",
          R"({"type":"text_complete","full_text":7})"},
         "final",
         0,
         0,
         {{"text", "draft", std::nullopt},
          {"text", "OpenCode completed its response.", std::nullopt},
          {"text", "OpenCode completed its response.", std::nullopt}},
         std::nullopt},
        {"no stop reason counts as end_turn",
         {R"({"type":"turn_complete"})"},
         "",
         0,
         0,
         {{"finished", kHandoverEndTurn, std::nullopt}},
         HandoverOk{}},
        {"null stop reason counts as end_turn",
         {R"({"type":"turn_complete","stop_reason":null})"},
         "",
         0,
         0,
         {{"finished", kHandoverEndTurn, std::nullopt}},
         HandoverOk{}},
        {"another stop reason fails",
         {R"({"type":"turn_complete","stop_reason":"max_tokens"})"},
         "",
         0,
         0,
         {{"finished", "OpenCode orchestration finished (max_tokens).", std::nullopt}},
         handover_failed("OpenCode orchestration stopped before successful completion (max_tokens).")},
        {"cost carried by its own and every later report, reset by a later turn end",
         {R"({"type":"thinking_delta","thinking":"hmm"})",
          R"({"type":"turn_complete","stop_reason":"end_turn","cost_usd":0.25})",
          R"({"type":"text_delta","text":"late"})", R"({"type":"turn_complete","stop_reason":"end_turn"})",
          R"({"type":"thinking_complete","full_thinking":"x"})"},
         "late",
         0,
         0,
         {{"thinking", "hmm", std::nullopt},
          {"finished", kHandoverEndTurn, 0.25},
          {"text", "late", 0.25},
          {"thinking", "OpenCode finished analyzing the current step.", std::nullopt}},
         HandoverOk{}},
        {"integer cost",
         {R"({"type":"turn_complete","cost_usd":2})"},
         "",
         0,
         0,
         {{"finished", kHandoverEndTurn, 2.0}},
         HandoverOk{}},
        {"usage counts: only non-negative integers",
         {R"({"type":"turn_complete","usage":{"input_tokens":12.5,"output_tokens":7}})"},
         "",
         0,
         7,
         {{"finished", kHandoverEndTurn, std::nullopt}},
         HandoverOk{}},
        {"usage replaces earlier counts",
         {R"({"type":"turn_complete","stop_reason":"max_tokens","usage":{"input_tokens":5,"output_tokens":9}})",
          R"({"type":"turn_complete","usage":{"input_tokens":-1,"output_tokens":"3"}})"},
         "",
         0,
         0,
         {{"finished", "OpenCode orchestration finished (max_tokens).", std::nullopt}},
         handover_failed("OpenCode orchestration stopped before successful completion (max_tokens).")},
        {"exit after the turn end: no second finish, outcome already taken",
         {R"({"type":"turn_complete","stop_reason":"end_turn"})", R"({"type":"process_exited","elapsed_ms":3})"},
         "",
         0,
         0,
         {{"finished", kHandoverEndTurn, std::nullopt}},
         HandoverOk{}},
        {"exit during the turn",
         {R"({"type":"text_delta","text":"par"})", R"({"type":"process_exited","exit_code":null})"},
         "par",
         0,
         0,
         {{"text", "par", std::nullopt},
          {"finished", "OpenCode ACP session exited before completing the orchestration.", std::nullopt}},
         handover_failed("OpenCode ACP session exited before completing the handover turn.")},
        {"process error with its text",
         {R"({"type":"process_error","error":"boom"})"},
         "",
         0,
         0,
         {{"finished", "boom", std::nullopt}},
         handover_failed("boom")},
        {"process error without a text",
         {R"({"type":"process_error","error":{"code":1}})"},
         "",
         0,
         0,
         {{"finished", "OpenCode ACP session failed.", std::nullopt}},
         handover_failed("OpenCode ACP session failed.")},
        {"empty, missing and foreign input changes nothing",
         {R"({"type":"text_delta","text":""})", R"({"type":"thinking_delta","thinking":""})",
          R"({"type":"thinking_delta"})", R"({"type":"session_notice","message":"hi"})", R"({"text":"x"})",
          R"(["turn_complete"])", "not json", R"({"type":"usage_update","usage":{"input_tokens":4}})"},
         "",
         0,
         0,
         {},
         std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because the guard and the sender can be used up by a single
        // turn end.
        HandoverListenerRig rig;
        for (auto const& e : c.events) rig.listener(e);
        auto acc = rig.accumulated();
        EXPECT_EQ(acc.full_text, c.full_text);
        EXPECT_EQ(acc.input_tokens, c.input_tokens);
        EXPECT_EQ(acc.output_tokens, c.output_tokens);
        EXPECT_EQ(rig.reports(), c.reports);
        // try_recv does not wait, so an outcome has to be in the channel by the time the last
        // listener call returns.
        auto got = rig.receiver.try_recv();
        if (!c.outcome) {
            ASSERT_FALSE(got) << "the run got an outcome";
            // Empty rather than closed: the sender must still be waiting in its slot, so that a
            // later event can end the run.
            EXPECT_EQ(got.error(), ChannelError::Empty);
        } else {
            ASSERT_TRUE(got) << "no outcome reached the run";
            // Compares both sides of the expected type: success against success, or the error
            // texts.
            EXPECT_EQ(*got, *c.outcome);
        }
    }
}

// The run claims the guard first, as it does on a timeout. The turn end that follows must lose its
// report, including its cost of 1.5, but still deliver its outcome, and a second claim with the
// text "dropped" must publish nothing.
TEST(OpenCodeHandoverListener, RunThatClaimedTheTerminalReportSilencesTheListenersFinish) {
    HandoverListenerRig rig;
    emit_terminal_progress_once(rig.shell, "run-1", "sess-1", "OpenCode orchestration exceeded the 3600s safety limit.",
                                std::nullopt, *rig.terminal);
    rig.listener(R"({"type":"text_delta","text":"still"})");
    rig.listener(R"({"type":"turn_complete","stop_reason":"end_turn","cost_usd":1.5})");
    emit_terminal_progress_once(rig.shell, "run-1", "sess-1", "dropped", std::nullopt, *rig.terminal);

    EXPECT_EQ(rig.reports(), (std::vector<HandoverReport>{
                                 {"finished", "OpenCode orchestration exceeded the 3600s safety limit.", std::nullopt},
                                 {"text", "still", std::nullopt}}));
    // The outcome still reaches the run, whose own report already went out.
    auto got = rig.receiver.try_recv();
    ASSERT_TRUE(got);
    // The outer value says that something arrived; the inner one, tested here, says that the turn
    // succeeded.
    EXPECT_TRUE(*got);
}

TEST(OpenCodeHandoverListener, ReportPrecedesTheOutcome) {
    HandoverListenerRig rig;
    // By the time the run holds its outcome the terminal report is out.
    std::thread waiter([&] {
        auto got = rig.receiver.recv();
        EXPECT_TRUE(got);
        // Read straight after the outcome arrives. If the listener sent the outcome before its
        // report, this count could still be 0.
        EXPECT_EQ(rig.shell.events(kOpenCodeHandoverProgressEvent).size(), 1u);
    });
    rig.listener(R"({"type":"turn_complete","stop_reason":"end_turn"})");
    // The thread uses the rig and its receiver by reference, so it has to end before the rig is
    // destroyed.
    waiter.join();
}

TEST(OpenCodeHandoverListener, PoisonedAccumulatorGivesNeitherReportNorOutcome) {
    HandoverListenerRig rig;
    // An exception that leaves the callback poisons the lock and still reaches the caller, which
    // is why the throw is expected here.
    EXPECT_THROW((void)rig.accumulator->with([](HandoverAccumulator&) -> int { throw std::runtime_error("inside"); }),
                 std::runtime_error);
    ASSERT_TRUE(rig.accumulator->poisoned());

    rig.listener(R"({"type":"turn_complete","stop_reason":"end_turn"})");
    EXPECT_TRUE(rig.reports().empty());
    auto got = rig.receiver.try_recv();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ChannelError::Empty);
    // The finish is still unclaimed, which leaves the run free to publish its own.
    EXPECT_FALSE(rig.terminal->emitted());
}

TEST(OpenCodeHandoverListener, RunGoneAwayIsNoFault) {
    HandoverListenerRig rig;
    // Drops the only receiver before the event, so the outcome has nowhere to go. The report must
    // go out regardless and the call must not throw.
    rig.receiver = {};
    rig.listener(R"({"type":"process_error","error":"late"})");
    EXPECT_EQ(rig.reports(), (std::vector<HandoverReport>{{"finished", "late", std::nullopt}}));
}

// Missing or null tool names fall back to "tool", an empty content_delta falls back to the running
// message, and a tool_result without is_error counts as completed.
TEST(OpenCodeHandoverProgressRule, ToolEventsReportButNeverEndTheTurn) {
    struct Case {
        char const* event;
        char const* message;
    };
    Case const cases[] = {
        {R"({"type":"tool_use_start","tool_name":"bash"})", "OpenCode started bash."},
        {R"({"type":"tool_use_start","tool_name":null})", "OpenCode started tool."},
        {R"({"type":"tool_progress","tool_name":"edit","content_delta":"line 3"})", "line 3"},
        {R"({"type":"tool_progress","tool_name":"edit","content_delta":""})", "OpenCode is running edit."},
        {R"({"type":"tool_progress"})", "OpenCode is running tool."},
        {R"({"type":"tool_result","is_error":true})", "An OpenCode tool action failed."},
        {R"({"type":"tool_result","is_error":false})", "OpenCode completed a tool action."},
        {R"({"type":"tool_result"})", "OpenCode completed a tool action."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.event);
        // value() throws on text that does not parse, so a typo in a case cannot pass for an
        // ignored event.
        auto event = parse_json(c.event).value();
        HandoverAccumulator acc;
        // Seeded so that a rule which clears or appends to the text would show up below.
        acc.full_text = "kept";
        EXPECT_EQ(apply_handover_event(acc, event), HandoverOutcome::keep_waiting());
        EXPECT_EQ(acc.full_text, "kept");
        // Called after the event has been folded in, because the report takes its cost from the
        // accumulator.
        auto report = progress_for_handover_event("r", "s", acc, event);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->event_type, "tool");
        EXPECT_EQ(report->message, c.message);
    }
}

// JSON has no form for infinity or NaN, so both must be written as null. An absent session id or
// cost also keeps its key with a null value.
TEST(OpenCodeHandoverProgressJson, KeysInOrderAndCostOnlyWhenFinite) {
    struct Case {
        std::optional<std::string> session_id;
        std::optional<double> cost;
        char const* json;
    };
    Case const cases[] = {
        {"s", 0.5, R"({"runId":"r","eventType":"finished","message":"m","sessionId":"s","costUsd":0.5})"},
        {std::nullopt, std::nullopt,
         R"({"runId":"r","eventType":"finished","message":"m","sessionId":null,"costUsd":null})"},
        {"s", std::numeric_limits<double>::infinity(),
         R"({"runId":"r","eventType":"finished","message":"m","sessionId":"s","costUsd":null})"},
        {"s", std::nan(""), R"({"runId":"r","eventType":"finished","message":"m","sessionId":"s","costUsd":null})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        // Compares the written text rather than parsed values, since that also pins the order of
        // the keys.
        EXPECT_EQ(dump_json(json::write(OpenCodeHandoverProgress{"r", "finished", "m", c.session_id, c.cost})), c.json);
    }
}

}  // namespace
}  // namespace ravel::session
