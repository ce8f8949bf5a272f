#include "agents/acp/wire.h"

#include <gtest/gtest.h>

namespace ravel::agents::acp {
namespace {

struct ParseFailure {
    char const* line;
    char const* error;
};

TEST(AcpWire, RefusesMalformedLinesWithTheirTexts) {
    ParseFailure const cases[] = {
        {"   ", "missing required field: payload"},
        {"[1,2]", "message is not a JSON object"},
        {R"({"id":1,"result":{},"error":{"code":1,"message":"x"}})", "response has both `result` and `error`"},
        {R"({"method":"m","id":null,"params":{}})", "id field is null (use a notification instead)"},
        {R"({"id":1.5,"result":1})", "missing required field: integer id"},
        {R"({"id":18446744073709551615,"result":1})", "missing required field: integer id"},
        {R"({"id":true,"result":1})", "missing required field: id (number or string)"},
        {R"({"id":4})", "missing required field: method|result|error"},
        {R"({"method":5})", "missing required field: method"},
        {R"({"result":5})", "missing required field: id"},
        {R"({"id":1,"error":{"message":"x"}})", "invalid JSON: missing field `code`"},
        {R"({"id":1,"error":{"code":1}})", "invalid JSON: missing field `message`"},
        {R"({"id":1,"error":{"code":1,"message":"x","code":2}})", "invalid JSON: duplicate field `code`"},
        {R"({"id":1,"error":{"code":1,"message":"a","message":"b"}})", "invalid JSON: duplicate field `message`"},
        {R"({"id":1,"error":{"code":"1","message":"x"}})", "invalid JSON: invalid type: string \"1\", expected i32"},
        {R"({"id":1,"error":{"code":4294967296,"message":"x"}})",
         "invalid JSON: invalid value: integer `4294967296`, expected i32"},
    };
    for (auto const& c : cases) {
        auto parsed = parse_line(c.line);
        ASSERT_FALSE(parsed) << c.line;
        EXPECT_EQ(parsed.error().message(), c.error) << c.line;
    }
    auto garbage = parse_line("{not json");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message().rfind("invalid JSON: ", 0), 0u);
}

TEST(AcpWire, ReadsEachKindOfMessage) {
    // The "jsonrpc" member is ignored whatever it holds, or when absent.
    for (char const* line : {R"({"jsonrpc":"2.0","id":3,"result":null})", R"({"id":3,"result":null})",
                             R"({"jsonrpc":"1.0","id":3,"result":null})"}) {
        auto parsed = parse_line(line);
        ASSERT_TRUE(parsed) << line;
        auto const* response = std::get_if<WireResponse>(&parsed->body);
        ASSERT_TRUE(response) << line;
        EXPECT_EQ(response->id, RpcId(3));
        EXPECT_TRUE(response->result.is_null());
    }

    auto request = parse_line(R"({"id":"abc","method":"fs/read_text_file","params":{"path":"/x"},"result":1})");
    ASSERT_TRUE(request);
    auto const* r = std::get_if<WireRequest>(&request->body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, RpcId("abc"));
    EXPECT_EQ(r->params["path"], "/x");

    auto notification = parse_line(R"({"method":"session/update","result":1})");
    ASSERT_TRUE(notification);
    auto const* n = std::get_if<WireNotification>(&notification->body);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->params.is_null());

    auto negative = parse_line(R"({"id":-4,"result":{}})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(std::get<WireResponse>(negative->body).id, RpcId(-4));

    // The error object in both its forms; a null data means none.
    auto object_form = parse_line(R"({"id":2,"error":{"code":-32602,"message":"bad","data":null,"extra":1}})");
    ASSERT_TRUE(object_form);
    auto const& e1 = std::get<WireErrorResponse>(object_form->body);
    EXPECT_EQ(e1.error, (RpcError{-32602, "bad", std::nullopt}));
    auto array_form = parse_line(R"({"id":2,"error":[-32000,"boom",{"k":1}]})");
    ASSERT_TRUE(array_form);
    auto const& e2 = std::get<WireErrorResponse>(array_form->body);
    EXPECT_EQ(e2.error, (RpcError{-32000, "boom", Json{{"k", 1}}}));
}

TEST(AcpWire, WritesJsonrpcFirstInEachKind) {
    struct Case {
        WireMessage message;
        char const* line;
    };
    Case const cases[] = {
        {{WireRequest{"initialize", RpcId(std::int64_t{0}), Json{{"protocolVersion", 1}}}},
         R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})"},
        {{WireNotification{"session/cancel", Json()}}, R"({"jsonrpc":"2.0","method":"session/cancel","params":null})"},
        {{WireResponse{RpcId("a"), Json()}}, R"({"jsonrpc":"2.0","id":"a","result":null})"},
        {{WireErrorResponse{RpcError{-32601, "nope", std::nullopt}, RpcId(7)}},
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"nope"}})"},
    };
    for (auto const& c : cases) {
        auto line = c.message.to_wire_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, std::string(c.line) + "\n");
    }
}

}  // namespace
}  // namespace ravel::agents::acp
