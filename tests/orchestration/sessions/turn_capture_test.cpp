/*
 * Tests the turn capture by itself, with no session, store or observer. A capture gathers text,
 * token counts and the first failure while the turn runs; finish_attested_turn, terminal_failure
 * or finish_pre_dispatch_cancellation then turns these into one terminal, which a later failure
 * leaves as it is. The tests read output() and first_failure() on the way and terminal() at the
 * end. Usage that cannot be vouched for shows in unattested_usage, apart from the outcome.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "orchestration/managed_turn_capture.h"

namespace ravel {
namespace {

// An armed capture with complete usage reported before its end.
OrchestrationAgentTurnCapture armed_with_usage() {
    OrchestrationAgentTurnCapture capture;
    capture.mark_dispatched();
    // Cases whose end event carries no usage fall back on these counts, so their terminals still
    // count as attested.
    capture.record_tokens(10, 20);
    return capture;
}

// A null argument leaves the key out, while an empty string is sent as such. The difference
// matters for terminal_reason: a missing one lets end_turn succeed, an empty one fails it.
Json turn_complete(Json stop, Json terminal = nullptr) {
    Json event = {{"type", "turn_complete"}};
    if (!stop.is_null()) event["stop_reason"] = std::move(stop);
    if (!terminal.is_null()) event["terminal_reason"] = std::move(terminal);
    return event;
}

TEST(TurnCapture, MessagesAreJoinedAndHeldToTheOutputBudget) {
    OrchestrationAgentTurnCapture capture;
    capture.append_delta("draft");
    capture.complete_message("A");  // the full text wins over the deltas
    capture.complete_message();     // nothing pending: no message
    capture.append_delta("B");
    capture.complete_message();
    // Text still pending is part of output() too, set off by a newline like a completed message,
    // even when it is a single space.
    capture.append_delta(" ");
    EXPECT_EQ(capture.output(), "A\nB\n ");
    EXPECT_FALSE(capture.first_failure());

    // Two completed messages of one byte count three bytes each way: the
    // budget holds the bytes plus one per completed message.
    OrchestrationAgentTurnCapture full = armed_with_usage();
    // This message takes two of the budget, one for its byte and one for being completed, which
    // leaves exactly the limit less two. The run of x fills that, so the single y overflows. It is
    // not kept: the size stays at the letter, the newline and the run of x.
    full.complete_message("a");
    full.append_delta(std::string(kManagedTurnOutputLimit - 2, 'x'));
    EXPECT_FALSE(full.first_failure());
    full.append_delta("y");
    EXPECT_EQ(full.first_failure(), std::string(kManagedOutputLimitFailure));
    EXPECT_EQ(full.output().size(), kManagedTurnOutputLimit - 2 + 2);
    // A full text that does not fit leaves the pending text as it was.
    full.complete_message(std::string(kManagedTurnOutputLimit, 'z'));
    EXPECT_EQ(full.output().size(), kManagedTurnOutputLimit);
    // A noted failure fails even an explicitly successful end, and leads its text.
    finish_attested_turn(full, turn_complete("end_turn"), false);
    ASSERT_TRUE(full.terminal());
    EXPECT_EQ(full.terminal()->outcome, ManagedTurnOutcome::Failed);
    EXPECT_EQ(*full.terminal()->error,
              std::string(kManagedOutputLimitFailure) +
                  "; Managed agent turn ended without an explicit successful terminal status (stop_reason=end_turn, "
                  "terminal_reason=missing)");
}

TEST(TurnCapture, OnlyAnExplicitSuccessfulStopSucceeds) {
    struct Case {
        std::string name;
        Json event;
        bool cancelled;
        ManagedTurnOutcome outcome;
        std::optional<std::string> error;
    };
    std::string const unsuccessful = "Managed agent turn ended without an explicit successful terminal status ";
    // Success words are matched with their case: completed succeeds and Completed fails.
    // Cancelling words are recognised in capitals too, as USER_INTERRUPTED shows in one field and
    // Aborted in the other. An empty stop reason is reported as missing, an empty terminal reason
    // as empty. With the teardown flag set, even end_turn becomes cancelled and gets a text of its
    // own.
    std::vector<Case> const cases = {
        {"end_turn completed", turn_complete("end_turn", "completed"), false, ManagedTurnOutcome::Succeeded, std::nullopt},
        {"completed", turn_complete("completed"), false, ManagedTurnOutcome::Succeeded, std::nullopt},
        {"capital Completed", turn_complete("Completed"), false, ManagedTurnOutcome::Failed,
         unsuccessful + "(stop_reason=Completed, terminal_reason=missing)"},
        {"user interrupt", turn_complete("USER_INTERRUPTED"), false, ManagedTurnOutcome::Cancelled,
         unsuccessful + "(stop_reason=USER_INTERRUPTED, terminal_reason=missing)"},
        {"aborted terminal", turn_complete(nullptr, "Aborted"), false, ManagedTurnOutcome::Cancelled,
         unsuccessful + "(stop_reason=missing, terminal_reason=Aborted)"},
        {"empty terminal reason", turn_complete("end_turn", ""), false, ManagedTurnOutcome::Failed,
         unsuccessful + "(stop_reason=end_turn, terminal_reason=)"},
        {"empty stop reason", turn_complete(""), false, ManagedTurnOutcome::Failed,
         unsuccessful + "(stop_reason=missing, terminal_reason=missing)"},
        {"teardown wins", turn_complete("end_turn"), true, ManagedTurnOutcome::Cancelled,
         "Managed agent turn was cancelled by orchestration teardown before its provider terminal was accepted "
         "(stop_reason=end_turn, terminal_reason=missing)"},
    };
    for (auto const& c : cases) {
        OrchestrationAgentTurnCapture capture = armed_with_usage();
        finish_attested_turn(capture, c.event, c.cancelled);
        ASSERT_TRUE(capture.terminal()) << c.name;
        EXPECT_EQ(capture.terminal()->outcome, c.outcome) << c.name;
        EXPECT_EQ(capture.terminal()->error, c.error) << c.name;
        EXPECT_FALSE(capture.terminal()->unattested_usage) << c.name;
    }
}

TEST(TurnCapture, UsageAndCostDecideWhetherTheTerminalIsAttested) {
    // Counts from earlier usage reports stay unless the end reports its own.
    OrchestrationAgentTurnCapture replaced = armed_with_usage();
    Json end = turn_complete("end_turn");
    // Each count is judged on its own: 7 replaces the earlier 10, while -1 is no valid count and
    // leaves the earlier 20.
    end["usage"] = {{"input_tokens", 7}, {"output_tokens", -1}};
    // Negative zero compares equal to zero and so passes the non-negative check that -0.5 fails
    // below.
    end["cost_usd"] = -0.0;
    finish_attested_turn(replaced, end, false);
    EXPECT_EQ(replaced.terminal()->input_tokens, 7);
    EXPECT_EQ(replaced.terminal()->output_tokens, 20);
    EXPECT_EQ(replaced.terminal()->cost_usd, 0.0);
    EXPECT_EQ(replaced.terminal()->outcome, ManagedTurnOutcome::Succeeded);

    OrchestrationAgentTurnCapture negative = armed_with_usage();
    end = turn_complete("completed");
    end["cost_usd"] = -0.5;
    finish_attested_turn(negative, end, false);
    EXPECT_EQ(negative.terminal()->outcome, ManagedTurnOutcome::Failed);
    EXPECT_TRUE(negative.terminal()->error->starts_with("Managed agent terminal cost is not finite and non-negative; "));
    EXPECT_FALSE(negative.terminal()->cost_usd);

    OrchestrationAgentTurnCapture missing;
    missing.mark_dispatched();
    missing.record_tokens(std::nullopt, 5);
    finish_attested_turn(missing, turn_complete("end_turn"), false);
    ASSERT_TRUE(missing.terminal()->unattested_usage);
    EXPECT_EQ(*missing.terminal()->unattested_usage,
              "Managed agent reached a native terminal without complete usage; missing input_tokens");

    OrchestrationAgentTurnCapture huge = armed_with_usage();
    end = turn_complete("end_turn");
    // This is 9223372036854775808, one more than a signed 64-bit integer holds. Unlike the -1
    // above, it does not fall back on the earlier count of 10 but fails the turn and leaves its
    // usage unattested.
    end["usage"] = {{"input_tokens", std::uint64_t{1} << 63}};
    finish_attested_turn(huge, end, false);
    EXPECT_EQ(huge.terminal()->outcome, ManagedTurnOutcome::Failed);
    EXPECT_EQ(huge.terminal()->unattested_usage,
              "Managed agent terminal input token count exceeds the durable integer range");

    // The first terminal stays; a failure after it changes nothing.
    huge.terminal_failure(ManagedTurnOutcome::Cancelled, "later");
    EXPECT_EQ(huge.terminal()->outcome, ManagedTurnOutcome::Failed);
}

TEST(TurnCapture, ACancellationBeforeDispatchIsAttestedWithZeroUsage) {
    // mark_dispatched is not called, so the turn has spent no tokens and zero is an exact count,
    // not a missing one. Text gathered so far is kept.
    OrchestrationAgentTurnCapture capture;
    capture.append_delta("partial");
    capture.finish_pre_dispatch_cancellation(kManagedTeardownCancellation);
    ASSERT_TRUE(capture.terminal());
    EXPECT_EQ(capture.terminal()->outcome, ManagedTurnOutcome::Cancelled);
    EXPECT_EQ(capture.terminal()->cost_usd, 0.0);
    EXPECT_EQ(capture.terminal()->input_tokens, 0);
    EXPECT_EQ(capture.terminal()->output, "partial");
    EXPECT_EQ(capture.terminal()->error, std::string(kManagedTeardownCancellation));
    EXPECT_FALSE(capture.terminal()->unattested_usage);

    // The earliest failure is a failed turn's error, cut to 16,384 characters.
    OrchestrationAgentTurnCapture failed = armed_with_usage();
    std::string wide;
    // Each round adds one character of two bytes, making 16,385 characters in 32,770 bytes. The
    // expected text is the first 32,768 bytes, so the limit counts characters and the cut does not
    // split one.
    for (int i = 0; i < 16385; ++i) wide += "\xc3\xa9";
    failed.note_failure(wide);
    failed.terminal_failure(ManagedTurnOutcome::Failed, "second");
    EXPECT_EQ(*failed.terminal()->error, wide.substr(0, 2 * 16384));
}

}  // namespace
}  // namespace ravel
