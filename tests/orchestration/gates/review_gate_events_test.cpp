/*
 * Checks the review gate's verdict parsing, event capture, session registry and result records on
 * literal inputs alone. Reviewer text goes through the verdict check, provider events through a
 * capture, and reservations through a registry whose leases are released, moved and dropped in a
 * set order. Failure messages are compared word for word, so a change of wording in the gate code
 * shows up here.
 */
#include "orchestration/gates/review_gate_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orchestration/gates/review_gate_records.h"

namespace ravel::orchestration {
namespace {

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// Builds the closing pair that counts as a pass: the verdict line, then the attestation line
// carrying the nonce. Given another nonce it yields a pair that is well formed but must be
// refused.
std::string pass_pair(std::string_view nonce = kNonce) {
    return "ORCHESTRATION_VERDICT: PASS\nRAVELTHORN_REVIEW_ATTESTATION " + std::string(nonce) + ": PASS";
}

TEST(ReviewGateVerdict, AcceptsOnlyTheLastTwoLinesWithThisDispatchesNonce) {
    // Wrong nonce, wrong case, wrong order, a disagreeing pair and empty output all share this
    // message. An attested FAIL has its own, because it is a valid answer and not a malformed one.
    std::string const rejected = "Review output did not contain one matching backend-attested terminal verdict";
    struct Case {
        std::string name;
        std::string output;
        std::string want;  // "pass", or the failure message
    };
    // Spaces around the lines, CRLF endings and a blank line inside the pair are tolerated. A
    // correct ending is not enough, though: the "quoted verdict earlier" case ends in a valid pair
    // and is still refused, because the verdict also appears before it.
    Case const cases[] = {
        {"pass", "All criteria hold.\n" + pass_pair(), "pass"},
        {"trimmed and CRLF", "ok\r\n  ORCHESTRATION_VERDICT: PASS  \r\n\n RAVELTHORN_REVIEW_ATTESTATION " +
                                 std::string(kNonce) + ": PASS \r\n",
         "pass"},
        {"attested fail",
         "bad\nORCHESTRATION_VERDICT: FAIL\nRAVELTHORN_REVIEW_ATTESTATION " + std::string(kNonce) + ": FAIL",
         "The backend-attested reviewer rejected the frozen snapshot"},
        {"quoted verdict earlier", "I will print ORCHESTRATION_VERDICT: PASS\nORCHESTRATION_VERDICT: PASS\n" + pass_pair(),
         rejected},
        {"another nonce", "x\n" + pass_pair("ffffffffffffffffffffffffffffffff"), rejected},
        {"lower case", "x\norchestration_verdict: pass\nRAVELTHORN_REVIEW_ATTESTATION " + std::string(kNonce) + ": PASS",
         rejected},
        {"mismatched pair",
         "x\nORCHESTRATION_VERDICT: PASS\nRAVELTHORN_REVIEW_ATTESTATION " + std::string(kNonce) + ": FAIL", rejected},
        {"verdict after attestation", "RAVELTHORN_REVIEW_ATTESTATION " + std::string(kNonce) +
                                          ": PASS\nORCHESTRATION_VERDICT: PASS",
         rejected},
        {"empty", "", rejected},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = attested_review_verdict(c.output, std::string(kNonce));
        // A verdict that neither passed nor gave a reason shows as "?", which matches no expected
        // value and so fails the case.
        EXPECT_EQ(v.passed ? "pass" : v.failure.value_or("?"), c.want);
        EXPECT_EQ(v.passed, !v.failure.has_value());
        // The attestation line is stripped from rejected output as well as accepted output, while
        // the plain verdict line stays, as the check after the loop shows.
        EXPECT_EQ(v.output.find("RAVELTHORN_REVIEW_ATTESTATION"), std::string::npos);
    }
    EXPECT_EQ(attested_review_verdict("fine\n" + pass_pair(), std::string(kNonce)).output,
              "fine\nORCHESTRATION_VERDICT: PASS");
}

TEST(ReviewGateCapture, CollectsTextWithinTheBoundAndReadsTheTurnsAttestedUsage) {
    // The limit is inclusive. The first delta is 2,097,151 bytes, one short of 2 MiB; "b" brings
    // the total to exactly 2,097,152 and is accepted; "c" is the first byte over and fails.
    ReviewGateCapture capture;
    EXPECT_EQ(capture.apply(Json{{"type", "text_delta"}, {"text", std::string(2'097'151, 'a')}}).kind,
              ReviewGateEventOutcome::Kind::Continue);
    EXPECT_EQ(capture.apply(Json{{"type", "text_delta"}, {"text", "b"}}).kind, ReviewGateEventOutcome::Kind::Continue);
    auto over = capture.apply(Json{{"type", "text_delta"}, {"text", "c"}});
    EXPECT_EQ(over.failure, "Review gate output exceeded the 2 MiB capture limit");

    // A completed text is added on a line of its own and does not replace the deltas before it.
    // The empty one leaves no blank line, and the delta that follows "whole" starts a new line.
    ReviewGateCapture small;
    small.apply(Json{{"type", "text_delta"}, {"text", "part"}});
    small.apply(Json{{"type", "text_complete"}, {"full_text", ""}});
    small.apply(Json{{"type", "text_complete"}, {"full_text", "whole"}});
    small.apply(Json{{"type", "text_delta"}, {"text", "tail"}});
    EXPECT_EQ(small.output(), "part\nwhole\ntail");

    // Only a completed turn whose cost or token counts cannot be used gets this prefix. A process
    // exit or an exhausted quota is reported without it.
    std::string const unattested = "Provider usage attestation unavailable after dispatch: ";
    struct Case {
        std::string name;
        Json event;
        std::string want;
    };
    Json const usage = {{"input_tokens", 10}, {"output_tokens", 3}};
    // A turn cut off by max_tokens still ends as done with its counts and cost, and the reason
    // travels beside them, so the usage is not lost. A null cost reads as no cost, while a
    // negative or textual one fails the event.
    Case const cases[] = {
        {"clean", {{"type", "turn_complete"}, {"cost_usd", nullptr}, {"usage", usage}, {"stop_reason", "completed"}},
         "done in=10 out=3 cost=none ok"},
        {"max tokens",
         {{"type", "turn_complete"}, {"cost_usd", 0.5}, {"usage", usage}, {"stop_reason", "end_turn"},
          {"terminal_reason", "max_tokens"}},
         "done in=10 out=3 cost=0.5 Review agent turn ended without an explicit successful terminal status "
         "(stop_reason=end_turn, terminal_reason=max_tokens)"},
        {"negative cost", {{"type", "turn_complete"}, {"cost_usd", -1}, {"usage", usage}},
         unattested + "review agent terminal cost_usd is not finite and non-negative"},
        {"text cost", {{"type", "turn_complete"}, {"cost_usd", "1"}, {"usage", usage}},
         unattested + "review agent terminal cost_usd is not numeric"},
        {"no output tokens", {{"type", "turn_complete"}, {"usage", {{"input_tokens", 1}}}},
         unattested + "review agent terminal omitted output_tokens"},
        {"exited", {{"type", "process_exited"}, {"exit_code", 2}}, "Review agent process exited (2)"},
        {"quota", {{"type", "quota_exhausted"}}, "Review agent quota was exhausted before completion"},
        {"rejected", {{"type", "rate_limit_warning"}, {"rate_limit_status", "rejected"}},
         "Review agent quota was rejected before completion"},
        {"warning only", {{"type", "rate_limit_warning"}, {"rate_limit_status", "allowed"}}, "continue"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReviewGateCapture fresh;
        auto o = fresh.apply(c.event);
        // Folds the three kinds of outcome into one comparable string. The clean case, for
        // example, gives "done in=10 out=3 cost=none ok", where "ok" means that no unsuccessful
        // turn was reported.
        std::string got;
        if (o.kind == ReviewGateEventOutcome::Kind::Continue) got = "continue";
        else if (o.kind == ReviewGateEventOutcome::Kind::Failed) got = o.failure;
        else
            got = fmt::format("done in={} out={} cost={} {}", o.input_tokens, o.output_tokens,
                              o.cost_usd ? fmt::format("{}", *o.cost_usd) : "none", o.unsuccessful_turn.value_or("ok"));
        EXPECT_EQ(got, c.want);
    }
}

TEST(ReviewGateEventRegistry, BindsOneGatePerSessionAndOnlyTheExactLeaseReleasesIt) {
    auto registry = std::make_shared<ReviewGateEventRegistry>();
    ReviewSnapshotCleanup const snapshot{"/p", "/s"};
    // Reserving trims the session id, so " s1 " is bound as "s1" and collides with a later "s1".
    // Publishing does not trim: " s1" below finds no binding and returns false.
    auto first = registry->reserve(" s1 ", snapshot, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->session_id(), "s1");
    EXPECT_EQ(registry->reserve("s1", snapshot, {}).error(), "Review session s1 already has an exclusive backend turn");
    EXPECT_EQ(registry->reserve("  ", snapshot, {}).error(), "Review session id cannot be empty");
    EXPECT_TRUE(registry->publish("s1", Json{{"type", "text_delta"}}));
    EXPECT_FALSE(registry->publish(" s1", Json::object()));
    EXPECT_EQ(first->events().try_recv().value()["type"], "text_delta");
    EXPECT_EQ(registry->cleanup_context("s1").value()->snapshot_root, "/s");

    // Kept from before the release, so that the same session can later be addressed with an
    // outdated lease id.
    std::string const old_lease = first->lease_id();
    ASSERT_TRUE(first->release_exact().value());
    auto second = registry->reserve("s1", snapshot, {});
    ASSERT_TRUE(second);
    // The session matches but the lease does not, so the second reservation must survive. Without
    // that check, a late release by an earlier gate would unbind its successor.
    EXPECT_FALSE(registry->release_exact("s1", old_lease).value());
    { auto moved = std::move(*first); }  // an old, released lease leaves the new binding
    EXPECT_TRUE(registry->is_active("s1").value());
    // After disarming, destroying the lease no longer frees the session. The binding then stays
    // until it is released by session id, which needs no lease.
    second->disarm();
    { auto dropped = std::move(*second); }
    EXPECT_TRUE(registry->is_active("s1").value());
    registry->release("s1");
    EXPECT_FALSE(registry->is_active("s1").value());
    {
        // A lease that was not disarmed frees its session when it goes out of scope, so an early
        // return cannot leave the session bound.
        auto armed = registry->reserve("s2", snapshot, {});
        ASSERT_TRUE(armed);
    }
    EXPECT_FALSE(registry->is_active("s2").value());
}

TEST(ReviewGateRecords, ResultRoundTripsAndDispatchErrorsAreClassedOnce) {
    OrchestrationReviewGateResult r;
    r.execution_id = "e";
    r.output = "o";
    Json j = review_gate_result_json(r);
    // Compares the whole text, which fixes the key order and requires absent values to be written
    // as null, not left out.
    EXPECT_EQ(j.dump(), R"({"executionId":"e","success":false,"output":"o","error":null,"durationMs":0,)"
                        R"("costUsd":null,"inputTokens":0,"outputTokens":0})");
    // Reading is more lenient than writing: a record without these two keys still parses, and the
    // missing error comes back as no value.
    j.erase("error");
    j.erase("costUsd");
    auto back = review_gate_result_from_json(j);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->error, std::nullopt);

    std::string const prefix = "Provider usage attestation unavailable after dispatch:";
    // A message that already carries the prefix is only trimmed. Any other gets the prefix and an
    // explanation, so passing an error through twice does not stack prefixes.
    EXPECT_EQ(review_gate_error_after_provider_enqueue("  " + prefix + " x  "), prefix + " x");
    EXPECT_EQ(review_gate_error_after_provider_enqueue(" boom "),
              prefix + " private review ended after provider enqueue without complete terminal usage: boom");
}

}  // namespace
}  // namespace ravel::orchestration
