/*
 * Checks the decisions taken around resuming a Codex thread, as plain functions without a running
 * app-server. One sorts a failed resume into starting afresh, failing an exact resume or giving
 * up; another checks the thread id in a successful answer; the last builds the event that tells
 * which thread a session uses.
 */
#include <gtest/gtest.h>

#include "agents/codex/session_spawn.h"

namespace ravel::agents::codex {
namespace {

// Code -32600 is enough whatever its text, while -32000 counts here through the words "no
// rollout", matched in any letter case. Other errors say nothing about a missing conversation and
// are fatal in both modes.
TEST(CodexThreadResume, AMissingConversationFallsBackUnlessExact) {
    using D = ResumeDisposition;
    struct Case {
        char const* name;
        ClientError error;
        D normal;
        D exact;
    };
    Case const cases[] = {
        {"invalid request", ClientError::rpc(-32600, "whatever"), D::FreshThread, D::ExactFailure},
        {"no rollout in any case", ClientError::rpc(-32000, "thread has NO ROLLOUT file"), D::FreshThread,
         D::ExactFailure},
        {"another error answer", ClientError::rpc(-32601, "method not found"), D::Fatal, D::Fatal},
        {"the transport closed", ClientError::closed(), D::Fatal, D::Fatal},
        {"the request was cancelled", ClientError::cancelled(), D::Fatal, D::Fatal},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(resume_error_disposition(false, c.error), c.normal) << c.name;
        EXPECT_EQ(resume_error_disposition(true, c.error), c.exact) << c.name;
    }
}

// An ordinary resume accepts a different id, and a missing or non-string one gives success with an
// empty value. An exact resume must get back "T" and nothing else.
TEST(CodexThreadResume, TheResumedThreadIdIsCheckedOnlyForAnExactResume) {
    struct Case {
        char const* result;
        bool exact;
        std::optional<std::string> id;  // expected id when it succeeds
        char const* error;              // expected failure, else nullptr
    };
    Case const cases[] = {
        {R"({"thread":{"id":"T"}})", false, "T", nullptr},
        {R"({"thread":{"id":"T"}})", true, "T", nullptr},
        {R"({"thread":{"id":"U"}})", false, "U", nullptr},
        {R"({"thread":{"id":"U"}})", true, std::nullopt,
         "Protocol error: exact Codex resume returned thread U, expected T"},
        {R"({"thread":{"id":7}})", false, std::nullopt, nullptr},
        {R"({"thread":"T"})", false, std::nullopt, nullptr},
        {R"({})", false, std::nullopt, nullptr},
        {R"({})", true, std::nullopt, "Protocol error: exact Codex resume returned no thread id; expected T"},
        {R"({"thread":{"id":7}})", true, std::nullopt,
         "Protocol error: exact Codex resume returned no thread id; expected T"},
    };
    for (auto const& c : cases) {
        auto got = validate_resumed_thread_id("T", *parse_json(c.result), c.exact);
        if (c.error) {
            ASSERT_FALSE(got) << c.result;
            EXPECT_EQ(got.error().message(), c.error);
        } else {
            ASSERT_TRUE(got) << c.result << ": " << got.error().message();
            EXPECT_EQ(*got, c.id) << c.result;
        }
    }
}

// The text is compared whole, so field order counts too, and the "thr_" prefix of the thread id
// must be kept.
TEST(CodexThreadResume, TheCliSessionIdEventNamesTheThread) {
    Json event = to_json(codex_cli_session_id_event("s1", "thr_9"));
    EXPECT_EQ(dump_json(event),
              R"({"type":"cli_session_id","agent_id":"codex","session_id":"s1","cli_session_id":"thr_9"})");
}

}  // namespace
}  // namespace ravel::agents::codex
