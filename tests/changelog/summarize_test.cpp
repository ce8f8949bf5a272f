/*
 * Follows a changelog capture from its creation to its finished entry, using a test database and a
 * fake provider server. Capturing stores an entry with deterministic wording and hands out a
 * token; summarising claims that token once, asks the provider, and replaces the wording only if
 * the answer is grounded in the captured evidence. The tests look at the returned entry, the
 * request sent and the rows in changelog_captures and api_logs. The settings reader looks at the
 * fixture's settings when it is called, so a test can change them between two calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "changelog/capture.h"
#include "changelog/summarize.h"
#include "json/json.h"
#include "runtime/keyed_mutexes.h"
#include "settings/settings_store.h"
#include "storage/store_fixture.h"
#include "support/fake_provider_api.h"

namespace ravel::changelog {
namespace {

using test::FakeProviderApi;

// The defaults set up here make the provider usable. A test that wants no provider call has to
// switch something off.
struct SummarizeTest : test::StoreFixture {
    FakeProviderApi fake;
    AppSettings settings;
    KeyedMutexes locks;

    void SetUp() override {
        test::StoreFixture::SetUp();
        add_session("s");
        settings.changelog_enabled = true;
        settings.changelog_provider = "openai";
        // This model is not listed for the provider, so requests go out with gpt-5.4-mini, and the
        // price below is therefore set for that model. The blanks around the key must be gone from
        // the authorization header.
        settings.changelog_model = "not-a-listed-model";
        settings.changelog_prompt = "";
        settings.api_keys["openai"] = "  sk-key  ";
        settings.model_pricing["gpt-5.4-mini"] = ModelPricing{2.0, 4.0};
        settings.other_keys["providerEndpoints"] = fake.endpoint_overrides();
    }

    // The lambda holds a pointer to the fixture and copies the settings at each call, so it must
    // not be used after the test has ended.
    SettingsReader reader() {
        return [this] { return SettingsResult<AppSettings>(settings); };
    }

    // The tool list claims an edit of src/parser.rs, but the directory is created empty, so the
    // entry counts 0 verified files. Tests may call this repeatedly, as create_directories accepts
    // an existing directory. An empty token is returned if the capture fails.
    std::string capture(std::string prompt = "tidy the parser") {
        auto plain = dir / "plain";
        std::filesystem::create_directories(plain);
        CaptureRequest request{"s", plain.string(), {"Edit: src/parser.rs"}, std::move(prompt), "done", "normal"};
        auto c = capture_changelog_entry_impl(*db, request, true);
        EXPECT_TRUE(c);
        return c ? c->capture_id : std::string();
    }

    // The reply reports 1000 input and 500 output tokens, the numbers that the api_logs rows are
    // compared with.
    void reply(std::string const& json_text) {
        fake.answer(FakeProviderApi::openai_path(),
                    test::json_reply(test::chat_completion_reply(json_text, 1000, 500)));
    }
};

TEST_F(SummarizeTest, GroundedProviderWordingReplacesTheDeterministicOne) {
    auto token = capture();
    reply(R"({"headline":"Tidy the parser","description":"Investigated the parser.","category":"plan","technical_details":"• Read parser.rs","tools_summary":"x"})");
    auto entry = summarize_captured_changelog_entry_impl(*db, token, "s", reader());
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->headline, "Tidy the parser");
    EXPECT_EQ(entry->description, "Investigated the parser.");
    EXPECT_EQ(entry->technical_details, "• Read parser.rs");
    // The provider's own "x" is discarded: this text is built from the verified counts.
    EXPECT_EQ(entry->tools_summary, "0 verified file(s), +0 / -0 lines");
    auto sent = fake.requests_for(FakeProviderApi::openai_path());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-key");
    EXPECT_EQ(parse_json(sent[0].body)->at("model"), "gpt-5.4-mini");
    // A finished capture stands at version 2; the test for refused tokens below puts a claimed one
    // at version 1.
    EXPECT_EQ(query("SELECT state, version FROM changelog_captures"), std::vector<std::string>{"'complete'|2"});
    // The cost follows from prices per million tokens: 1000 × 2.0 / 1,000,000 + 500 × 4.0 /
    // 1,000,000 = 0.004.
    EXPECT_EQ(query("SELECT provider, model, session_id, correlation_kind, correlation_id, feature, input_tokens, "
                    "output_tokens, cost_usd, cost_usd_known, outcome, billing, success, error_message FROM api_logs"),
              std::vector<std::string>{"'openai'|'gpt-5.4-mini'|'s'|'session'|'s'|'unknown'|1000|500|0.004|1|'ok'|'"
                                       "api_key'|1|NULL"});

    // The token is spent.
    auto again = summarize_captured_changelog_entry_impl(*db, token, "s", reader());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Database error: Invalid or already-consumed changelog capture");
}

TEST_F(SummarizeTest, UngroundedOrFailedAnswersKeepTheDeterministicWording) {
    auto token = capture("look at it");
    // Neither src/lexer.rs nor the number 99 occurs in what was captured. The category falls back
    // together with the headline, so nothing of this answer is mixed into the entry.
    reply(R"({"headline":"Rewrite src/lexer.rs","description":"Adds 99 checks","category":"feature"})");
    auto entry = summarize_captured_changelog_entry_impl(*db, token, "s", reader());
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->headline, "look at it");
    EXPECT_EQ(entry->category, "plan");

    // A provider that never answers is cut off by the request bound; the
    // capture completes deterministically and the failure is logged once.
    test::ScriptedReply stall;
    stall.delivery = test::ScriptedReply::Delivery::StallBeforeHead;
    stall.stall = std::chrono::seconds(5);
    fake.answer(FakeProviderApi::openai_path(), stall);
    auto stalled_token = capture("second question");
    // The bound of 300 ms is far below the 5 s stall, so the request ends by timeout.
    auto stalled = summarize_captured_changelog_entry_impl(*db, stalled_token, "s", reader(), std::chrono::milliseconds(300));
    ASSERT_TRUE(stalled) << stalled.error();
    EXPECT_EQ(stalled->headline, "second question");
    auto errors = query("SELECT outcome, input_tokens, cost_usd, cost_usd_known, success, error_message LIKE 'OpenAI "
                        "request failed: %' FROM api_logs WHERE outcome = 'error'");
    EXPECT_EQ(errors, std::vector<std::string>{"'error'|0|0|1|0|1"});  // the model is priced: it cost 0
    // One row is the failed call, the other the ungrounded answer: a call is logged even when its
    // wording is rejected.
    EXPECT_EQ(query("SELECT COUNT(*) FROM api_logs"), std::vector<std::string>{"2"});
}

TEST_F(SummarizeTest, WithoutProviderTheCaptureStillCompletes) {
    struct Case {
        char const* name;
        std::function<void(AppSettings&)> change;
    };
    Case const cases[] = {
        {"changelog off", [](AppSettings& s) { s.changelog_enabled = false; }},
        {"blank key", [](AppSettings& s) { s.api_keys["openai"] = "   "; }},
        {"no key", [](AppSettings& s) { s.api_keys.clear(); }},
    };
    for (auto const& c : cases) {
        AppSettings changed = settings;
        c.change(changed);
        // The case name serves as the prompt, so the deterministic headline must equal it.
        auto token = capture(c.name);
        auto entry = summarize_captured_changelog_entry_impl(*db, token, "s",
                                                             [&] { return SettingsResult<AppSettings>(changed); });
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->headline, c.name);
    }
    // Settings that cannot be read are treated like a provider that is not set up: the capture
    // completes and the read error is not passed on.
    auto token = capture("unreadable");
    auto entry = summarize_captured_changelog_entry_impl(
        *db, token, "s", [] { return SettingsResult<AppSettings>(std::unexpected(std::string("broken"))); });
    ASSERT_TRUE(entry);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(query("SELECT COUNT(*) FROM api_logs"), std::vector<std::string>{"0"});
    EXPECT_EQ(query("SELECT DISTINCT state FROM changelog_captures"), std::vector<std::string>{"'complete'"});
}

TEST_F(SummarizeTest, MalformedTokensAndForeignSessionsAreRefused) {
    auto token = capture();
    // A token needs two non-empty parts around a single dot. The message lacks the "Database
    // error: " prefix that the claims refused further down carry.
    for (std::string bad : {"nodot", "a.b.c", ".nonce", "capture.", ""}) {
        auto r = summarize_captured_changelog_entry_impl(*db, bad, "s", reader());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid or already-consumed changelog capture") << bad;
    }
    // The second session is added first, so the refusal comes from the token belonging to "s" and
    // not from an unknown session.
    add_session("t");
    auto foreign = summarize_captured_changelog_entry_impl(*db, token, "t", reader());
    EXPECT_EQ(foreign.error(), "Database error: Invalid or already-consumed changelog capture");
    // A capture left "summarizing" (the process ended mid-summary) is never
    // claimed again and keeps its deterministic wording.
    exec("UPDATE changelog_captures SET state = 'summarizing', version = 1");
    auto left = summarize_captured_changelog_entry_impl(*db, token, "s", reader());
    EXPECT_EQ(left.error(), "Database error: Invalid or already-consumed changelog capture");
    EXPECT_EQ(query("SELECT headline FROM changelog_entries"), std::vector<std::string>{"'tidy the parser'"});
}

TEST_F(SummarizeTest, OneStepGenerationCapturesThenSummarises) {
    reply(R"({"headline":"Tidy the parser","description":"Looked.","category":"plan"})");
    CaptureRequest request{"s", dir.path().string(), {}, "tidy the parser", "done", "normal"};
    auto entry = generate_changelog_entry(locks, *db, request, reader());
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->description, "Looked.");
    // With the changelog off, one-step generation is refused and adds no entry. This differs from
    // summarising an existing capture, which still completes it.
    settings.changelog_enabled = false;
    auto off = generate_changelog_entry(locks, *db, request, reader());
    EXPECT_EQ(off.error(), "Changelog is disabled");
    EXPECT_EQ(query("SELECT COUNT(*) FROM changelog_entries"), std::vector<std::string>{"1"});
}

TEST_F(SummarizeTest, OfTwoConcurrentSummariesOfOneTokenExactlyOneClaims) {
    auto token = capture();
    reply(R"({"headline":"Tidy the parser","description":"Looked.","category":"plan"})");
    // Each thread writes to its own element and the vector is not resized, so the results need no
    // lock. They are read only after both joins.
    std::vector<std::expected<ChangelogEntry, std::string>> results(2, std::unexpected(std::string("not run")));
    std::thread a([&] { results[0] = summarize_captured_changelog_entry_impl(*db, token, "s", reader()); });
    std::thread b([&] { results[1] = summarize_captured_changelog_entry_impl(*db, token, "s", reader()); });
    a.join();
    b.join();
    EXPECT_EQ(static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value()), 1);
    for (auto const& r : results) {
        if (!r) {
            EXPECT_EQ(r.error(), "Database error: Invalid or already-consumed changelog capture");
        }
    }
    // A single row shows that the losing thread logged no provider call.
    EXPECT_EQ(query("SELECT COUNT(*) FROM api_logs"), std::vector<std::string>{"1"});
}

TEST(ChangelogCredentials, ModelsAndKeys) {
    // Model names are matched with case, so "Claude-opus-4-8" gives way to the provider's default.
    // An empty model takes the default for gemini but stays empty for openrouter, and with the
    // unlisted provider "Mistral" the name passes unchanged.
    EXPECT_EQ(validate_model_for_provider("anthropic", "claude-opus-4-8"), "claude-opus-4-8");
    EXPECT_EQ(validate_model_for_provider("anthropic", "Claude-opus-4-8"), "claude-sonnet-4-6");
    EXPECT_EQ(validate_model_for_provider("gemini", ""), "gemini-2.5-flash-lite");
    EXPECT_EQ(validate_model_for_provider("openrouter", ""), "");
    EXPECT_EQ(validate_model_for_provider("Mistral", "x"), "x");
    AppSettings s;
    s.changelog_provider = "gemini";
    s.changelog_model = "gemini-3.5-flash";
    s.api_keys["gemini"] = " k ";
    auto c = changelog_provider_credentials(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->api_key, "k");
    EXPECT_EQ(c->model, "gemini-3.5-flash");
}

}  // namespace
}  // namespace ravel::changelog
