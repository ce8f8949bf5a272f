/*
 * Tests the short session goal and the conversation recap, both written by a provider. The first
 * tests cover the pure steps: numbering the prompts, cleaning the reply into a title and checking
 * its words against the prompts. The fixture tests then run the whole path against a fake
 * OpenRouter endpoint, with replies queued in advance, and check the request body, the error text
 * and the rows in api_logs.
 */
#include <gtest/gtest.h>

#include "changelog/goal.h"
#include "changelog/recap.h"
#include "json/json.h"
#include "settings/settings_store.h"
#include "storage/store_fixture.h"
#include "support/fake_provider_api.h"

namespace ravel::changelog {
namespace {

using test::FakeProviderApi;

TEST(SessionGoal, CleaningAndGrounding) {
    struct Clean {
        char const* reply;
        char const* title;
    };
    // Only the first line counts, so a reply that starts with a line break gives an empty title.
    // Quotes are removed when they enclose the whole title, not inside it. Closing punctuation
    // goes and runs of whitespace become one space.
    Clean const cleans[] = {
        {"Login page and dark mode.\nA remark", "Login page and dark mode"},
        {"\"Fix the parser\"", "Fix the parser"},
        {"`Fix it`", "Fix it"},
        {"Ship it?!", "Ship it"},
        {"Say \"hi\" there", "Say \"hi\" there"},
        {"\nLater line", ""},
        {"  Many   spaced\twords  \r\n", "Many spaced words"},
    };
    for (auto const& c : cleans) EXPECT_EQ(clean_session_goal(c.reply), c.title) << c.reply;
    // A title is cut at 60 characters and the ellipsis is added after them, making 61.
    EXPECT_EQ(clean_session_goal(std::string(70, 'x')), std::string(60, 'x') + "…");

    std::vector<std::string> const prompts = {"Fix the login page", "also add dark mode to settings"};
    struct Grounded {
        char const* title;
        bool grounded;
    };
    // One word missing from the prompts is enough to refuse a title, as with "React" or the plural
    // "modes". A title of nothing but filler words or punctuation has nothing to ground it and is
    // refused too.
    Grounded const titles[] = {
        {"Login page and dark mode", true},
        {"Login page with React", false},
        {"and the of", false},
        {"...", false},
        {"Settings", true},
        {"Dark modes", false},
        {"Page ui", false},
    };
    for (auto const& c : titles) EXPECT_EQ(is_session_goal_grounded(c.title, prompts), c.grounded) << c.title;
    // Longer words may match across spaces and inside other words: "database" is found in "data
    // base" and "port" in "reports".
    EXPECT_TRUE(is_session_goal_grounded("Database port", {"the data base reports"}));
    // A word as short as "api" has to match a whole word, so "apis" does not support it.
    EXPECT_FALSE(is_session_goal_grounded("api", {"apis"}));
    // The Romanian filler words are ignored, which leaves "Sincronizare" as the word to check.
    EXPECT_TRUE(is_session_goal_grounded("Sincronizare și pentru din si", {"sincronizare fisiere"}));
}

TEST(SessionGoal, InputNumbersPromptsAndCountsTheOmittedOnes) {
    // A blank prompt is skipped but keeps its number, so the last one is still 3.
    EXPECT_EQ(build_session_goal_input({"first", " ", " third "}), "1. first\n3. third\n");
    std::vector<std::string> twenty(20, " ");
    twenty[15] = "late prompt";
    // The first 12 of the 20 prompts are considered and all of them are blank. The prompt at index
    // 15 lies beyond that limit and is merely counted among the 8 omitted.
    EXPECT_EQ(build_session_goal_input(twenty), "(+8 later prompts omitted)\n");
}

struct GoalRecapTest : test::StoreFixture {
    FakeProviderApi fake;
    AppSettings settings;

    void SetUp() override {
        test::StoreFixture::SetUp();
        add_session("s");
        // changelog_enabled keeps its default, which is off, so goals and recaps work without the
        // changelog switch.
        settings.changelog_provider = "openrouter";
        settings.changelog_model = "";
        settings.api_keys["openrouter"] = "or-key";
        settings.other_keys["providerEndpoints"] = fake.endpoint_overrides();
    }
    SettingsReader reader() {
        return [this] { return SettingsResult<AppSettings>(settings); };
    }
    void reply(std::string const& text) {
        fake.queue(FakeProviderApi::openrouter_path(), test::json_reply(test::chat_completion_reply(text)));
    }
};

TEST_F(GoalRecapTest, GoalIsReturnedOnlyWhenGrounded) {
    std::vector<std::string> const prompts = {"Fix the login page", "also add dark mode to settings"};
    reply("Login page and dark mode.\nbecause");
    auto goal = generate_session_goal(*db, "s", prompts, reader());
    ASSERT_TRUE(goal) << goal.error();
    EXPECT_EQ(*goal, "Login page and dark mode");
    auto body = parse_json(fake.requests().back().body);
    // An empty model name is sent as it is, with no default put in its place.
    EXPECT_EQ(body->at("model"), "");
    EXPECT_EQ(body->at("messages")[0]["content"], goal_system_text());
    EXPECT_EQ(body->at("messages")[1]["content"], "1. Fix the login page\n2. also add dark mode to settings\n");

    // The provider call succeeds, but "Next.js" is not in the prompts, so the title is refused
    // afterwards.
    reply("Login page in Next.js");
    EXPECT_EQ(generate_session_goal(*db, "s", prompts, reader()).error(), "UNGROUNDED_GOAL");
    EXPECT_EQ(generate_session_goal(*db, "s", {}, reader()).error(), "NO_PROMPTS");
    // A key made of blanks counts as no key.
    settings.api_keys["openrouter"] = " ";
    EXPECT_EQ(generate_session_goal(*db, "s", prompts, reader()).error(), "NO_API_KEY");
    // Every provider call is logged, refused titles included; none without a call.
    EXPECT_EQ(query("SELECT outcome FROM api_logs"), (std::vector<std::string>{"'ok'", "'ok'"}));
}

TEST_F(GoalRecapTest, RecapIsTrimmedAndAnEmptyOneIsAnError) {
    reply("\n\n  The recap.  \n");
    auto recap = summarize_conversation_for_recap(*db, "s", "", reader());
    ASSERT_TRUE(recap) << recap.error();
    EXPECT_EQ(*recap, "The recap.");
    auto body = parse_json(fake.requests().back().body);
    // An empty transcript is not refused; the request carries the heading alone.
    EXPECT_EQ(body->at("messages")[1]["content"], "Conversation transcript:\n\n");
    EXPECT_EQ(body->at("messages")[0]["content"], summarizer::recap_system_text());

    reply(" \n ");
    EXPECT_EQ(summarize_conversation_for_recap(*db, "s", "t", reader()).error(), "recap summary was empty");
    // Unlike an empty digest, an empty recap is logged as an error, with the input tokens recorded
    // as 0.
    EXPECT_EQ(query("SELECT outcome, input_tokens, error_message FROM api_logs WHERE outcome = 'error'"),
              std::vector<std::string>{"'error'|0|'recap summary was empty'"});

    // Provider names are case-sensitive: the key stored under "openrouter" is not found for this
    // spelling. Once a key exists under it, the provider check refuses the name.
    settings.changelog_provider = "OpenRouter";
    EXPECT_EQ(summarize_conversation_for_recap(*db, "s", "t", reader()).error(), "NO_API_KEY");
    settings.api_keys["OpenRouter"] = "k";
    EXPECT_EQ(summarize_conversation_for_recap(*db, "s", "t", reader()).error(), "Unknown provider: OpenRouter");
    // The good recap, the empty one and the unknown provider are logged; the missing key is not.
    EXPECT_EQ(query("SELECT COUNT(*) FROM api_logs"), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace ravel::changelog
