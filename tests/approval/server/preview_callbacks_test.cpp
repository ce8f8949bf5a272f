// The preview window's callbacks over loopback HTTP.
#include "approval/server/preview_callbacks.h"

#include <gtest/gtest.h>

#include "approval_test_support.h"
#include "preview/preview_state.h"

namespace ravel::approval {
namespace {

using test_support::ServerRun;

// The host has to match as a whole: "localhost.evil.com" fails although it begins with
// "localhost", and so does the IPv6 loopback "[::1]". The scheme must be http or https; letter
// case does not matter in scheme or host.
TEST(PreviewCallbacks, EchoesOnlyLocalOrigins) {
    struct Case {
        std::optional<std::string> origin;
        bool local;
    } const cases[] = {
        {"http://localhost:3000", true},   {"https://127.0.0.1", true},     {"HTTP://LOCALHOST", true},
        {"http://localhost.evil.com", false}, {"http://[::1]:3000", false}, {"file:///tmp/x", false},
        {"null", false},                    {std::nullopt, false},           {"http://localhost\x7f", false},
        {"ws://localhost", false},
    };
    for (auto const& c : cases) {
        auto headers = cors_header(c.origin);
        if (c.local) {
            ASSERT_EQ(headers.size(), 1u) << *c.origin;
            EXPECT_EQ(headers[0], std::make_pair(std::string("access-control-allow-origin"), *c.origin));
        } else {
            EXPECT_TRUE(headers.empty()) << c.origin.value_or("(none)");
        }
    }
}

TEST(PreviewCallbacks, AnswersPreflightsWithoutTheToken) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    auto c = run.client();
    // Both origins get a 204 with the same method and header lists. The allow-origin header alone
    // differs, and its absence is what makes a browser block the page from example.com.
    for (auto const& [origin, echoed] : {std::pair{"http://localhost:5173", true}, std::pair{"http://example.com", false}}) {
        auto r = c.Options("/open", httplib::Headers{{"Origin", origin}});
        // The result is empty when the transport fails, so it is asserted before it is
        // dereferenced.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
        EXPECT_EQ(r->has_header("access-control-allow-origin"), echoed);
        EXPECT_EQ(r->get_header_value("access-control-allow-methods"), "POST, OPTIONS");
        EXPECT_EQ(r->get_header_value("access-control-allow-headers"), "content-type, x-ravelthorn-approval-token");
    }
}

TEST(PreviewCallbacks, OpensOnlyHttpLinksInTheBrowser) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    // Refusals split by kind: 400 for text that is not JSON and for a URL that is relative or has
    // another scheme; 422 for JSON that parses but does not fit, such as a number as the url, a
    // missing url or the same key twice.
    struct Case {
        std::string body;
        int status;
    } const cases[] = {
        {R"({"action":"open","url":"HTTP://Example.com/a b"})", 200},
        {R"({"url":"https://localhost:8080/x?y=1"})", 200},
        {R"({"url":"file:///etc/passwd"})", 400},
        {R"({"url":"data:text/html,hi"})", 400},
        {R"J({"url":"javascript:alert(1)"})J", 400},
        {R"({"url":"/relative"})", 400},
        {R"({"url":5})", 422},
        {R"({"action":"open"})", 422},
        {R"({"url":"http://a/","url":"http://b/"})", 422},
        {R"({"url":)", 400},
    };
    for (auto const& c : cases) EXPECT_EQ(run.post("/open", c.body).status, c.status) << c.body;
    EXPECT_EQ(run.post("/open", R"({"url":"http://a/"})", std::nullopt, "text/plain").status, 415);
    EXPECT_EQ(run.shell.opened(), (std::vector<std::string>{"http://example.com/a%20b", "https://localhost:8080/x?y=1"}));
}

TEST(PreviewCallbacks, ClosesThePreviewAndResetsItsState) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    auto preview = std::make_shared<PreviewState>();
    run.shell.states().manage(preview);
    // The token is taken before the close because it stays tied to its own stop state, and so
    // still reports the stop after the source in the preview state has been replaced.
    std::stop_token old_token = preview->poll_cancel.lock()->get_token();
    *preview->preview_project.lock() = "http://localhost:3000";
    auto window = run.shell.add_window("preview");
    window->show();

    EXPECT_EQ(run.post("/close", "").status, 200);
    EXPECT_TRUE(old_token.stop_requested());
    // A stop request cannot be withdrawn, so an unstopped source here means that the close
    // installed a new one.
    EXPECT_FALSE(preview->poll_cancel.lock()->stop_requested());
    EXPECT_FALSE(preview->preview_project.lock()->has_value());
    EXPECT_EQ(window->is_visible(), false);
    // Again, with nothing left to close.
    run.shell.remove_window("preview");
    EXPECT_EQ(run.post("/close", "").status, 200);
}

TEST(PreviewCallbacks, SendsTheConsoleToTheChat) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    EXPECT_EQ(run.post("/console-to-chat", R"({"action":"console_to_chat","logs":"line 1\nline 2"})").status, 200);
    EXPECT_EQ(run.post("/console-to-chat", R"({"logs":""})").status, 200);
    // A body without "logs" is refused and emits nothing, so three posts leave two events; an
    // empty "logs" still counts as present.
    EXPECT_EQ(run.post("/console-to-chat", R"({"log":"x"})").status, 422);
    auto events = run.shell.events("preview-console-to-chat");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, "line 1\nline 2");
    EXPECT_EQ(events[1].payload, "");
}

TEST(PreviewCallbacks, FailsAScreenshotWithoutAPreviewWindow) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    auto c = run.client();
    // The request is built by hand to carry an Origin header. The failure has to echo it too, or
    // the page could not read the 500.
    auto r = c.Post("/screenshot", httplib::Headers{{std::string(kApprovalTokenHeader), run.token()},
                                                    {"Origin", "http://localhost:3000"}},
                    "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->get_header_value("access-control-allow-origin"), "http://localhost:3000");
    EXPECT_TRUE(run.shell.events("preview-screenshot-taken").empty());
    // A window that cannot take snapshots fails the same way, without a file.
    run.shell.add_window("preview");
    EXPECT_EQ(run.post("/screenshot", "{}").status, 500);
}

TEST(PreviewCallbacks, ThePreviewWindowsTokenOpensOnlyThePreviewRoutes) {
    ServerRun run;
    ASSERT_TRUE(run.server);
    auto preview = std::make_shared<PreviewState>();
    run.shell.states().manage(preview);
    std::string const body = R"({"logs":"x"})";
    EXPECT_EQ(run.post("/console-to-chat", body, "page-token").status, 403);  // no window holds a token yet
    *preview->preview_token.lock() = "page-token";
    EXPECT_EQ(run.post("/console-to-chat", body, "page-token").status, 200);
    EXPECT_EQ(run.post("/console-to-chat", body, "page-tokex").status, 403);
    EXPECT_EQ(run.post("/console-to-chat", body, "").status, 403);
    EXPECT_EQ(run.post("/console-to-chat", body).status, 200);  // the approval token still works
    // The tool-approval route never takes the page's token.
    auto hook = run.post("/tool-approval", R"({"tool_name":"Bash","tool_input":{}})", "page-token");
    // The refusal is recognised by the reason in the reply's body; no status is checked for this
    // route.
    EXPECT_NE(hook.body.find("access token is missing or wrong"), std::string::npos) << hook.body;
}

TEST(PreviewCallbacks, AnswersFiveHundredBeforeTheHandleIsStored) {
    ServerRun run(/*with_app_handle=*/false);
    ASSERT_TRUE(run.server);
    // The same empty body gets 200 once a handle is there, so the 500 comes from the missing
    // handle and not from the input.
    EXPECT_EQ(run.post("/close", "").status, 500);
    EXPECT_EQ(run.post("/console-to-chat", R"({"logs":"x"})").status, 500);
    EXPECT_EQ(run.post("/screenshot", "").status, 500);
}

}  // namespace
}  // namespace ravel::approval
