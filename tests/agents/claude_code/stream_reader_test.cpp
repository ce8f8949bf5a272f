/*
 * Checks how one line of the CLI's output becomes a typed event or an error. Most tests pass a
 * line to read_stream_line, render the record as JSON text and compare that text, so missing
 * fields and key order count too. The others compare the reader with a second source of truth: the
 * same line parsed by the JSON library first, or the library's own verdict on odd JSON texts. One
 * test reuses a single reader over several lines, and the last calls the readers for usage and
 * rate limits directly.
 */
#include <gtest/gtest.h>

#include "agents/claude_code/stream_reader.h"
#include "json/lone_surrogates.h"
#include "stream_test_support.h"

namespace ravel::agents::claude_code {
namespace {

using stream_test::render_event;

// What a line reads as: the rendered event, or "json: ..." / "event: ..." with the error.
std::string reader_outcome(std::string_view line) {
    auto read = read_stream_line(line);
    if (read) return dump_json(render_event(*read));
    // The prefix keeps the two failures apart: text that is not JSON, and JSON that does not fit
    // the record its type names.
    return (read.error().kind == StreamLineError::Kind::NotJson ? "json: " : "event: ") + read.error().message;
}

// One table row. The form of the expected text also selects the comparison: a rendered event must
// match in full, an error only by its beginning.
struct ReaderCase {
    char const* name;
    char const* line;
    char const* expected;  // rendered event, or an error prefix ("event: ...", "json: ...")
};

// Number limits are tested at their edges: 4294967295 reads as a 32-bit count and 4294967296 fails
// the line, as does 65536 for a 16-bit status. An integer field refuses 1.0, but a floating field
// takes the integer 3 and renders it as 3.0. A failure deep inside, such as one text block without
// text, fails the whole line instead of dropping that part; only an envelope turns an unreadable
// inner event into Unknown.
TEST(StreamReader, LinesReadIntoTypedRecordsOrFailWhole) {
    // For repeated keys the last value is the one checked. In the row with duration_ms first "x"
    // and then 5, the string would fail the line, but it is replaced before the field is read, so
    // the result is 5. In extra, a:1, b:2, a:3 gives a:3 before b:2, because the key keeps its
    // first place. The two cost keys are different names for one field, so having both is an error
    // even when one is null.
    ReaderCase const cases[] = {
        // The tag decides the kind exactly; unknown tags are no error.
        {"capital tag", R"({"type":"System","subtype":"init"})", R"({"kind":"Unknown"})"},
        {"empty tag", R"({"type":""})", R"({"kind":"Unknown"})"},
        {"stream_event given to the reader itself has no inner event", R"({"type":"stream_event"})",
         R"({"kind":"Unknown"})"},
        {"no type", R"({"subtype":"init"})", "event: missing field `type`"},
        {"numeric type", R"({"type":5})", "event: invalid type: integer `5`, expected a string"},
        {"not an object", R"("text")", "event: invalid type: string \"text\""},
        {"null", "null", "event: invalid type: null"},
        // Result: the two cost spellings fill one field; both fail the line.
        {"total_cost_usd", R"({"type":"result","total_cost_usd":0.25})",
         R"({"kind":"Result","cost_usd":0.25,"extra":{}})"},
        {"both cost keys", R"({"type":"result","cost_usd":0.1,"total_cost_usd":0.25})",
         "event: duplicate field `cost_usd`"},
        {"both cost keys, one null", R"({"type":"result","total_cost_usd":null,"cost_usd":0.1})",
         "event: duplicate field `cost_usd`"},
        // Strict unsigned integers.
        {"duration", R"({"type":"result","duration_ms":1200})", R"({"kind":"Result","duration_ms":1200,"extra":{}})"},
        {"duration with fraction", R"({"type":"result","duration_ms":1200.5})", "event: invalid type: floating point"},
        {"negative duration", R"({"type":"result","duration_ms":-1})", "event: invalid value: integer `-1`"},
        {"index 1.0", R"({"type":"content_block_stop","index":1.0})", "event: invalid type: floating point `1.0`"},
        {"index above u32", R"({"type":"content_block_stop","index":4294967296})", "event: invalid value"},
        {"api status above u16", R"({"type":"result","api_error_status":65536})", "event: invalid value"},
        {"elapsed seconds from an integer", R"({"type":"tool_progress","elapsed_time_seconds":3})",
         R"({"kind":"ToolProgress","elapsed_time_seconds":3.0,"extra":{}})"},
        {"usage tokens 12.0", R"({"type":"message_delta","usage":{"input_tokens":12.0}})",
         "event: invalid type: floating point `12.0`"},
        {"web searches at u32 max", R"({"type":"message_delta","usage":{"server_tool_use":{"web_search_requests":4294967295}}})",
         R"({"kind":"MessageDelta","usage":{"input_tokens":null,"output_tokens":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"service_tier":null,"server_tool_use":{"web_search_requests":4294967295,"web_fetch_requests":null}},"extra":{}})"},
        {"web searches above u32", R"({"type":"message_delta","usage":{"server_tool_use":{"web_search_requests":4294967296}}})",
         "event: invalid value"},
        // Null is absent; the assistant's message is the exception.
        {"assistant without message", R"({"type":"assistant","session_id":"c1"})", "event: missing field `message`"},
        {"assistant with null message", R"({"type":"assistant","message":null})",
         "event: invalid type: null, expected struct AssistantMessage"},
        {"user with null message", R"({"type":"user","message":null,"uuid":"u"})",
         R"({"kind":"User","extra":{"uuid":"u"}})"},
        {"content as a string", R"({"type":"user","message":{"content":"hi"}})",
         "event: invalid type: string \"hi\", expected a sequence"},
        {"control response null", R"({"type":"control_response","response":null})",
         R"({"kind":"ControlResponse","extra":{}})"},
        {"bare message_stop", R"({"type":"message_stop"})", R"({"kind":"MessageStop","extra":{}})"},
        // extra keeps unnamed keys in line order; "type" may stand anywhere.
        {"system init", R"({"z":1,"type":"system","subtype":"init","session_id":"c1","tools":[],"a":{"k":[1]},"m":null})",
         R"({"kind":"System","subtype":"init","session_id":"c1","tools":[],"extra":{"z":1,"a":{"k":[1]},"m":null}})"},
        {"session_id of other kinds stays in extra", R"({"type":"user","session_id":"c1"})",
         R"({"kind":"User","extra":{"session_id":"c1"}})"},
        // Content blocks and deltas.
        {"unknown block kinds read", R"({"type":"assistant","message":{"content":[{"type":"Text","text":5},{"type":"Unknown"},{"type":"image","x":1}]}})",
         R"({"kind":"Assistant","message":{"content":["unknown","unknown","unknown"]},"extra":{}})"},
        {"one failing block fails the message", R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text"}]}})",
         "event: missing field `text`"},
        {"block without type", R"({"type":"assistant","message":{"content":[{"text":"a"}]}})",
         "event: missing field `type`"},
        {"block not an object", R"({"type":"assistant","message":{"content":[1]}})",
         "event: invalid type: integer `1`, expected internally tagged enum ContentBlock"},
        {"thinking without text", R"({"type":"assistant","message":{"content":[{"type":"thinking","signature":"s"}]}})",
         R"({"kind":"Assistant","message":{"content":[{"thinking":""}]},"extra":{}})"},
        {"thinking null", R"({"type":"assistant","message":{"content":[{"thinking":null,"type":"thinking"}]}})",
         "event: invalid type: null, expected a string"},
        {"tool use with null input", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":null}]}})",
         R"({"kind":"Assistant","message":{"content":[{"tool_use":{"id":"t","name":"Bash","input":null}}]},"extra":{}})"},
        {"tool use without input", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash"}]}})",
         "event: missing field `input`"},
        {"tool use without name and input", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t"}]}})",
         "event: missing field `name`"},
        {"tool result nulls", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":null,"is_error":null}]}})",
         R"({"kind":"User","message":{"content":[{"tool_result":{"tool_use_id":"t"}}]},"extra":{}})"},
        {"tool result content kept raw", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x"}]}]}})",
         R"({"kind":"User","message":{"content":[{"tool_result":{"tool_use_id":"t","content":[{"type":"text","text":"x"}]}}]},"extra":{}})"},
        {"is_error not a boolean", R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":"yes"}]}})",
         "event: invalid type: string \"yes\", expected a boolean"},
        {"input json delta without piece", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta"}})",
         R"({"kind":"ContentBlockDelta","index":0,"delta":{"input_json_delta":null},"extra":{}})"},
        {"text delta without text", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
         "event: missing field `text`"},
        {"thinking delta without text", R"({"type":"content_block_delta","delta":{"type":"thinking_delta"}})",
         "event: missing field `thinking`"},
        {"unknown delta", R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":1}})",
         R"({"kind":"ContentBlockDelta","delta":"unknown","extra":{}})"},
        // Denials and rate limits.
        {"denial without input", R"({"type":"result","permission_denials":[{"tool_name":"Bash","tool_use_id":"t"}]})",
         "event: missing field `tool_input`"},
        {"denial with null input", R"({"type":"result","permission_denials":[{"tool_input":null,"tool_use_id":"t","tool_name":"Bash","x":1}]})",
         R"({"kind":"Result","permission_denials":[{"tool_name":"Bash","tool_use_id":"t","tool_input":null}],"extra":{}})"},
        {"rate limit extra in order", R"({"type":"rate_limit_event","rate_limit_info":{"b":1,"status":"allowed","resetsAt":1700000000,"a":2}})",
         R"({"kind":"RateLimitEvent","rate_limit_info":{"status":"allowed","resetsAt":1700000000.0,"extra":{"b":1,"a":2}},"extra":{}})"},
        // A key repeated in one object counts once: its last value, at its first place.
        {"repeated key", R"({"type":"result","duration_ms":"x","a":1,"duration_ms":5})",
         R"({"kind":"Result","duration_ms":5,"extra":{"a":1}})"},
        {"repeated extra key", R"({"type":"message_stop","a":1,"b":2,"a":3})",
         R"({"kind":"MessageStop","extra":{"a":3,"b":2}})"},
        {"repeated type", R"({"type":"assistant","type":"message_stop"})", R"({"kind":"MessageStop","extra":{}})"},
        // Envelopes.
        {"wrapped event", R"({"type":"stream_event","event":{"type":"content_block_stop","index":1},"session_id":"c1"})",
         R"({"kind":"ContentBlockStop","index":1,"extra":{}})"},
        {"wrapped event after its members", R"({"uuid":"u","event":{"type":"message_stop"},"type":"stream_event"})",
         R"({"kind":"MessageStop","extra":{}})"},
        {"envelope without event", R"({"type":"stream_event","session_id":"c1"})", R"({"kind":"Unknown"})"},
        {"envelope with a numeric event", R"({"type":"stream_event","event":5})", R"({"kind":"Unknown"})"},
        {"envelope with an unreadable event", R"({"type":"stream_event","event":{"type":"content_block_stop","index":-1}})",
         R"({"kind":"Unknown"})"},
        // Not JSON at all.
        {"garbage", "not json", "json: "},
        {"trailing text", R"({"type":"message_stop"} x)", "json: "},
    };
    for (auto const& c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        std::string got = reader_outcome(c.line);
        std::string_view expected = c.expected;
        // Error rows give only as much of the message as matters. "event: invalid value" accepts
        // whatever detail follows, and "json: " accepts any wording of a syntax error.
        if (expected.starts_with("event: ") || expected.starts_with("json: ")) {
            EXPECT_TRUE(got.starts_with(expected)) << got;
        } else {
            // Compared as text, so the order of the keys in extra is checked along with their
            // values.
            EXPECT_EQ(got, expected);
        }
    }
}

// Every line of the captured transcripts reads, and reading the text
// directly gives what reading its parsed value gives.
TEST(StreamReader, CapturedTranscriptsReadAsFromTheirParsedValues) {
    for (char const* file : {"text_turn.jsonl", "tool_denied_by_hook.jsonl", "tool_allowed_with_control_responses.jsonl",
                             "interrupted_turn.jsonl", "api_401.jsonl", "api_429_usage_limit.jsonl"}) {
        auto lines = stream_test::fixture_lines(file);
        // A file that cannot be opened gives an empty list. Without this check the loop below
        // would run zero times and the test would pass having read nothing.
        ASSERT_FALSE(lines.empty()) << file;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Adds one so the trace shows the line number an editor shows.
            SCOPED_TRACE(std::string(file) + ":" + std::to_string(i + 1));
            auto direct = read_stream_line(lines[i]);
            ASSERT_TRUE(direct) << direct.error().message;
            Json value = parse_json(lines[i]).value();
            // read_stream_line unwraps an envelope by itself, but read_raw_stream_event takes the
            // event proper, so the envelope is removed by hand here. Otherwise the second path
            // would give Unknown for a wrapped event.
            Json inner = value.value("type", "") == "stream_event" ? value["event"] : value;
            auto from_value = read_raw_stream_event(inner);
            ASSERT_TRUE(from_value) << from_value.error();
            // Rendering both sides compares the kind, the fields and extra in one step.
            EXPECT_EQ(dump_json(render_event(*direct)), dump_json(render_event(*from_value)));
        }
    }
}

// The line tokeniser accepts exactly the JSON texts the JSON library accepts
// and reads the same values from them.
TEST(StreamReader, TokenisingAgreesWithTheJsonLibrary) {
    // The texts probe the edges of the grammar and of the number types: the largest unsigned
    // 64-bit integer and the one after it, the lowest signed one and the one below it, and
    // floating values near or beyond the limits of a double. The byte strings include overlong
    // forms, an encoded surrogate and a code point above U+10FFFF, none of them valid UTF-8. The
    // order of the list decides nothing: the library's verdict on each text is the expected
    // result.
    std::vector<std::string> const values = {
        "0", "-0", "1.0", "1e2", "1E+2", "-1.5e-3", "0.1", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "1e400", "-1e400",
        "1e-400", "4.9e-324", "2.2250738585072011e-308", R"("\u00e9\ud83d\ude00\u0000")", R"("\/\b\f\n\r\t\"\\")",
        "\"\u00e9\U0001F600 plain ascii long enough to take the word path\"", R"({"a":[true,false,null,{}],"b":""})",
        "[]", "{}", " [ 1 ,\t2 ]\r\n",
        // Refused:
        "01", "1.", ".5", "+1", "-", "1e", "1e+", "[1,]", R"({"a":1,})", "{a:1}", "'x'", R"("\x")", R"("\ud800")",
        R"("\udc00")", R"("\ud800\u0041")", "\"tab\tinside\"", "\"\xC3\x28\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xC0\x80\"", "\"\xE0\x80\x80\"", "[", R"({"a"})", "tru", "nul", "[1 2]",
        "\"unterminated", "\"abcdefghijklmnop", R"("\u12")", "1 x",
    };
    for (auto const& v : values) {
        SCOPED_TRACE(v);
        // Each text becomes the only content of an array, so bare numbers and strings can be tried
        // inside a valid event. For 01 the line ends in "response":[01]}. A control_response suits
        // this because it keeps its response as plain JSON of any shape.
        std::string line = R"({"type":"control_response","response":[)" + v + "]}";
        // A lone half of a surrogate pair reads as U+FFFD, as it does once
        // the text is rewritten for the library.
        std::string const mended = json::replace_lone_surrogates(line).value_or(line);
        bool library_accepts = Json::accept(mended);
        auto read = read_stream_line(line);
        // Works in both directions: accepting what the library refuses fails as much as refusing
        // what it accepts.
        EXPECT_EQ(read.has_value(), library_accepts) << (read ? "" : read.error().message);
        if (!library_accepts) {
            // The expectation above does not stop the test, so a line wrongly accepted can get
            // here, and then there is no error to look at.
            if (!read) {
                // A syntax error must be reported as NotJson, not as an event of the wrong shape.
                EXPECT_EQ(read.error().kind, StreamLineError::Kind::NotJson);
            }
            continue;
        }
        // The read may have failed even though the library accepted the text; a null pointer then
        // leads to a clean assertion failure instead of a bad access.
        auto const* response = read ? std::get_if<stream::ControlResponse>(&*read) : nullptr;
        ASSERT_TRUE(response && response->response);
        Json expected = Json::parse(mended)["response"];
        EXPECT_EQ(dump_json(*response->response), dump_json(expected));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Checks that both sides chose the same number type. The library keeps
            // 18446744073709551615 as an integer but turns 18446744073709551616, which no longer
            // fits in 64 bits, into a floating value.
            EXPECT_EQ(expected[i].is_number_float(), (*response->response)[i].is_number_float());
        }
    }
    // At the top: a byte-order mark may open the text; nothing may follow it.
    EXPECT_TRUE(read_stream_line("\xEF\xBB\xBF{\"type\":\"message_stop\"}"));
    EXPECT_EQ(read_stream_line(R"({"type":"message_stop"}{})").error().kind, StreamLineError::Kind::NotJson);
    // Nesting is bounded: a deep value fails its line instead of the reader.
    std::string deep = R"({"type":"control_response","response":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // The 200 brackets are balanced, so the text is valid JSON and only its depth can be the
    // reason for the refusal. Finding the phrase at position 0 means the message begins with it.
    EXPECT_EQ(read_stream_line(deep).error().message.find("recursion limit exceeded"), 0u);
}

// Refusing the escape would lose the whole tool result for the sake of one character.
TEST(StreamReader, AToolResultCutInsideAnEmojiStillArrives) {
    // Node writes a string cut between the halves of a surrogate pair with
    // the first half escaped alone.
    auto read = read_stream_line(
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",)"
        R"("content":"output cut \ud83d"}]}})");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    std::string const rendered = dump_json(render_event(*read));
    // These three bytes are U+FFFD in UTF-8. The text before the cut must be intact and the lone
    // half replaced by that character.
    EXPECT_NE(rendered.find("output cut \xEF\xBF\xBD"), std::string::npos) << rendered;
}

// One reader serves a session's lines one after the other: what a line
// left behind (a long line, a failed one, a repeated key) never shows in the next.
TEST(StreamReader, AReaderCarriesNothingFromLineToLine) {
    // One object for all the lines, unlike read_stream_line in the other tests, so that leftovers
    // would have a chance to show.
    StreamLineReader reader;
    std::string const big(100'000, 'x');
    // The order matters, because each line leaves something different for the next: a
    // 100,000-character string, a repeated key, a message that fails for want of its text, and
    // JSON that breaks off inside an open array. The last line is complete and must show only its
    // own members, with neither "a" nor "b" in its extra.
    std::string const lines[] = {
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" + big + R"("}]}})",
        R"({"type":"result","a":1,"a":2,"duration_ms":5})",
        R"({"type":"assistant","message":{"content":[{"type":"text"}]}})",
        "{\"type\":\"message_stop\",\"b\":[",
        R"({"type":"tool_progress","tool_name":"Read","tool_use_id":"u","z":{"k":"v"}})",
    };
    std::vector<std::string> got;
    for (auto const& line : lines) {
        auto read = reader.read(line);
        // Cutting at 200 characters keeps the first line's huge content out of a failure message;
        // its expected value is cut the same way. Errors are reduced to one word because only the
        // fact of the failure matters here.
        got.push_back(read ? dump_json(render_event(*read)).substr(0, 200) : "error");
    }
    // The first expectation comes from a separate read_stream_line call; the others are written
    // out. The repeated key shows a:2 once, and the last line follows two failures unharmed.
    EXPECT_EQ(got, (std::vector<std::string>{
                       dump_json(render_event(read_stream_line(lines[0]).value())).substr(0, 200),
                       R"({"kind":"Result","duration_ms":5,"extra":{"a":2}})",
                       "error",
                       "error",
                       R"({"kind":"ToolProgress","tool_use_id":"u","tool_name":"Read","extra":{"z":{"k":"v"}}})",
                   }));
}

// These readers take a value that is already parsed and give nothing when it does not fit, so the
// checks look only at whether a result came back and at its fields.
TEST(StreamReader, SharedRecordReadersTakeParsedValues) {
    // The key "extra" has no special meaning on input: like other unknown keys, it does not make
    // the record fail.
    auto usage = read_usage_info(Json::parse(R"({"input_tokens":3,"iterations":[],"extra":1})"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->input_tokens, 3u);
    // A list that is present but empty is different from a missing one, so presence is checked
    // before emptiness.
    ASSERT_TRUE(usage->iterations);
    EXPECT_TRUE(usage->iterations->empty());
    // Null in place of the whole record is refused, although a null member inside a record often
    // counts as absent.
    EXPECT_FALSE(read_usage_info(Json(nullptr)));
    // Token counts are unsigned, so one negative count fails the whole record.
    EXPECT_FALSE(read_usage_info(Json::parse(R"({"output_tokens":-1})")));

    auto limit = read_rate_limit_info(Json::parse(R"({"utilization":0.5,"isUsingOverage":false,"x":[1]})"));
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->utilization, 0.5);
    // Compared with the optional itself, so this requires a value that is false; a missing value
    // would not be equal.
    EXPECT_EQ(limit->is_using_overage, false);
    // The two known keys have gone into fields, leaving only the unknown one in extra.
    EXPECT_EQ(dump_json(limit->extra), R"({"x":[1]})");
    // A string is not converted to a boolean; it fails the record.
    EXPECT_FALSE(read_rate_limit_info(Json::parse(R"({"isUsingOverage":"no"})")));
}

}  // namespace
}  // namespace ravel::agents::claude_code
