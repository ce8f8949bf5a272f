/*
 * Pins the exact text of the encoded user messages and control requests, along with the form of
 * request ids and the permission mode names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code/stdin_message.h"

namespace ravel::agents::claude_code {
namespace {

TEST(StdinMessage, EachMessageIsOneCompactLine) {
    struct Case {
        std::string line;
        char const* expected;
    };
    Case const cases[] = {
        {encode_user_message_line("a \"b\"\n\tc\\ d\x01 ümlaut \u4e2d"),
         "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"a \\\"b\\\"\\n\\tc\\\\ d\\u0001 ümlaut \u4e2d\"}}\n"},
        {encode_user_message_line(""), R"({"type":"user","message":{"role":"user","content":""}})" "\n"},
        {encode_control_request_line("req_1", control::Interrupt{}),
         R"({"type":"control_request","request_id":"req_1","request":{"subtype":"interrupt"}})" "\n"},
        {encode_control_request_line("req_2", control::Initialize{}),
         R"({"type":"control_request","request_id":"req_2","request":{"subtype":"initialize"}})" "\n"},
        {encode_control_request_line("req_3", control::SetModel{"sonnet"}),
         R"({"type":"control_request","request_id":"req_3","request":{"subtype":"set_model","model":"sonnet"}})" "\n"},
        {encode_control_request_line("req_4", control::SetPermissionMode{std::string(permission_mode_name(SessionMode::Plan))}),
         R"({"type":"control_request","request_id":"req_4","request":{"subtype":"set_permission_mode","mode":"plan"}})" "\n"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(StdinMessage, RequestIdsAreFreshAndWellFormed) {
    std::string a = new_control_request_id();
    std::string b = new_control_request_id();
    EXPECT_NE(a, b);
    for (std::string const& id : {a, b}) {
        // The prefix "req_" takes 4 characters and 32 hex digits without hyphens follow, which
        // makes 36.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(id.starts_with("req_"));
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
        // In a UUID the version digit follows the first 8 + 4 = 12 hex digits, so here it sits at
        // index 16.
        EXPECT_EQ(id[4 + 12], '4') << "version-4 UUID digits";
    }
    std::vector<std::string_view> names;
    for (auto mode : {SessionMode::Normal, SessionMode::AutoAccept, SessionMode::Plan, SessionMode::Auto,
                      SessionMode::DontAsk, SessionMode::BypassPermissions}) {
        // Names are collected in the order of the modes listed above, which the expected list must
        // match.
        names.push_back(permission_mode_name(mode));
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"default", "acceptEdits", "plan", "auto", "dontAsk",
                                                    "bypassPermissions"}));
}

}  // namespace
}  // namespace ravel::agents::claude_code
