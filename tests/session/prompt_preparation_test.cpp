/*
 * Follows a user prompt from send_message to the text the fake agent receives, and checks what the
 * project context double has booked. Preparation puts the context packet, and at first the
 * bootstrap line, in front of the prompt; the delivery is booked only after the send succeeds,
 * whereas activity is signalled for failed sends too. Slash commands and prompts sent with the
 * skip flag bypass the additions. Recall is tested directly on prepare_session_prompt with an
 * enricher that keeps its requests.
 */
#include "session/prompt_preparation.h"

#include <gtest/gtest.h>

#include "recall/prompt_enricher.h"
#include "session/send_message.h"
#include "session/turn_fixture.h"
#include "settings/app_settings.h"

namespace ravel::session {
namespace {

using agents::AgentError;
using agents::AgentResult;
using test_support::PacketProjectContext;
using test_support::TurnFixture;

struct PromptPreparation : TurnFixture {
    std::shared_ptr<PacketProjectContext> context = std::make_shared<PacketProjectContext>();

    void SetUp() override {
        TurnFixture::SetUp();
        state->project_context_manager = context;
        // The live record is a precondition for the additions: the id "no-record" further down
        // gets its text back unchanged.
        record("s1", SessionStatus::Connected);
    }
};

TEST_F(PromptPreparation, TheFirstPacketGoesOutBehindTheBootstrapLineUntilItIsDelivered) {
    auto& agent = live("s1");
    agent.on_user_message = [](std::string const&) -> AgentResult<void> {
        return std::unexpected(AgentError::send_failed("Failed to send message: channel closed"));
    };
    // A failed send books nothing: the next prompt carries the line again.
    EXPECT_FALSE(send_message(*state, teams, "s1", "build it", std::nullopt, false));
    EXPECT_TRUE(context->delivered_chars.empty());
    EXPECT_FALSE(context->bootstrapped.contains("s1"));

    // Without the handler the fake accepts messages again, so the second attempt can succeed.
    agent.on_user_message = nullptr;
    ASSERT_TRUE(send_message(*state, teams, "s1", "build it", std::nullopt, false));
    ASSERT_TRUE(send_message(*state, teams, "s1", "and test it", std::nullopt, false));
    auto calls = agent.calls();
    ASSERT_EQ(calls.size(), 3u);
    // The expected prefix is the bootstrap line, a blank line and the packet. It appears in the
    // failed send and its retry, but not in the third prompt, because the retry was delivered.
    std::string const bootstrap = std::string(kProjectContextBootstrapLine) + "\n\n- the build uses ninja";
    EXPECT_EQ(calls[0].arg, bootstrap + "\n\nbuild it");
    EXPECT_EQ(calls[1].arg, bootstrap + "\n\nbuild it");
    EXPECT_EQ(calls[2].arg, "- the build uses ninja\n\nand test it");
    EXPECT_TRUE(context->bootstrapped.contains("s1"));
    EXPECT_EQ(context->cited, (std::vector<std::string>{"cit-1", "cit-1"}));
    // "- the build uses ninja" has 22 characters and the blank line before it 2. The user's prompt
    // and the blank line ahead of it are not counted, and the failed send adds no entry.
    EXPECT_EQ(context->delivered_chars,
              (std::vector<std::uint64_t>{kProjectContextBootstrapLine.size() + 2 + 22, 22}));
    // Every dispatched prompt, the failed one included, was workspace and turn activity.
    EXPECT_EQ(context->signals, (std::vector<std::string>(3, "prompt_dispatch")));
    EXPECT_EQ(context->turn_activity, (std::vector<std::string>(3, "s1")));
}

TEST_F(PromptPreparation, SkippedOrSlashPromptsGoOutVerbatim) {
    auto& agent = live("s1");
    ASSERT_TRUE(send_message(*state, teams, "s1", "/compact", std::nullopt, false));
    // The last argument asks for the prompt to go out without additions; in the line above, the
    // leading slash has the same effect.
    ASSERT_TRUE(send_message(*state, teams, "s1", "the answer", std::nullopt, true));
    auto calls = agent.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg, "/compact");
    EXPECT_EQ(calls[1].arg, "the answer");
    EXPECT_TRUE(context->delivered_chars.empty());
    EXPECT_FALSE(context->bootstrapped.contains("s1"));
    // A session without a live record gets its prompt unchanged.
    EXPECT_EQ(prepare_session_prompt(*state, "no-record", "hi", AppSettings{}).text, "hi");
}

// An enricher that puts a fixed brief in front and keeps what it was asked.
struct BriefEnricher final : recall::PromptEnricher {
    std::vector<recall::EnrichmentRequest> requests;
    std::string enrich(recall::EnrichmentRequest const& request) override {
        requests.push_back(request);
        // The original prompt stays at the end, which the ends_with check relies on.
        return "<!-- RECALL BRIEF -->\n\n" + request.prompt;
    }
};

TEST_F(PromptPreparation, RecallGetsTheSessionAndAddsItsBrief) {
    BriefEnricher enricher;
    AppSettings settings;
    settings.recall.enabled = true;
    settings.api_keys["gemini"] = "gm-key";
    auto prepared = prepare_session_prompt(*state, "s1", "fix it", settings, &enricher);
    ASSERT_EQ(enricher.requests.size(), 1u);
    EXPECT_EQ(enricher.requests[0].session_id, "s1");
    EXPECT_EQ(enricher.requests[0].api_key, "gm-key");  // "google" is kept under "gemini"
    EXPECT_NE(prepared.text.find("<!-- RECALL BRIEF -->"), std::string::npos);
    EXPECT_TRUE(prepared.text.ends_with("fix it"));

    // The mode overrides enabled, which is still true: the request count stays at 1, so the
    // enricher was not called again.
    settings.recall.mode = RecallMode::Off;
    prepare_session_prompt(*state, "s1", "fix it", settings, &enricher);
    EXPECT_EQ(enricher.requests.size(), 1u);
}

}  // namespace
}  // namespace ravel::session
