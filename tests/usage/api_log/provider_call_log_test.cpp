#include <gtest/gtest.h>

#include "settings/app_settings.h"
#include "storage/store_fixture.h"
#include "usage/api_log/provider_call_log.h"

namespace ravel {
namespace {

struct ProviderCallLogTest : test::StoreFixture {
    AppSettings settings;
    void SetUp() override {
        StoreFixture::SetUp();
        settings.model_pricing.clear();
        settings.model_pricing["priced"] = ModelPricing{2.0, 8.0};
    }
};

// A call of a priced model is priced, also when it cost nothing; only a model
// the prices do not name is unpriced.
TEST_F(ProviderCallLogTest, KnownCostMeansThePricesNameTheModel) {
    struct Case {
        char const* name;
        std::string model;
        ProviderCallOutcome outcome;
        double cost;
        bool known;
        char const* result;
    } const cases[] = {
        {"priced", "priced", {1'000'000, 500'000, std::nullopt}, 6.0, true, "ok"},
        {"priced, no tokens", "priced", {0, 0, std::nullopt}, 0.0, true, "ok"},
        {"unpriced", "other", {1000, 1000, std::nullopt}, 0.0, false, "ok"},
        {"failed", "priced", {0, 0, "Provider error"}, 0.0, true, "error"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = provider_call_record(settings, "s1", "openai", c.model, c.outcome);
        EXPECT_EQ(r.cost_usd, c.cost);
        EXPECT_EQ(r.cost_usd_known, c.known);
        EXPECT_EQ(r.outcome, c.result);
        EXPECT_EQ(r.error_message, c.outcome.error);
        EXPECT_EQ(r.session_id, "s1");
        EXPECT_EQ(r.correlation_kind, "session");
        EXPECT_EQ(r.billing, "api_key");
        EXPECT_EQ(r.id.size(), 36u);
        log_provider_api_call(*db, settings, "s1", "openai", c.model, c.outcome, "test");
    }
    auto summary = ApiLogStore(*db).get_api_cost_summary().value();
    EXPECT_EQ(summary.total_calls, 4u);
    EXPECT_EQ(summary.unpriced_calls, 1u);
    EXPECT_EQ(summary.unpriced_models, std::vector<std::string>{"other"});
    EXPECT_EQ(summary.total_cost, 6.0);
}

}  // namespace
}  // namespace ravel
