#include "agents/grok/grok_model_catalog.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace ravel::agents::acp {
namespace {

Json catalog_of(std::string const& model_state) {
    auto result = parse_json(R"({"protocolVersion":1,"_meta":{"modelState":)" + model_state + "}}");
    EXPECT_TRUE(result.has_value()) << model_state;
    return grok_catalog_as_cli_model_infos(result.value_or(Json()));
}

TEST(GrokModelCatalog, AnnouncedModelsBecomePickerEntries) {
    struct Case {
        std::string name;
        std::string model_state;
        std::string expected;
    } const cases[] = {
        {"current model marked, names and descriptions",
         R"({"currentModelId":"grok-4","availableModels":[
              {"modelId":"grok-3","name":"Grok 3","description":"older"},
              {"modelId":" grok-4 ","name":"  Grok 4  "},
              {"modelId":"grok-mini","name":"   ","description":""}]})",
         R"([{"value":"grok-3","displayName":"Grok 3","description":"older","isDefault":false},)"
         R"({"value":"grok-4","displayName":"  Grok 4  ","description":"","isDefault":true},)"
         R"({"value":"grok-mini","displayName":"grok-mini","description":"","isDefault":false}])"},
        {"no current model: the first position is the default, even when skipped",
         R"({"availableModels":[{"name":"no id"},{"modelId":"a"},{"modelId":"b"}]})",
         R"([{"value":"a","displayName":"a","description":"","isDefault":false},)"
         R"({"value":"b","displayName":"b","description":"","isDefault":false}])"},
        {"no current model, first element kept",
         R"({"currentModelId":"   ","availableModels":[{"modelId":"a"},{"modelId":"b"}]})",
         R"([{"value":"a","displayName":"a","description":"","isDefault":true},)"
         R"({"value":"b","displayName":"b","description":"","isDefault":false}])"},
        {"a padded current model id matches nothing",
         R"({"currentModelId":" a ","availableModels":[{"modelId":"a"}]})",
         R"([{"value":"a","displayName":"a","description":"","isDefault":false}])"},
        {"repeated ids both default",
         R"({"currentModelId":"a","availableModels":[{"modelId":"a"},{"modelId":" a"}]})",
         R"([{"value":"a","displayName":"a","description":"","isDefault":true},)"
         R"({"value":"a","displayName":"a","description":"","isDefault":true}])"},
        {"effort levels, names from value else id, first usable default",
         R"({"currentModelId":"r","availableModels":[{"modelId":"r","_meta":{"supportsReasoningEffort":true,
              "reasoningEfforts":[{"value":" low ","default":false},{"value":null,"id":"skipped"},
                                  {"id":"medium"},{"value":"  ","default":true},{"value":"high","default":true},
                                  {"value":"max","default":true}]}}]})",
         R"([{"value":"r","displayName":"r","description":"","isDefault":true,"supportsEffort":true,)"
         R"("supportedEffortLevels":["low","medium","high","max"],"defaultEffort":"high"}])"},
        {"effort levels without a default",
         R"({"availableModels":[{"modelId":"r","_meta":{"supportsReasoningEffort":true,
              "reasoningEfforts":[{"value":"low"},{"id":"high","default":"yes"}]}}]})",
         R"([{"value":"r","displayName":"r","description":"","isDefault":true,"supportsEffort":true,)"
         R"("supportedEffortLevels":["low","high"]}])"},
        {"support flag without levels, or levels without the flag, give no effort keys",
         R"({"availableModels":[{"modelId":"a","_meta":{"supportsReasoningEffort":true,"reasoningEfforts":[]}},
              {"modelId":"b","_meta":{"reasoningEfforts":[{"value":"low"}]}},
              {"modelId":"c","_meta":{"supportsReasoningEffort":"true","reasoningEfforts":[{"value":"low"}]}},
              {"modelId":"d","_meta":"not an object"}]})",
         R"([{"value":"a","displayName":"a","description":"","isDefault":true},)"
         R"({"value":"b","displayName":"b","description":"","isDefault":false},)"
         R"({"value":"c","displayName":"c","description":"","isDefault":false},)"
         R"({"value":"d","displayName":"d","description":"","isDefault":false}])"},
        {"models that are no array", R"({"currentModelId":"a","availableModels":{"modelId":"a"}})", "[]"},
        {"non-string ids and descriptions",
         R"({"availableModels":[{"modelId":7},{"modelId":"x","description":5,"name":9}]})",
         R"([{"value":"x","displayName":"x","description":"","isDefault":false}])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto expected = parse_json(c.expected);
        ASSERT_TRUE(expected.has_value()) << c.expected;
        EXPECT_EQ(dump_json(catalog_of(c.model_state)), dump_json(*expected));
    }
}

TEST(GrokModelCatalog, AnswersWithoutModelStateGiveAnEmptyList) {
    for (char const* text : {"null", "[]", R"({})", R"({"_meta":[]})", R"({"_meta":{"modelState":"x"}})",
                             R"({"_meta":{"modelState":{"currentModelId":"a"}}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(dump_json(grok_catalog_as_cli_model_infos(*parse_json(text))), "[]");
    }
}

}  // namespace
}  // namespace ravel::agents::acp
