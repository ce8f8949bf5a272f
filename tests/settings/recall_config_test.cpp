/*
 * Checks how the recall settings are read from JSON and written back. Text goes through the whole
 * settings reader, so one bad recall field makes the entire read fail. The tests cover the refused
 * values, the defaults used for absent keys, and the exact order of the written keys.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "settings/app_settings.h"
#include "settings/recall_config.h"

namespace ravel {
namespace {

// The recall record as the settings file gives it: the whole read fails on
// any rule the record breaks.
std::expected<RecallConfig, std::string> read_recall(std::string const& recall_json) {
    // The record is spliced in as raw text, so a repeated key reaches the reader; building a JSON
    // object first could hold only one of the two.
    auto settings = read_app_settings_text(R"({"recall":)" + recall_json + "}");
    if (!settings) return std::unexpected(settings.error());
    return settings->recall;
}

TEST(RecallConfigReader, StrictRules) {
    struct Case {
        std::string input;
        std::string error;  // empty when the read succeeds
    };
    // The first case shows what is allowed: a zero budget, a null vault path and an unknown key.
    // 4294967296 is 2^32, one more than a u32 can hold. A record may also be an array of fields in
    // order: two elements are enough, but the last case has 18 for 17 fields.
    Case const cases[] = {
        {R"({"mode":"enforced","tokenBudgetPerBrief":0,"metaVaultPath":null,"width":300})", ""},
        {R"({"mode":"Enforced"})", "unknown variant `Enforced`, expected one of `off`, `suggested`, `enforced`"},
        {R"({"mode":"strict"})", "unknown variant `strict`, expected one of `off`, `suggested`, `enforced`"},
        {R"({"mode":null})", "invalid type: null"},
        {R"({"harvesterModel":null})", "invalid type: null"},
        {R"({"tokenBudgetPerBrief":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"tokenBudgetPerBrief":2000.5})", "invalid type: floating point `2000.5`, expected u32"},
        {R"({"tokenBudgetPerBrief":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
        {R"({"autoHarvestTriggers":["on_push"]})", "unknown variant `on_push`"},
        {R"({"loggingLevel":"loud"})", "unknown variant `loud`"},
        {R"("on")", "invalid type: string \"on\""},
        {R"([true,"off"])", ""},
        {R"([false,"off","a","b","c","d","e","f",null,true,[],[],"full",1,2,false,true,"extra"])", "invalid length"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = read_recall(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
        }
    }
}

TEST(RecallConfigReader, DefaultsPerKeyAndForTheWholeRecord) {
    RecallConfig const def;
    EXPECT_EQ(read_app_settings_text("{}")->recall, def);
    EXPECT_EQ(*read_recall("{}"), def);
    auto enabled = *read_recall(R"({"enabled":true})");
    EXPECT_TRUE(enabled.enabled);
    // Undoing the one change and comparing whole records proves that every other field kept its
    // default.
    enabled.enabled = false;
    EXPECT_EQ(enabled, def);
    // A list given as empty stays empty; the default applies only when the key is absent.
    EXPECT_TRUE(read_recall(R"({"autoHarvestTriggers":[]})")->auto_harvest_triggers.empty());
    auto array = *read_recall(R"([true,"enforced"])");
    EXPECT_TRUE(array.enabled);
    EXPECT_EQ(array.mode, RecallMode::Enforced);
    // Fields past the end of a short array take their defaults, here the budget of 2000.
    EXPECT_EQ(array.token_budget_per_brief, 2000u);
    auto repeated = *read_recall(R"({"autoEnrichSources":["manual_chat","manual_chat"]})");
    // Repeated entries are kept, not merged.
    EXPECT_EQ(repeated.auto_enrich_sources.size(), 2u);
}

TEST(RecallConfigWriter, AllSeventeenKeysInOrder) {
    Json const written = json::write(RecallConfig{});
    // Comparing the dumped text and not the parsed value pins the key order as well.
    EXPECT_EQ(dump_json(written),
              R"({"enabled":false,"mode":"suggested","enricherProvider":"google","enricherModel":"gemini-3.1-flash-lite",)"
              R"("enricherThinking":"off","harvesterProvider":"google","harvesterModel":"gemini-3.1-flash-lite",)"
              R"("harvesterThinking":"off","metaVaultPath":null,"crossProjectLinking":true,)"
              R"("autoHarvestTriggers":["on_commit","on_session_end"],"autoEnrichSources":["agent_prompts"],)"
              R"("loggingLevel":"summary","tokenBudgetPerBrief":2000,"staleThresholdDays":30,)"
              R"("showRecallPanel":true,"commitVaultToGit":false})");
    EXPECT_EQ(*json::read<RecallConfig>(written), RecallConfig{});
}

}  // namespace
}  // namespace ravel
