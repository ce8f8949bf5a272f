/*
 * Runs the analyst against a loopback fake provider and a test database, then checks what one
 * analysis leaves behind: the returned report, the request sent, the log row, the stored snapshot
 * and the announcement. The fixture seeds run r with a turn and an agreement; a test adjusts the
 * settings, gives the fake its reply and only then calls analyse(). The last test skips all that
 * and hands a run row straight to analyst_context.
 */
#include "run_modes/voz_analyst.h"

#include <gtest/gtest.h>

#include "providers/provider_client.h"
#include "providers/service_endpoints.h"
#include "settings/app_settings.h"
#include "storage/feature_tables_support.h"
#include "support/fake_provider_api.h"

namespace ravel::run_modes {
namespace {

// A run with a journal, settings that send the analyst to a loopback fake,
// and the snapshots the analysis announces.
struct VozAnalystTest : ::testing::Test {
    test::FakeProviderApi fake;
    test::OpenedDatabase db;
    AppSettings settings = AppSettings::record_default();
    // Grows over all analyse() calls of a test, so its size also shows that a failed call
    // announced nothing.
    std::vector<SnapshotPayload> announced;

    void SetUp() override {
        settings.voz.analyst_provider = "openai";
        settings.voz.analyst_model = "gpt-test";
        settings.api_keys["openai"] = "sk-test";
        // Input price, then output price, per million tokens: one million in and half a million
        // out cost 0.1 + 0.2.
        settings.model_pricing["gpt-test"] = {0.1, 0.4};
        VozStore store(*db.db);
        // The config names a model for primary only and no tie-break policy, so the prompt must
        // show codex/gpt-5, plain claude_code and the default pause.
        ASSERT_TRUE(store.insert_voz_run("r", "p", "v", "/proj", "running",
                                         R"({"task":"Fix it","primary":{"agentId":"codex","model":"gpt-5"},)"
                                         R"("voz":{"agentId":"claude_code"}})",
                                         1));
        ASSERT_TRUE(store.insert_voz_event({"e1", "r", 5, "turn", "primary", R"({"summary":"edited"})",
                                            R"({"added":4,"removed":1})"}));
        ASSERT_TRUE(store.insert_voz_event({"e2", "r", 6, "agreement", "voz", "{}", std::nullopt}));
    }
    providers::ProviderClient client() const {
        providers::ServiceEndpoints endpoints;
        // Named so that the object items() walks over outlives the loop.
        Json const overrides = fake.endpoint_overrides();
        for (auto const& [name, base] : overrides.items()) endpoints.set(name, base.get<std::string>());
        return providers::ProviderClient{endpoints};
    }
    std::expected<VozAnalystReport, std::string> analyse(std::string const& run = "r") {
        return run_voz_analysis(*db.db, settings, client(), run,
                                [this](SnapshotPayload const& p) { announced.push_back(p); });
    }
    std::vector<std::string> api_rows() {
        return db.query("SELECT provider, model, session_id, correlation_kind, correlation_id, feature, input_tokens, "
                        "output_tokens, cost_usd, cost_usd_known, outcome, success, error_message FROM api_logs");
    }
};

TEST_F(VozAnalystTest, AReplyIsSanitisedStoredLoggedAndAnnounced) {
    fake.answer(test::FakeProviderApi::openai_path(),
                test::json_reply(test::chat_completion_reply(R"({"headline":"Going well","narrative":"Fine."})",
                                                             1'000'000, 500'000)));
    auto report = analyse();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->headline, "Going well");

    auto requests = fake.requests_for(test::FakeProviderApi::openai_path());
    ASSERT_EQ(requests.size(), 1u);
    Json body = parse_json(requests[0].body).value();
    EXPECT_EQ(body["messages"][0]["content"], std::string(kVozAnalystSystemText));
    // Aggregates and timeline both derive from the two seeded events; the second has no summary,
    // so its line ends after the role.
    EXPECT_EQ(body["messages"][1]["content"],
              "Analyze this Rev-Izadid run and return the JSON report.\n\nTASK THE PAIR IS WORKING ON:\nFix it\n\n"
              "PRIMARY agent: codex/gpt-5\nMENTOR agent: claude_code\nTie-break policy: pause\n\n"
              "DETERMINISTIC AGGREGATES (already correct \u2014 do not recompute, reason about them):\n"
              R"({"turns":1,"agreements":1,"disagreements":0,"concerns":0,"repairs":0,"dialogueExchanges":0,)"
              R"("driftIncidents":0,"escalations":0})"
              "\n\nEVENT TIMELINE (chronological):\nturn/primary: edited\nagreement/voz\n\n"
              "Produce the structured JSON report now.");

    // In doubles 0.1 + 0.2 prints as 0.30000000000000004. The run id fills both session_id and
    // correlation_id.
    EXPECT_EQ(api_rows(), (std::vector<std::string>{"'openai'|'gpt-test'|'r'|'session'|'r'|'unknown'|1000000|500000|"
                                                    "0.30000000000000004|1|'ok'|1|NULL"}));
    auto latest = VozStore(*db.db).latest_voz_snapshot("r").value().value();
    EXPECT_EQ(latest.narrative, "Fine.");
    // Only the turn event yields a point, and the 0.3 spent on the analysis is not charged to it.
    EXPECT_EQ(latest.series_json, R"([{"turn":1,"ts":5,"added":4,"removed":1,"stance":null,"costUsd":0.0}])");
    EXPECT_EQ(latest.metrics_json, dump_json(json::write(*report)));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].ts, latest.ts);
    // An exact comparison would fail, since the summed cost differs from 0.3 in its last bit.
    EXPECT_DOUBLE_EQ(announced[0].analyst_cost_usd, 0.3);

    // A second analysis adds a snapshot instead of replacing the first.
    ASSERT_TRUE(analyse());
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM voz_analyst_snapshots"), std::vector<std::string>{"2"});
}

TEST_F(VozAnalystTest, RefusalsBeforeTheCallWriteNothing) {
    settings.voz.analyst_enabled = false;
    // The run is unknown here too, so this message proves that the switch takes precedence over
    // the run lookup.
    EXPECT_EQ(analyse("no-such-run").error(), "Voz analyst is disabled");
    settings.voz.analyst_enabled = true;
    EXPECT_EQ(analyse("no-such-run").error(), "Voz run not found: no-such-run");
    settings.api_keys["openai"] = "";
    EXPECT_EQ(analyse().error(), "No API key configured for openai");
    settings.api_keys.erase("openai");
    EXPECT_EQ(analyse().error(), "No API key configured for openai");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(api_rows().empty());
    EXPECT_TRUE(announced.empty());
}

TEST_F(VozAnalystTest, FailedCallsAreLoggedAndUnreadableRepliesStillSucceed) {
    settings.voz.analyst_provider = "mistral";
    // Gets past the key check, so the failure arises in the call itself and, unlike the refusals
    // above, leaves a log row.
    settings.api_keys["mistral"] = "k";
    EXPECT_EQ(analyse().error(), "Unknown provider: mistral");
    EXPECT_EQ(api_rows(), (std::vector<std::string>{"'mistral'|'gpt-test'|'r'|'session'|'r'|'unknown'|0|0|0|0|"
                                                    "'error'|0|'Unknown provider: mistral'"}));

    settings.voz.analyst_provider = "openai";
    settings.voz.analyst_model = "unpriced";
    fake.answer(test::FakeProviderApi::openai_path(), test::json_reply(test::chat_completion_reply("just prose")));
    auto report = analyse();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->headline, kUnparsedReportHeadline);
    EXPECT_EQ(report->narrative, "just prose");
    // Filtered by model because the failed mistral row is still in the table. Without a price the
    // cost is logged as not known, yet the call counts as ok.
    EXPECT_EQ(db.query("SELECT outcome, cost_usd_known FROM api_logs WHERE model = 'unpriced'"),
              std::vector<std::string>{"'ok'|0"});
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].analyst_cost_usd, 0.0);
}

TEST_F(VozAnalystTest, AMissingConfigurationTakesTheDefaults) {
    VozRunRow run{"x", "p", "v", "/p", "running", "not json", std::nullopt, 1, std::nullopt};
    auto context = analyst_context(run, {});
    EXPECT_EQ(context.task, "(task unavailable)");
    EXPECT_EQ(context.primary, "unknown");
    EXPECT_EQ(context.mentor, "unknown");
    EXPECT_EQ(context.tie_break_policy, "pause");
    EXPECT_EQ(context.timeline, "");
    // One newline ends the heading and two precede the closing sentence, so an empty timeline
    // leaves three in a row.
    EXPECT_NE(analyst_user_text(context).find("EVENT TIMELINE (chronological):\n\n\nProduce"), std::string::npos);
    // Pins the prompt's size in bytes, so an edit that changes its length must update this number.
    EXPECT_EQ(kVozAnalystSystemText.size(), 5069u);
}

}  // namespace
}  // namespace ravel::run_modes
