/*
 * Checks the line-based JSON-RPC layer in both directions. Reading picks one of four message
 * variants from the members present, or returns an error whose display text is pinned down here.
 * Error objects have a stricter reader of their own, which is also tried directly because it must
 * see repeated keys. Writing yields one compact line per message, ended by a newline.
 */
#include <gtest/gtest.h>

#include "agents/codex/jsonrpc.h"

namespace ravel::agents::codex::jsonrpc {
namespace {

using Kind = ParseError::Kind;

struct ParseCase {
    std::string_view line;
    std::optional<std::string> error;  // the display text, or none for a message
    // By the cases below, 0 is a request, 1 a notification, 2 a response and 3 an error response;
    // reordering the variant's alternatives would break these numbers. It stays -1 where an error
    // is expected and is not looked at then.
    int body = -1;                     // the variant index of a message
};

TEST(CodexJsonRpc, ReadsLinesByTheirMembers) {
    // Order of the checks shows in the mixed cases: `result` together with `error` is refused even
    // beside a `method`, yet `method` with `id` and a lone `result` is read as a request. Ids must
    // be strings or integers that fit 64 signed bits, so 1.0 and 18446744073709551615 are both
    // refused. The `jsonrpc` member may hold "1.0" without harm.
    ParseCase const cases[] = {
        {"   ", "missing required field: payload"},
        {"[1,2]", "message is not a JSON object"},
        {"7", "message is not a JSON object"},
        {"{}", "missing required field: method|result|error"},
        {"{\"id\":1,\"result\":null}", std::nullopt, 2},
        {"{\"id\":1,\"result\":{},\"error\":{}}", "response has both `result` and `error`"},
        {"{\"method\":\"m\",\"id\":1,\"result\":{},\"error\":{}}", "response has both `result` and `error`"},
        {"{\"method\":\"m\",\"id\":1,\"result\":{}}", std::nullopt, 0},
        {"{\"method\":\"m\",\"id\":null}", "id field is null (use a notification instead)"},
        {"{\"method\":\"m\"}", std::nullopt, 1},
        {"{\"id\":1.0,\"result\":1}", "missing required field: integer id"},
        {"{\"id\":18446744073709551615,\"result\":1}", "missing required field: integer id"},
        {"{\"id\":true,\"result\":1}", "missing required field: id (number or string)"},
        {"{\"method\":7}", "missing required field: method"},
        {"{\"id\":1,\"error\":{\"code\":1}}", "invalid JSON: missing field `message`"},
        {"{\"error\":{\"code\":1,\"message\":\"x\"}}", "missing required field: id"},
        {"{\"result\":1}", "missing required field: id"},
        {"{\"jsonrpc\":\"1.0\",\"method\":\"m\",\"params\":[1]}", std::nullopt, 1},
        {"{\"id\":\"a\",\"error\":{\"code\":-32601,\"message\":\"nope\",\"extra\":1}}", std::nullopt, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parse_line(c.line);
        if (c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), *c.error);
        } else {
            ASSERT_TRUE(parsed) << parsed.error().message();
            EXPECT_EQ(static_cast<int>(parsed->body.index()), c.body);
        }
    }
    // Only the kind is compared for text that is no JSON, not the wording of the message.
    EXPECT_EQ(parse_line("not json").error().kind, Kind::InvalidJson);
}

// Error objects as the reader hands them over, repeated keys kept.
TEST(CodexJsonRpc, ReadsErrorObjectsStrictly) {
    // A `data` of null reads the same as no `data`. A repeated key is reported ahead of a missing
    // one: the last case lacks `message` too, but the refusal names `data`.
    struct Case {
        std::string_view text;
        std::optional<RpcError> error;
        std::string_view refusal;
    } const cases[] = {
        {R"({"code":-32601,"message":"m","extra":true})", RpcError{-32601, "m", std::nullopt}, ""},
        {R"({"code":1,"message":"m","data":{"a":[1]}})", RpcError{1, "m", Json{{"a", Json::array({1})}}}, ""},
        {R"({"code":1,"message":"m","data":null})", RpcError{1, "m", std::nullopt}, ""},
        {R"({"message":"m"})", std::nullopt, "missing field `code`"},
        {R"({"code":1,"message":"m","code":2})", std::nullopt, "duplicate field `code`"},
        {R"({"code":1,"message":"a","data":1,"message":"b"})", std::nullopt, "duplicate field `message`"},
        {R"({"code":1,"data":1,"data":2})", std::nullopt, "duplicate field `data`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Repeated keys have to survive parsing, otherwise from_json could not detect the
        // duplicates.
        auto value = parse_json(c.text, DuplicateKeys::KeepAll);
        ASSERT_TRUE(value);
        auto read = RpcError::from_json(*value);
        if (c.error) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.error);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.refusal);
        }
    }
}

TEST(CodexJsonRpc, KeepsIdKindsApartAndLogsThem) {
    auto negative = parse_line("{\"id\":-7,\"result\":1}");
    ASSERT_TRUE(negative);
    auto const& r = std::get<Response>(negative->body);
    EXPECT_EQ(r.id.as_log_str(), "-7");
    // The number 5 and the text "5" are different ids, so a reply must echo the kind it was sent.
    EXPECT_NE(Id(std::int64_t{5}), Id("5"));
    EXPECT_EQ(Id("abc").as_log_str(), "abc");
    auto absent_params = parse_line("{\"method\":\"n\"}");
    // Absent parameters are read as JSON null, not as an empty object.
    EXPECT_TRUE(std::get<Notification>(absent_params->body).params.is_null());
}

TEST(CodexJsonRpc, WritesCompactLinesInMemberOrder) {
    auto request = Message{Request{"model/list", Id(std::int64_t{0}), Json::object()}}.to_wire_line();
    EXPECT_EQ(*request, "{\"id\":0,\"method\":\"model/list\",\"params\":{}}\n");
    // Null parameters are still written out, unlike the absent `data` of the error below, which is
    // omitted.
    Message const notification{Notification{"initialized", Json()}};
    EXPECT_EQ(*notification.to_wire_line(), "{\"method\":\"initialized\",\"params\":null}\n");
    Message const error{ErrorResponse{RpcError{-32601, "method not found: x", std::nullopt}, Id("r1")}};
    EXPECT_EQ(*error.to_wire_line(),
              "{\"id\":\"r1\",\"error\":{\"code\":-32601,\"message\":\"method not found: x\"}}\n");
    // The line break inside the text is escaped by JSON, so the only raw newline is the terminator
    // and a reader can split on it.
    auto multi = Message{Response{Id(std::int64_t{3}), Json{{"text", "a\nb"}}}}.to_wire_line();
    EXPECT_EQ(std::count(multi->begin(), multi->end(), '\n'), 1);
}

}  // namespace
}  // namespace ravel::agents::codex::jsonrpc
