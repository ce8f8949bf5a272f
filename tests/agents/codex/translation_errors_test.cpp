/*
 * Checks how error notifications become events: a plain notice, an added quota report, or a denial
 * tied to the item that was blocked. Each notification goes through the harness, which also
 * requires its three translation routes to agree, and the parsed route's events are compared as
 * JSON text. The table cases need no history, whereas the sandbox test first starts items so that
 * a later error can find them by id. The last test pins how error codes are read and compared.
 */
#include <gtest/gtest.h>

#include "agents/codex/translation_harness.h"
#include "agents/codex/translation_values.h"

namespace ravel::agents::codex {
namespace {

// Drops the two ids so that the expected texts need not repeat them. The vector is taken by value,
// so the caller's events stay intact.
std::vector<Json> without_ids(std::vector<Json> events) {
    for (Json& e : events) {
        e.erase("agent_id");
        e.erase("session_id");
    }
    return events;
}

struct ErrorCase {
    char const* name;
    char const* params;
    char const* expected;
};

TEST(CodexErrorNotifications, ErrorsBecomeNoticesAndQuota) {
    // An error always gives one notice here, and a usage limit adds a quota event unless
    // `willRetry` is the boolean true; the string `yes` does not count as a retry. The provider
    // code keeps the spelling it arrived with. The code may be a string, an object's `type` or its
    // first member name. A missing message falls back to a fixed text, while an empty one is kept
    // as empty.
    std::vector<ErrorCase> const cases = {
        {"usage limit without retry also reports quota",
         R"j({"error":{"message":"limit hit","codexErrorInfo":"UsageLimitExceeded"},"willRetry":false})j",
         R"j([{"type":"process_error","error":"limit hit"},
             {"type":"quota_exhausted","reason":"usage_limit","source":"codex_error","provider_code":"UsageLimitExceeded",
              "message":"limit hit","resets_at":null,"rate_limit_type":"UsageLimitExceeded","during_turn":true}])j"},
        {"usage limit that is retried", R"j({"error":{"message":"m","codexErrorInfo":"usageLimitExceeded"},"willRetry":true})j",
         R"j([{"type":"process_error","error":"m"}])j"},
        {"usage limit with a non-boolean retry", R"j({"error":{"message":"m","codexErrorInfo":{"usageLimitExceeded":{}}},"willRetry":"yes"})j",
         R"j([{"type":"process_error","error":"m"},
             {"type":"quota_exhausted","reason":"usage_limit","source":"codex_error","provider_code":"usageLimitExceeded",
              "message":"m","resets_at":null,"rate_limit_type":"usageLimitExceeded","during_turn":true}])j"},
        {"first member of an info object names an unknown code", R"j({"error":{"message":"m","codexErrorInfo":{"httpConnectionFailed":{"status":502}}}})j",
         R"j([{"type":"process_error","error":"m"}])j"},
        {"info type member", R"j({"error":{"message":"m","codexErrorInfo":{"type":"unauthorized"}}})j",
         R"j([{"type":"process_error","error":"Codex authentication expired. Run `codex login` in a terminal, then retry. (m)"}])j"},
        {"no message", R"j({"error":{}})j", R"j([{"type":"process_error","error":"Codex error"}])j"},
        {"empty message", R"j({"error":{"message":""}})j", R"j([{"type":"process_error","error":""}])j"},
        {"params as the error object", R"j({"message":"flat","codexErrorInfo":"other"})j",
         R"j([{"type":"process_error","error":"flat"}])j"},
        {"context window whatever the retry", R"j({"error":{"message":"too long","codexErrorInfo":"contextWindowExceeded"},"willRetry":true})j",
         R"j([{"type":"process_error","error":"Codex context window exceeded: too long"}])j"},
        {"sandbox error without item", R"j({"error":{"message":"denied","codexErrorInfo":"sandboxError"}})j",
         R"j([{"type":"process_error","error":"Codex sandbox denied an operation: denied"}])j"},
        {"sandbox error for an unknown item", R"j({"error":{"message":"denied","codexErrorInfo":"sandboxError","itemId":"zz"}})j",
         R"j([{"type":"process_error","error":"Codex sandbox denied an operation: denied"}])j"},
        {"params not an object", R"j("boom")j", R"j([{"type":"process_error","error":"Codex error"}])j"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new translator for each row keeps items or turns of one case from affecting the next.
        TwoWayTranslator t;
        // Comparing dumped text also pins the order of members and events.
        EXPECT_EQ(dump_json(Json(without_ids(t.run("error", json_of(c.params))))), dump_json(json_of(c.expected)));
    }
}

TEST(CodexErrorNotifications, SandboxDenialsNameTheStartedItem) {
    TwoWayTranslator t;
    // These starts must come before the errors: an error carries only an item id, so the command
    // and paths in the denials can come only from the recorded items.
    t.run("item/started", {{"item", json_of(R"j({"type":"commandExecution","id":"c1","command":"ls"})j")}});
    t.run("item/started", {{"item", json_of(R"j({"type":"fileChange","id":"f1","changes":[{"path":"a.txt","kind":{"type":"add"}},
                                                {"path":"b.txt","kind":{"type":"update","move_path":"c.txt"}}]})j")}});
    t.run("item/started", {{"item", json_of(R"j({"type":"fileChange","id":"f2","changes":[{"diff":"x"}],"path":"p.txt"})j")}});
    t.run("item/started", {{"item", json_of(R"j({"type":"webSearch","id":"w1"})j")}});
    // Sends the same error for a chosen item, so differences between the results below come from
    // the started item alone.
    auto sandbox = [&](char const* item) {
        return without_ids(t.run("error", {{"error", {{"message", "blocked"}, {"codexErrorInfo", "sandboxError"},
                                                      {"itemId", item}}}}));
    };
    // A blocked command yields two events: a failed result that closes the tool call under its id,
    // and a notice for the user. Both quote the command from the start.
    EXPECT_EQ(dump_json(Json(sandbox("c1"))),
              dump_json(json_of(R"j([{"type":"tool_result","tool_use_id":"c1","content":"Sandbox denied: blocked\n\nCommand: ls\n\nHint: switch Policy to `danger-full-access` if you want Codex to run this.","is_error":true},
                                  {"type":"process_error","error":"Sandbox denied `ls`. Codex can't reach the host for this command. Switch the Policy pill to `danger-full-access` to allow it, then retry. (blocked)"}])j")));
    // Each change gets its own denial, with an id made from the item id and its index, such as
    // `f1:change:1`. An `add` is reported as `Write` and an `update` as `Edit`.
    EXPECT_EQ(dump_json(Json(sandbox("f1"))),
              dump_json(json_of(R"j([{"type":"protected_path_deny","denials":[
                  {"tool_name":"Write","tool_use_id":"f1:change:0","tool_input":{"file_path":"a.txt","move_path":null}},
                  {"tool_name":"Edit","tool_use_id":"f1:change:1","tool_input":{"file_path":"b.txt","move_path":"c.txt"}}]}])j")));
    // The only change has no path, so the item's own `path` is used instead, under the plain item
    // id and without a `move_path` member.
    EXPECT_EQ(dump_json(Json(sandbox("f2"))),
              dump_json(json_of(R"j([{"type":"protected_path_deny","denials":[
                  {"tool_name":"Write","tool_use_id":"f2","tool_input":{"file_path":"p.txt"}}]}])j")));
    // A started item that is neither a command nor a file change gets the same general notice as
    // an unknown id.
    EXPECT_EQ(dump_json(Json(sandbox("w1"))),
              dump_json(json_of(R"j([{"type":"process_error","error":"Codex sandbox denied an operation: blocked"}])j")));
}

TEST(CodexErrorNotifications, ErrorCodesIgnoreAsciiCaseOnly) {
    // Only case is forgiven: the trailing space two lines down makes the codes differ, and an
    // absent code matches nothing.
    EXPECT_TRUE(codex_error_code_is(std::string("SANDBOXERROR"), "sandboxError"));
    EXPECT_FALSE(codex_error_code_is(std::nullopt, "sandboxError"));
    EXPECT_FALSE(codex_error_code_is(std::string("sandboxError "), "sandboxError"));
    // An empty object has no first member to name a code, and a number is not converted to text.
    EXPECT_EQ(codex_error_info_code(json_of(R"j({"codexErrorInfo":{}})j")), std::nullopt);
    EXPECT_EQ(codex_error_info_code(json_of(R"j({"codexErrorInfo":5})j")), std::nullopt);
}

}  // namespace
}  // namespace ravel::agents::codex
