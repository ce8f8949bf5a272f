/*
 * Follows the session digest from prompt text to stored row. One test pins the prompt layout
 * without any database; the fixture tests run generate_session_digest against a fake provider and
 * then inspect the requests sent, api_logs and session_digests. Replies have to be queued before
 * the call that consumes them. Settings are read through a callback, so a test can change them
 * between two calls.
 */
#include <gtest/gtest.h>

#include "changelog/digest.h"
#include "json/json.h"
#include "settings/settings_store.h"
#include "storage/store_fixture.h"
#include "support/fake_provider_api.h"

namespace ravel::changelog {
namespace {

using test::FakeProviderApi;

// The seven bullets are one more than the prompt prints, so each step that keeps them shows the
// cut-off note. Zero tests and an empty branch make those parts of the last line disappear.
ChangelogEntry step(std::int32_t turn, std::size_t stats, std::int32_t tests = 0, std::string branch = "") {
    ChangelogEntry e;
    e.turn_index = turn;
    e.category = "feature";
    e.headline = "Step headline";
    e.description = "Did things.";
    e.technical_details = "• a\n• b\n• c\n• d\n• e\n• f\n• g";
    e.tools_summary = " 2 edits ";
    for (std::size_t i = 0; i < stats; ++i) e.file_stats.push_back({"f" + std::to_string(i), "M", 1, 2});
    e.lines_added = 5;
    e.lines_removed = 1;
    e.tests_added = tests;
    e.branch = std::move(branch);
    return e;
}

TEST(DigestInput, LaysOutEachStep) {
    // Nine file stats go one past the eight that are listed. The second step has its optional
    // parts blanked, to show which lines vanish and that "files: none" remains.
    std::vector<ChangelogEntry> batch = {step(0, 9, 2, "main"), step(1, 0)};
    batch[1].technical_details = "";
    batch[1].tools_summary = " ";
    // The goal is trimmed, and a previous summary of blanks counts as none.
    auto input = build_session_digest_input(std::string(" Ship it "), std::string("  "), batch, 7);
    // Steps are numbered from turn_index + 1. Seven bullets print as six plus "(+1 more bullets)",
    // and nine files as eight plus "1 more files (9 total)". The closing note carries the 7 passed
    // as the number of steps left.
    EXPECT_EQ(input,
              "Session goal: Ship it\n"
              "\nPrevious summary: (none — this is the first update)\n"
              "\nNew steps since the previous summary (oldest first):\n"
              "Step 1 [feature] Step headline\n  Did things.\n"
              "    • a\n    • b\n    • c\n    • d\n    • e\n    • f\n    (+1 more bullets)\n"
              "  tools: 2 edits\n"
              "  files:\n    M f0 (+1 −2)\n    M f1 (+1 −2)\n    M f2 (+1 −2)\n    M f3 (+1 −2)\n    M f4 (+1 −2)\n"
              "    M f5 (+1 −2)\n    M f6 (+1 −2)\n    M f7 (+1 −2)\n    … and 1 more files (9 total)\n"
              "  +5 −1, tests added: 2, branch: main\n"
              "Step 2 [feature] Step headline\n  Did things.\n"
              "  files: none\n"
              "  +5 −1\n"
              "\n(7 further steps have not been folded in yet and will follow in the next update.)\n");
    // Without a goal its line is left out, and with zero steps left so is the closing note.
    auto with_previous = build_session_digest_input(std::nullopt, std::string("## Objective\nX\n"), {}, 0);
    EXPECT_EQ(with_previous,
              "\nPrevious summary:\n## Objective\nX\n\nNew steps since the previous summary (oldest first):\n");
}

struct DigestTest : test::StoreFixture {
    FakeProviderApi fake;
    AppSettings settings;

    void SetUp() override {
        test::StoreFixture::SetUp();
        add_session("s");
        settings.changelog_enabled = true;
        settings.changelog_provider = "gemini";
        settings.changelog_model = "gemini-2.5-flash";
        settings.api_keys["gemini"] = "g-key";
        // Sends the provider calls to the fake server in place of the real service.
        settings.other_keys["providerEndpoints"] = fake.endpoint_overrides();
    }
    // Copies the fixture's settings on each call, so later changes in a test take effect. The
    // callback holds this and must not outlive the fixture.
    SettingsReader reader() {
        return [this] { return SettingsResult<AppSettings>(settings); };
    }
    // Turn indexes run from 0 to count - 1, so 130 entries end at index 129.
    void add_entries(int count) {
        std::string sql;
        for (int i = 0; i < count; ++i)
            sql += "INSERT INTO changelog_entries (id, session_id, timestamp, headline, description, turn_index) VALUES "
                   "('e" + std::to_string(i) + "', 's', '2026-01-01T00:00:00+00:00', 'h', 'd', " + std::to_string(i) +
                   ");";
        exec(sql);
    }
    // Has to name the same model as SetUp, because replies are queued and requests looked up by
    // path.
    std::string path() const { return FakeProviderApi::gemini_path("gemini-2.5-flash"); }
    void queue_reply(std::string const& text) { fake.queue(path(), test::json_reply(test::gemini_reply(text))); }
};

TEST_F(DigestTest, FoldsNewEntriesInBatchesAndKeepsTheLastSuccessfulOne) {
    // Entries are folded 60 at a time: 130 leaves 70 after the first batch and 10 after the
    // second.
    add_entries(130);
    queue_reply("## Objective\nfirst");
    queue_reply("```json\n{\"summary\":\"second\"}\n```");
    // The third batch fails, yet the call as a whole succeeds with the result of the second.
    fake.queue(path(), test::json_reply(Json::parse(R"({"error":{"message":"quota"}})"), 429));
    auto digest = generate_session_digest(*db, "s", reader());
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->digest, "second");
    // Two batches of 60 cover the zero-based indexes 0 to 119.
    EXPECT_EQ(digest->last_turn_index, 119);
    auto sent = fake.requests_for(path());
    ASSERT_EQ(sent.size(), 3u);
    auto prompt_of = [&](std::size_t i) {
        return parse_json(sent[i].body)->at("contents")[0]["parts"][0]["text"].get<std::string>();
    };
    EXPECT_TRUE(prompt_of(0).ends_with("(70 further steps have not been folded in yet and will follow in the next update.)\n"));
    // The reply to one batch becomes the previous summary of the next.
    EXPECT_NE(prompt_of(1).find("Previous summary:\n## Objective\nfirst\n"), std::string::npos);
    EXPECT_TRUE(prompt_of(1).ends_with("(10 further steps have not been folded in yet and will follow in the next update.)\n"));
    // The digest is wanted as markdown, so no JSON response type is requested.
    EXPECT_FALSE(parse_json(sent[0].body)->at("generationConfig").contains("responseMimeType"));
    EXPECT_EQ(query("SELECT outcome FROM api_logs ORDER BY rowid"),
              (std::vector<std::string>{"'ok'", "'ok'", "'error'"}));
    // A session keeps a single digest row, which later batches overwrite.
    EXPECT_EQ(query("SELECT digest, last_turn_index FROM session_digests"), std::vector<std::string>{"'second'|119"});

    // The next call folds the remaining ten; with nothing new it answers the stored digest.
    queue_reply("third");
    EXPECT_EQ(generate_session_digest(*db, "s", reader())->last_turn_index, 129);
    auto unchanged = generate_session_digest(*db, "s", reader());
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->digest, "third");
    // Three requests before and one for the last ten entries; the call with nothing new sent none.
    EXPECT_EQ(fake.requests_for(path()).size(), 4u);
    auto stored = read_session_digest(*db, "s");
    // The outer result reports a database error, the inner optional a session without a digest.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->digest, "third");
}

// Each of the first refusals adds a fault while the earlier ones remain, so the error returned
// shows which check runs first: changelog switch, then API key, then entries.
TEST_F(DigestTest, RefusalsComeInTheirOrder) {
    EXPECT_EQ(generate_session_digest(*db, "s", reader()).error(), "NO_ENTRIES");
    settings.api_keys.clear();
    EXPECT_EQ(generate_session_digest(*db, "s", reader()).error(), "NO_API_KEY");
    settings.changelog_enabled = false;
    EXPECT_EQ(generate_session_digest(*db, "s", reader()).error(), "Changelog is disabled");

    settings.changelog_enabled = true;
    settings.changelog_provider = "Gemini";
    // Keys are looked up by the exact provider name, so one is stored under this spelling to get
    // past the key check and reach the provider check.
    settings.api_keys["Gemini"] = "k";
    add_entries(1);
    EXPECT_EQ(generate_session_digest(*db, "s", reader()).error(), "Unknown provider: Gemini");
    settings.changelog_provider = "gemini";
    settings.api_keys["gemini"] = "k";
    queue_reply(" \n ");
    EXPECT_EQ(generate_session_digest(*db, "s", reader()).error(), "Digest provider returned an empty summary");
    // The unknown provider is logged as an error. The blank reply is logged as ok because the call
    // itself worked, although its text is refused. The three earlier refusals left no log row.
    EXPECT_EQ(query("SELECT outcome FROM api_logs ORDER BY rowid"), (std::vector<std::string>{"'error'", "'ok'"}));
    EXPECT_TRUE(query("SELECT * FROM session_digests").empty());
    auto none = read_session_digest(*db, "s");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace ravel::changelog
