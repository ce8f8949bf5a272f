/*
 * Replays Codex JSON lines through the translators and compares the resulting events, cut down by
 * summary_of to a type and one telling field, with written-out expectations. The captured turn
 * runs in file order on one translator, so later lines meet the state that earlier ones left,
 * while the table of single lines builds a new translator for each row. Another test sets
 * TokenizedLine beside jsonrpc::parse_line: where the tape calls a line a notification, both must
 * give the same method and params. The last test passes method and params already split and looks
 * at which threads and which mistyped fields get through.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/codex/jsonrpc.h"
#include "agents/codex/translation_harness.h"
#include "core/text.h"
#include "support/build_paths.h"

namespace ravel::agents::codex {
namespace {

// One line's events in short: the type and the field that tells them apart.
std::string summary_of(Json const& e) {
    // The conversion needs a string here; an event without a string type makes the test fail by
    // exception instead of giving an empty summary.
    std::string const type = e["type"];
    // The order of the keys matters, because the first one that holds a string wins. A
    // tool_progress event with tool_name "Bash" and content_delta "README.md\n" becomes
    // "tool_progress Bash", which is why the output text is checked separately further down.
    for (char const* key : {"tool_name", "cli_session_id", "text", "thinking", "full_text", "full_thinking", "content",
                            "content_delta", "stop_reason", "rate_limit_type"}) {
        // contains comes first because e is const: operator[] cannot add a missing key there, so
        // it may only be used on a key known to exist.
        if (e.contains(key) && e[key].is_string()) return type + " " + e[key].get<std::string>();
    }
    // Reached when none of the keys holds a string. A tool_result whose content is null therefore
    // shows as the bare "tool_result", as in the file change of the captured turn.
    return type;
}

TEST(CodexNotificationLines, TurnWithCommandFileChangeAndMessage) {
    std::ifstream in(ravel::test::source_root() / "tests/agents/codex/fixtures/codex_turn_command_file_message.jsonl");
    // Stops here with a clear message; without it a missing file would read as zero lines and only
    // show up as a wrong count.
    ASSERT_TRUE(in) << "fixture missing";
    // Per fixture line, the expected events.
    std::vector<std::vector<std::string>> const expected = {
        {"cli_session_id 019b2c1e-6f2a-7d40-9a51-3c8e2f0b4d17"},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {},
        {"thinking_delta **Listing files first**"},
        {"thinking_complete **Listing files first**"},
        {"tool_use_start Bash"},
        {"tool_progress Bash"},
        {"tool_progress Bash"},
        {"tool_result README.md\nsrc\n"},
        {"usage_update"},
        {"tool_use_start Write"},
        {},
        {},
        {"tool_result"},
        {},
        {"text_delta The folder holds `README.md` and `src`."},
        {"text_delta  I added `hello.txt`."},
        {"text_complete The folder holds `README.md` and `src`. I added `hello.txt`."},
        {"usage_update"},
        {"rate_limit_warning primary", "rate_limit_warning secondary"},
        {},
        {"turn_complete completed"},
    };
    // One translator serves the whole file, since threads, turns and item buffers opened by one
    // line are used and closed by later ones. The lines must therefore be fed in order.
    TwoWayTranslator t;
    std::vector<std::vector<Json>> all;
    std::string line;
    while (std::getline(in, line)) {
        // The result is dereferenced without a test, so the fixture must hold one valid JSON
        // object with a string method on each line, and no blank lines.
        Json const message = *parse_json(line);
        // The line goes in both as raw text and as the method and params parsed from it, which
        // must describe the same message. A line without params passes a null Json.
        all.push_back(t.run_line(line, message["method"], message.value("params", Json())));
    }
    // An assertion and not an expectation, because the loop indexes expected by i and the checks
    // below use fixed positions up to all[25]; a shorter result would be read out of range.
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::vector<std::string> got;
        // A line without events leaves got empty, so the empty rows of the table are real checks
        // that nothing was emitted.
        for (Json const& e : all[i]) got.push_back(summary_of(e));
        EXPECT_EQ(got, expected[i]) << "line " << i + 1;
    }

    // The details the front end relies on.
    EXPECT_EQ(all[11][0]["tool_use_id"], "call_Qm3x7Yp2");
    EXPECT_EQ(dump_json(all[11][0]["tool_input"]), R"j({"command":"/bin/bash -lc ls","cwd":"/home/dev/demo"})j");
    EXPECT_EQ(all[12][0]["content_delta"], "README.md\n");
    EXPECT_EQ(all[14][0]["is_error"], false);
    EXPECT_EQ(all[15][0]["usage"]["input_tokens"], 7990);
    EXPECT_EQ(all[15][0]["usage"]["cache_read_input_tokens"], 3456);
    EXPECT_EQ(all[15][0]["usage"]["model_context_window"], 258400);
    // The turn reports usage twice, at all[15] and all[24]; the running total is checked on the
    // later report.
    EXPECT_EQ(all[24][0]["usage"]["cumulative_input_tokens"], 16201);
    EXPECT_EQ(all[16][0]["tool_use_id"], "call_Vb8n1Kd4");
    EXPECT_EQ(all[16][0]["tool_input"]["path"], "/home/dev/demo/hello.txt");
    EXPECT_EQ(all[16][0]["tool_input"]["kind"], "add");
    // Same id as the start at all[16]: this is what ties a result to its tool call.
    EXPECT_EQ(all[19][0]["tool_use_id"], "call_Vb8n1Kd4");
    EXPECT_TRUE(all[19][0]["content"].is_null());
    EXPECT_EQ(all[25][1]["used_percent"], 41.0);
    EXPECT_EQ(all[25][1]["credits_balance"], "0");
    EXPECT_EQ(all[25][1]["window_duration_mins"], 10080);

    // The turn ran and ended; every item's buffer is closed.
    EXPECT_FALSE(t.state->current_turn());
    // These ids cover the turn's reasoning, command, file change and message. The three states are
    // separate objects, so each must have dropped the buffer itself; one leftover points to the
    // path that missed a completion.
    for (char const* id : {"rs_0a1b2c3d4e5f", "call_Qm3x7Yp2", "call_Vb8n1Kd4", "msg_5e6f7a8b9c0d"}) {
        EXPECT_FALSE(t.state->item_buffer(id)) << id;
        EXPECT_FALSE(t.line_state->item_buffer(id)) << id;
        EXPECT_FALSE(t.reader_state->item_buffer(id)) << id;
    }
}

// One row of the table below. An empty expected list says that the line must yield no event at
// all, not that the result is left open.
struct LineCase {
    char const* name;
    char const* line;
    std::vector<std::string> expected;
};

TEST(CodexNotificationLines, OnlyNotificationLinesAreTranslated) {
    std::vector<LineCase> const cases = {
        {"not JSON", R"j({"method":"item/agentMessage/delta","params":{"delta":"x"})j", {}},
        {"not an object", R"j(["item/agentMessage/delta"])j", {}},
        {"a request", R"j({"id":3,"method":"item/agentMessage/delta","params":{"delta":"x"}})j", {}},
        {"a response", R"j({"id":3,"result":{}})j", {}},
        {"result and error", R"j({"method":"item/agentMessage/delta","result":1,"error":{},"params":{"delta":"x"}})j", {}},
        {"method not a string", R"j({"method":5,"params":{"delta":"x"}})j", {}},
        {"surrounding white space", "  {\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"x\"}}\r\n",
         {"text_delta x"}},
        {"repeated keys keep the last value", R"j({"method":"item/agentMessage/delta","params":{"delta":"a","delta":"b"}})j",
         {"text_delta b"}},
        {"hot method without params", R"j({"method":"item/commandExecution/outputDelta"})j", {"tool_progress Bash"}},
        {"hot method with params not an object", R"j({"method":"item/agentMessage/delta","params":[1]})j", {}},
        {"mistyped delta", R"j({"method":"item/agentMessage/delta","params":{"delta":5}})j", {}},
        {"reasoning text after a mistyped delta", R"j({"method":"item/reasoning/textDelta","params":{"delta":1,"text":"t"}})j",
         {}},
        {"reasoning summary part", R"j({"method":"item/reasoning/summaryPartAdded","params":{"summaryPart":"p"}})j",
         {"thinking_delta p"}},
        {"escaped text", R"j({"method":"item/agentMessage/delta","params":{"delta":"a\"\u00e9\n"}})j",
         {"text_delta a\"\xC3\xA9\n"}},
        {"unknown method", R"j({"method":"codex/event/task_started","params":{"msg":{}}})j", {}},
        {"error notification", R"j({"method":"error","params":{"error":{"message":"m"}}})j", {"process_error"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new translator per row keeps a thread, a buffer or a partial text of one row from
        // changing the outcome of the next.
        TwoWayTranslator t;
        std::vector<Json> events;
        auto parsed = parse_json(trim(c.line));
        // A notification is an object with a string method, no id, and not both result and error.
        // One of result or error beside the method does not rule it out, but an id of any value
        // does, since only its presence is tested.
        bool const notification = parsed && parsed->is_object() && parsed->contains("method") &&
                                  (*parsed)["method"].is_string() && !parsed->contains("id") &&
                                  !(parsed->contains("result") && parsed->contains("error"));
        if (notification) {
            // c.line is passed untrimmed, although the parse above used trimmed text, so the row
            // with leading spaces and a trailing "\r\n" also tests how the line path deals with
            // them.
            events = t.run_line(c.line, (*parsed)["method"], parsed->value("params", Json()));
        } else {
            // Such a line has no method and params to hand over, so only the text path is asked,
            // and it has to return nothing by its own judgement.
            for (auto const& e : t.lines.translate(t.line_translator, c.line)) events.push_back(to_json(e));
        }
        std::vector<std::string> got;
        for (Json const& e : events) got.push_back(summary_of(e));
        EXPECT_EQ(got, c.expected);
    }

    // Nesting deeper than the token tape holds is still read like any line.
    TwoWayTranslator t;
    // The text is dumped from the same value that is passed as params, so both inputs agree.
    // Wrapping an empty array 200 times gives 201 levels of arrays, and the single event shows
    // that the delta beside them still arrives.
    Json deep = Json::array();
    for (int i = 0; i < 200; ++i) deep = Json::array({deep});
    Json const params = {{"delta", "x"}, {"deep", deep}};
    Json const message = {{"method", "item/agentMessage/delta"}, {"params", params}};
    EXPECT_EQ(t.run_line(dump_json(message), "item/agentMessage/delta", params).size(), 1u);
}

// The stdout reader takes a line for a notification on the tape's word alone;
// whatever it takes, jsonrpc::parse_line must read as the same notification.
TEST(CodexNotificationLines, TheReadingOfALineAgreesWithTheMessageReader) {
    using Kind = TokenizedLine::Kind;
    // The line is a std::string here because one row, the deeply nested one, is put together at
    // run time.
    struct ReadCase {
        char const* name;
        std::string line;
        Kind kind;
    };
    // 200 opening brackets, as many closing ones, then "}}" for params and message: the text is
    // valid JSON, so its Unread result comes from the depth and not from a syntax error.
    std::string deep = R"j({"method":"item/agentMessage/delta","params":{"delta":"x","deep":)j";
    for (int i = 0; i < 200; ++i) deep += '[';
    for (int i = 0; i < 200; ++i) deep += ']';
    deep += "}}";
    std::vector<ReadCase> const cases = {
        {"hot", R"j({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"x"}})j", Kind::HotNotification},
        {"hot token usage", R"j({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{}}}})j",
         Kind::HotNotification},
        {"plain", R"j({"method":"item/started","params":{"item":{"type":"agentMessage","id":"m"}}})j",
         Kind::Notification},
        {"without params", R"j({"method":"thread/closed"})j", Kind::Notification},
        {"jsonrpc member of any value", R"j({"jsonrpc":1,"method":"turn/started","params":{}})j", Kind::Notification},
        {"method beside a result", R"j({"method":"turn/started","result":5,"params":{}})j", Kind::Notification},
        {"method beside an error", R"j({"method":"turn/started","error":null})j", Kind::Notification},
        {"byte-order mark and white space", "\xEF\xBB\xBF {\"method\":\"error\",\"params\":{\"message\":\"m\"}} \r",
         Kind::Notification},
        {"numbers as a parsed value holds them",
         R"j({"method":"error","params":{"a":-0,"b":1E2,"c":18446744073709551616,"d":-9223372036854775808,"e":0.1}})j",
         Kind::Notification},
        {"escapes", R"j({"method":"error","params":{"message":"\ud83d\ude00\u00e9\t\/"}})j", Kind::Notification},
        // A lone half of a surrogate pair reads as U+FFFD in both readers.
        {"lone surrogate", R"j({"method":"error","params":{"message":"\udc00"}})j", Kind::Notification},
        {"a request", R"j({"id":1,"method":"item/agentMessage/delta","params":{"delta":"x"}})j", Kind::Other},
        {"a null id", R"j({"id":null,"method":"item/agentMessage/delta"})j", Kind::Other},
        {"result and error beside a method", R"j({"method":"turn/started","result":1,"error":{}})j", Kind::Other},
        {"a response", R"j({"id":"a","result":null})j", Kind::Other},
        {"method not a string", R"j({"method":["x"]})j", Kind::Other},
        {"an array", R"j([{"method":"turn/started"}])j", Kind::Other},
        {"repeated keys", R"j({"method":"turn/started","method":"item/agentMessage/delta"})j", Kind::Other},
        {"empty", "   ", Kind::Unread},
        {"cut off", R"j({"method":"turn/started","params":{)j", Kind::Unread},
        {"trailing comma", R"j({"method":"turn/started",})j", Kind::Unread},
        {"ill-formed UTF-8", "{\"method\":\"error\",\"params\":{\"message\":\"\xC3\x28\"}}", Kind::Unread},
        {"raw control character", "{\"method\":\"error\",\"params\":{\"message\":\"a\x01\"}}", Kind::Unread},
        {"number out of range", R"j({"method":"error","params":{"n":1e400}})j", Kind::Unread},
        {"nested deeper than the tape holds", deep, Kind::Unread},
    };
    // One reader is used for all rows and for the captured turn after them, so each read must
    // fully replace the method and params of the line before.
    TokenizedLine reading;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Kind const kind = reading.read(c.line);
        EXPECT_EQ(kind, c.kind);
        // Runs for every row, but an Unread row asks nothing of its result: Unread means only that
        // the tape did not decide, and the nested row shows that the JSON itself can be valid.
        auto message = jsonrpc::parse_line(c.line);
        if (kind == Kind::Notification || kind == Kind::HotNotification) {
            ASSERT_TRUE(message) << message.error().message();
            // The body is a variant, and get_if gives null for another kind of message; the
            // assertion below it guards the dereferences that follow.
            auto const* n = std::get_if<jsonrpc::Notification>(&message->body);
            ASSERT_TRUE(n);
            EXPECT_EQ(reading.method(), n->method);
            // Comparing dumped text makes key order and number form count too. In the row of
            // numbers, 1E2 and 18446744073709551616, one past the largest unsigned 64-bit integer,
            // must come out of both readers alike.
            EXPECT_EQ(dump_json(reading.params()), dump_json(n->params));
        } else if (kind == Kind::Other && message) {
            // Only repeated keys leave a notification to the general reader.
            EXPECT_TRUE(!std::holds_alternative<jsonrpc::Notification>(message->body) ||
                        std::string_view(c.name) == "repeated keys");
        }
    }

    // Every line of a captured turn is a notification.
    std::ifstream in(ravel::test::source_root() / "tests/agents/codex/fixtures/codex_turn_command_file_message.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // Either kind will do, because a turn mixes hot deltas with plain item and turn notices;
        // Other or Unread would mean that the tape misses lines of an ordinary turn.
        Kind const kind = reading.read(line);
        EXPECT_TRUE(kind == Kind::Notification || kind == Kind::HotNotification) << line;
        EXPECT_EQ(dump_json(reading.params()), dump_json(parse_json(line)->value("params", Json()))) << line;
    }
}

TEST(CodexNotificationLines, HotMethodsKeepTheThreadFilters) {
    TwoWayTranslator t;
    // Makes "root" the own thread. The filters below depend on this step, since before a root is
    // known a foreign threadId is let through.
    t.run("thread/started", {{"thread", {{"id", "root"}}}});
    EXPECT_TRUE(t.run("item/agentMessage/delta", {{"threadId", "child"}, {"delta", "x"}}).empty());
    EXPECT_EQ(t.run("item/agentMessage/delta", {{"threadId", "root"}, {"delta", "x"}}).size(), 1u);
    // A threadId that is not a string counts as absent for this method, so the event passes even
    // though 7 is not "root". The elapsed time is carried over as 1.5.
    EXPECT_EQ(t.run("item/commandExecution/outputDelta", {{"threadId", 7}, {"chunk", "c"}, {"elapsedSeconds", 1.5}})
                  .at(0)["elapsed_seconds"],
              1.5);
    // "delta" wins over "chunk" whenever it is there, even mistyped.
    EXPECT_FALSE(t.run("item/commandExecution/outputDelta", {{"delta", 5}, {"chunk", "c"}}).at(0).contains("content_delta"));
    EXPECT_TRUE(t.run("item/reasoning/textDelta", {{"threadId", "child"}, {"delta", "x"}}).empty());
    // The params would be complete enough for a usage event, as "last" is an object, so the empty
    // result is due to the foreign thread alone.
    EXPECT_TRUE(t.run("thread/tokenUsage/updated", {{"threadId", "child"}, {"tokenUsage", {{"last", Json::object()}}}})
                    .empty());
    // A tokenUsage that is no object still passes the ownership test; it has no "last".
    EXPECT_TRUE(t.run("thread/tokenUsage/updated", {{"threadId", "root"}, {"tokenUsage", 5}}).empty());
}

}  // namespace
}  // namespace ravel::agents::codex
