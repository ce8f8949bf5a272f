/*
 * Checks what the session-turn commands answer when no session is live, and how they refuse
 * malformed arguments. Both tests start the headless application and walk a table of command, JSON
 * arguments and expected answer, parsing the arguments and comparing each reply exactly. The rows
 * of a table run in order against one application, so state left by an earlier row is visible to a
 * later one. Each test gets its own temporary directory, so nothing stored there carries over
 * between tests.
 */
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// The harness is a local of each test body, so it is destroyed before the directory that holds its
// data and home.
struct SessionTurnCommands : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

// Without any live session every command answers from its own rules: what
// only records something succeeds, what needs a live agent says so.
TEST_F(SessionTurnCommands, AnswersWithoutALiveSession) {
    Harness h(options());
    // Exactly one of ok and err is set in a row. The ok text is itself JSON, so the string "null"
    // expects a null answer, while a nullptr means that an error is expected.
    struct Case {
        char const* cmd;
        char const* args;
        char const* ok;   // the JSON answer, or null when an error is expected
        char const* err;
    };
    // Order matters for the last three rows: the compaction mark reads false, is set, and then
    // reads true. Other neighbouring rows show which check comes first: a blank service tier or a
    // revision of 0 is refused before the session is looked up, while leaving the tier out gets as
    // far as "Session not found". A mode change fails only when a control acknowledgement is
    // required, and switching response-only off needs no session though switching it on does.
    Case const cases[] = {
        {"resolve_tool_approval", R"({"requestId":"r-1","approved":true})", R"("unknown")", nullptr},
        {"resolve_tool_approval", R"({"requestId":"r-1","approved":false,"reason":null})", R"("unknown")", nullptr},
        {"send_message", R"({"sessionId":"s-1","prompt":"hi"})", nullptr, "Session not found: s-1"},
        {"send_message",
         R"({"sessionId":"s-1","prompt":"hi","integrationCapability":{"runId":"mi","sessionId":"s-1",
             "projectPath":"/p","expectedRevision":0,"worktreePath":"/w","sourceBranch":"b"}})",
         nullptr, "The supervised integration revision must be at least 1."},
        {"set_session_mode", R"({"sessionId":"s-1","mode":"plan"})", "null", nullptr},
        {"set_session_mode", R"({"sessionId":"s-1","mode":"plan","requireControlAck":false})", "null", nullptr},
        {"set_session_mode", R"({"sessionId":"s-1","mode":"plan","requireControlAck":true})", nullptr,
         "Cannot confirm mode: process is unavailable"},
        {"sync_session_mode", R"({"sessionId":"s-1","mode":"dont-ask"})", "null", nullptr},
        {"interrupt_session", R"({"sessionId":"s-1"})", nullptr, "Session not found: s-1"},
        {"set_session_effort", R"({"sessionId":"s-1","effort":"high"})", nullptr, "Session not found: s-1"},
        {"set_session_model", R"({"sessionId":"s-1","model":"opus"})", nullptr, "Session not found: s-1"},
        {"set_session_response_only", R"({"sessionId":"s-1","enabled":true})", nullptr, "Session not found: s-1"},
        {"set_session_response_only", R"({"sessionId":"s-1","enabled":false})", "null", nullptr},
        {"submit_question_answer", R"({"sessionId":"s-1","requestId":"q","answer":"a"})", nullptr,
         "Session not found: s-1"},
        {"set_codex_policy", R"({"sessionId":"s-1","policy":{"sandbox":"read-only","approval":"never"}})", nullptr,
         "Session not found: s-1"},
        {"set_codex_plan_mode", R"({"sessionId":"s-1","enabled":true})", nullptr, "Session not found: s-1"},
        {"set_codex_multi_agent", R"({"sessionId":"s-1","enabled":false})", nullptr, "Session not found: s-1"},
        {"set_codex_service_tier", R"({"sessionId":"s-1","serviceTier":"  "})", nullptr,
         "Codex service tier cannot be empty"},
        {"set_codex_service_tier", R"({"sessionId":"s-1"})", nullptr, "Session not found: s-1"},
        {"reset_codex_thread", R"({"sessionId":"s-1"})", nullptr, "NO_LIVE_PROCESS"},
        {"is_codex_compaction_failed", R"({"sessionId":"s-1"})", "false", nullptr},
        {"mark_codex_compaction_failed", R"({"sessionId":"s-1"})", "null", nullptr},
        {"is_codex_compaction_failed", R"({"sessionId":"s-1"})", "true", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        Json answer = h.call(c.cmd, Json::parse(c.args));
        // A missing ok ends the whole test through ASSERT, whereas a wrong error text is recorded
        // and the remaining rows still run.
        if (c.ok) {
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            EXPECT_EQ(answer["ok"], Json::parse(c.ok));
        } else {
            EXPECT_EQ(answer["err"], c.err);
        }
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// No session "s" exists, yet the errors speak of the arguments, which shows that they are checked
// before any lookup.
TEST_F(SessionTurnCommands, ArgumentsAreCheckedBeforeTheBodyRuns) {
    Harness h(options());
    // Every row here must fail, so there is no ok column. The error names the top-level argument
    // even when the fault lies inside it: a policy without approval is reported against `policy`,
    // with the nested field named after the colon.
    struct Case {
        char const* cmd;
        char const* args;
        char const* err;
    } const cases[] = {
        {"set_session_mode", R"({"sessionId":"s","mode":"manual"})",
         "invalid args `mode` for command `set_session_mode`: unknown variant `manual`, expected one of `normal`, "
         "`auto-accept`, `plan`, `auto`, `dont-ask`, `bypass-permissions`"},
        {"set_codex_policy", R"({"sessionId":"s","policy":{"sandbox":"read-only"}})",
         "invalid args `policy` for command `set_codex_policy`: missing field `approval`"},
        {"send_message", R"({"sessionId":"s"})",
         "invalid args `prompt` for command `send_message`: command send_message missing required key prompt"},
        {"send_message", R"({"sessionId":"s","prompt":"p","integrationCapability":{"runId":"r"}})",
         "invalid args `integrationCapability` for command `send_message`: missing field `sessionId`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        // The whole text is compared, so the list of mode names and its order are pinned too.
        EXPECT_EQ(h.call(c.cmd, Json::parse(c.args))["err"], c.err);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
