// Session plan recovery against a loopback fake of the providers' APIs.
#include <gtest/gtest.h>

#include "json/json.h"
#include "providers/service_endpoints.h"
#include "spec_writer/session_plan_recovery.h"
#include "support/fake_provider_api.h"

namespace ravel::spec_writer {
namespace {

struct RecoveryTest : ::testing::Test {
    test::FakeProviderApi fake;
    // Depends on fake being constructed first: members are initialised in declaration order, and
    // this lambda reads fake.base(). The four names share one base address, so the request path is
    // what tells the providers apart.
    providers::ServiceEndpoints endpoints = [this] {
        providers::ServiceEndpoints e;
        for (auto name : {"anthropic", "openai", "gemini", "openrouter"}) e.set(name, fake.base());
        return e;
    }();
    // The title is indented and sits below an intro line, so finding `# Plan` takes more than
    // reading the first line of the spec.
    RecoverSessionPlanRequest request(std::string provider) const {
        return {"Intro\n  # Plan\n\n## Session Plan\nbroken\n", "no prompt", std::move(provider), "key-1", "m-1",
                "plan.md", std::nullopt};
    }
};

TEST(SessionPlanRecoveryText, SystemTextAndFences) {
    // Counts bytes, not characters, so an edit to the system text that changes its length must
    // change this number too.
    EXPECT_EQ(recovery_system_text().size(), 3058u);
    EXPECT_NE(recovery_system_text().find(
                  "Derive each prompt from the spec's existing Scope / Read sections / Files \u2014 do NOT invent work.\n"),
              std::string_view::npos);
    struct Case {
        char const* reply;
        char const* unwrapped;
    };
    // A reply opened with backticks may close with tildes. A lone fence line has nothing to
    // enclose, so it is trimmed but kept, and text without a fence passes through unchanged.
    Case const cases[] = {
        {"```markdown\n# Plan\nbody\n```\n", "# Plan\nbody"},
        {"```\n# Plan\n~~~", "# Plan"},
        {"  ```  ", "```"},
        {"# Plan", "# Plan"},
    };
    for (auto const& c : cases) EXPECT_EQ(strip_fence_wrapper(c.reply), c.unwrapped) << c.reply;
}

TEST_F(RecoveryTest, EachProviderIsAskedAndAnswered) {
    // Only this reply is fenced, so the starts_with check in the loop fails for anthropic unless
    // the fence is removed first.
    fake.answer("/v1/messages", test::json_reply(test::anthropic_reply("```md\n# Plan\nfixed\n```")));
    fake.answer("/v1/chat/completions", test::json_reply(test::chat_completion_reply("# Plan\nfixed")));
    fake.answer("/api/v1/chat/completions", test::json_reply(test::chat_completion_reply("# Plan\nrouted")));
    fake.answer("/v1beta/models/m-1:generateContent", test::json_reply(test::gemini_reply("# Plan\ngem")));
    for (auto provider : {"anthropic", "openai", "openrouter", "gemini"}) {
        auto recovered = recover_session_plan_impl(request(provider), std::nullopt, endpoints);
        ASSERT_TRUE(recovered) << provider << ": " << recovered.error();
        EXPECT_TRUE(recovered->recovered_markdown.starts_with("# Plan\n")) << provider;
        EXPECT_EQ(recovered->model, "m-1");
    }
    auto const sent = Json::parse(fake.requests_for("/v1/messages").at(0).body);
    EXPECT_EQ(sent["max_tokens"], 32000);
    EXPECT_EQ(sent["system"], std::string(recovery_system_text()));
    // The spec is quoted unaltered: its own final newline plus one added before the end marker
    // gives the empty line there, while no empty line follows the start marker.
    EXPECT_EQ(sent["messages"][0]["content"],
              "The Session Plan in the spec below failed to parse. The parser said:\n\nno prompt\n\n"
              "Spec filename (use this verbatim in any synthesized `Read docs/specs/<filename>` instructions): "
              "`plan.md`\n\nReturn the FULL spec markdown with the Session Plan section repaired per the system "
              "prompt rules.\n\n\u2500\u2500\u2500 SPEC START \u2500\u2500\u2500\nIntro\n  # Plan\n\n## Session "
              "Plan\nbroken\n\n\u2500\u2500\u2500 SPEC END \u2500\u2500\u2500");
    EXPECT_EQ(fake.requests_for("/v1/messages").at(0).header("x-api-key"), "key-1");
    EXPECT_EQ(fake.requests_for("/api/v1/chat/completions").at(0).header("X-Title"), "Ravelthorn");
    auto const gemini = Json::parse(fake.requests_for("/v1beta/models/m-1:generateContent").at(0).body);
    EXPECT_EQ(gemini["generationConfig"]["temperature"], 0.1);

    auto with_block = recover_session_plan_impl(request("openai"), std::string("## Landmines"), endpoints);
    ASSERT_TRUE(with_block);
    // Takes the newest request, because the loop above already sent one to this path. The user
    // text is at index 1 here but at index 0 for Anthropic, whose system text travels in a field
    // of its own.
    auto const last = Json::parse(fake.requests_for("/v1/chat/completions").back().body);
    EXPECT_TRUE(last["messages"][1]["content"].get<std::string>().starts_with("## Landmines\n\nThe Session Plan"));
}

TEST_F(RecoveryTest, RefusalsAndProviderFailures) {
    auto blank = request("anthropic");
    blank.api_key = " ";
    blank.spec_markdown = "";
    EXPECT_TRUE(recover_session_plan_impl(blank, std::nullopt, endpoints).error().starts_with("Guide auto-recovery"));
    // Provider names are matched by exact case: "anthropic" is accepted in the test above.
    EXPECT_EQ(recover_session_plan_impl(request("Anthropic"), std::nullopt, endpoints).error(),
              "Unknown recovery provider: Anthropic");

    // The two-byte é occupies bytes 499 and 500, so a cut at 500 bytes would split it. The
    // expected message therefore stops at the 499 x's instead of ending in half a character.
    std::string long_body = std::string(499, 'x') + "\u00e9" + std::string(1500, 'y');
    fake.queue("/v1/chat/completions", {.status = 500, .body = long_body});
    EXPECT_EQ(recover_session_plan_impl(request("openai"), std::nullopt, endpoints).error(),
              "OpenAI API error 500 Internal Server Error: " + std::string(499, 'x'));
    fake.queue("/v1/chat/completions", {.status = 200, .body = "not json"});
    EXPECT_TRUE(recover_session_plan_impl(request("openai"), std::nullopt, endpoints)
                    .error()
                    .starts_with("OpenAI response parse failed: "));
    // Valid JSON without the expected fields gets its own message, distinct from the parse failure
    // above.
    fake.queue("/v1/chat/completions", test::json_reply(Json::object()));
    EXPECT_EQ(recover_session_plan_impl(request("openai"), std::nullopt, endpoints).error(),
              "No content in OpenAI response");
    // A lone fence survives unwrapping as three backticks, so the reply is not empty and fails on
    // the missing title instead.
    fake.queue("/v1/chat/completions", test::json_reply(test::chat_completion_reply("```")));
    EXPECT_EQ(recover_session_plan_impl(request("openai"), std::nullopt, endpoints).error(),
              "openai returned a response that does not look like the original spec (missing title `# Plan`). "
              "Recovery aborted to avoid silent data loss.");
    // Here both fences go and nothing is left, which is reported as empty before the title is
    // looked for.
    fake.queue("/v1/chat/completions", test::json_reply(test::chat_completion_reply("```\n\n```")));
    EXPECT_EQ(recover_session_plan_impl(request("openai"), std::nullopt, endpoints).error(),
              "openai returned an empty response \u2014 recovery cannot proceed.");
    // A JSON envelope carries the title as a value and is accepted.
    std::string const envelope = "<!-- SESSION-PLAN-JSON -->\n{\"title\":\"Plan\",\"sessions\":[]}";
    fake.queue("/v1/chat/completions", test::json_reply(test::chat_completion_reply("```\n" + envelope + "\n```")));
    EXPECT_EQ(recover_session_plan_impl(request("openai"), std::nullopt, endpoints)->recovered_markdown, envelope);

    // Nothing is expected to listen on port 1, so the connection itself fails and the error
    // carries no HTTP status.
    providers::ServiceEndpoints closed;
    closed.set("openai", "http://127.0.0.1:1");
    EXPECT_TRUE(recover_session_plan_impl(request("openai"), std::nullopt, closed)
                    .error()
                    .starts_with("OpenAI request failed: "));
}

}  // namespace
}  // namespace ravel::spec_writer
