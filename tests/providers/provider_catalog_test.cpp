/*
 * Checks how the provider catalogue is read, sorted, written, fetched and cached, and how settings
 * redirect its address. The reader tests hand JSON text straight to the parser. The fetch tests go
 * through a fake HTTP service and a cache that starts empty for each test, where the last flag of
 * a fetch decides whether a cached catalogue may answer. A failed fetch has to leave the cache as
 * it was, so those tests look at the cache as well as the error.
 */
#include "providers/provider_catalog.h"

#include <gtest/gtest.h>

#include "settings/app_settings.h"
#include "support/fake_http_service.h"

namespace ravel::providers {
namespace {

// Keeps the order of the input, so comparing the result checks the sorting as well as which
// providers survived.
std::vector<std::string> ids(std::vector<CatalogProvider> const& providers) {
    std::vector<std::string> out;
    for (auto const& p : providers) out.push_back(p.id);
    return out;
}

// Every rule of the reader in one small document.
constexpr char kCatalogue[] = R"({
  "numeric": {"id": 7, "name": "Numeric"},
  "notobject": "text",
  "zeta": {"id": "zeta", "name": "zeta"},
  "b2": {"id": "b2", "name": "Alpha"},
  "b1": {"id": "b1", "name": "ALPHA"},
  "b3": {"id": "b3", "name": "alpha",
         "env": ["A_KEY", 5, "B_KEY"], "api": "  ",
         "models": {
           "m1": {"id": "b", "name": "Lower b", "reasoning": "true"},
           "m2": {"id": "B", "reasoning": true,
                  "reasoning_options": [{"type": "effort", "values": "low"},
                                        {"type": "effort", "values": ["low", 3, "high"]}]},
           "m3": {"id": "a", "reasoning_options": [{"type": "effort", "values": []},
                                                  {"type": "effort", "values": ["x"]}]},
           "m4": {"name": "no id"}
         }},
  "nameless": {"id": "mistral", "models": ["not", "an", "object"]},
  "umlaut": {"id": "umlaut", "name": "\u00c4rger"}
})";

TEST(ProviderCatalog, ReaderRules) {
    // Eight entries go in and six come out: "numeric" has an id that is not a string and
    // "notobject" is no object, and both are dropped without failing the document.
    auto parsed = parse_provider_catalog(kCatalogue, "models.dev");
    ASSERT_TRUE(parsed) << parsed.error();
    // Case variants keep document order; "Ärger" lower-cases to "ärger",
    // which sorts after every ASCII name.
    EXPECT_EQ(ids(*parsed), (std::vector<std::string>{"b2", "b1", "b3", "mistral", "zeta", "umlaut"}));

    // Index 2 is "b3", the last of the three providers whose names all lower-case to "alpha".
    CatalogProvider const& alpha = (*parsed)[2];
    // The number 5 between the two strings is skipped; it does not void the list.
    EXPECT_EQ(alpha.env, (std::vector<std::string>{"A_KEY", "B_KEY"}));
    // A blank address is kept as written. Only a missing one reads as nullopt, as for "mistral"
    // below.
    EXPECT_EQ(alpha.api, "  ");
    // Four models are listed, but "m4" has no id and is left out.
    ASSERT_EQ(alpha.models.size(), 3u);
    // Bytewise: "B" < "a" < "b".
    EXPECT_EQ(alpha.models[0], (CatalogModel{"B", "B", true, std::vector<std::string>{"low", "high"}}));
    // The first effort option whose values are an array decides. For "a" that array is empty, so
    // the result is nullopt and the later ["x"] is not used. For "B" above, the string "low" is no
    // array, so the second option counts, less its number 3.
    EXPECT_EQ(alpha.models[1], (CatalogModel{"a", "a", false, std::nullopt}));
    // The text "true" is not a boolean, so reasoning stays false here.
    EXPECT_EQ(alpha.models[2], (CatalogModel{"b", "Lower b", false, std::nullopt}));

    // With no name the id takes its place, for sorting too, which puts "mistral" between "alpha"
    // and "zeta". Its models are an array instead of an object and read as none.
    CatalogProvider const& nameless = (*parsed)[3];
    EXPECT_EQ(nameless.name, "mistral");
    EXPECT_TRUE(nameless.models.empty());
    EXPECT_FALSE(nameless.api);
}

TEST(ProviderCatalog, SortsByFullLowerCaseNames) {
    // "ΛΟΓΟΣ" lower-cases to "λογος", whose final sigma sorts before the plain
    // sigma of "λογοσ"; "İa" becomes "i" and a combining dot, after "ib".
    auto parsed = parse_provider_catalog(R"({
      "plain": {"id": "plain", "name": "λογοσ"},
      "final": {"id": "final", "name": "ΛΟΓΟΣ"},
      "dotted": {"id": "dotted", "name": "İa"},
      "ib": {"id": "ib", "name": "ib"}
    })", "models.dev");
    ASSERT_TRUE(parsed) << parsed.error();
    // The expected order is the exact reverse of the document, so names wrongly treated as equal,
    // and left in document order, would fail here.
    EXPECT_EQ(ids(*parsed), (std::vector<std::string>{"ib", "dotted", "final", "plain"}));
}

TEST(ProviderCatalog, DocumentsThatAreNotACatalogue) {
    auto array = parse_provider_catalog("[1, 2]", "models.dev");
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "models.dev api.json is not an object");
    // Truncated JSON is a different failure from valid JSON of the wrong kind: its text comes from
    // parsing, so only its presence is checked.
    auto broken = parse_provider_catalog("{\"a\": ", "models.dev");
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
}

TEST(ProviderCatalog, ModelJsonCarriesNullEffortValues) {
    EXPECT_EQ(catalog_model_json({"m", "M", false, std::nullopt}),
              Json::parse(R"({"id": "m", "name": "M", "reasoning": false, "effort_values": null})"));
    // Comparing the dumped text fixes the order of the members too, which the comparison of values
    // above does not set out to do.
    EXPECT_EQ(dump_json(catalog_model_json({"m", "M", true, std::vector<std::string>{"low"}})),
              R"({"id":"m","name":"M","reasoning":true,"effort_values":["low"]})");
}

class ProviderCatalogFetch : public ::testing::Test {
protected:
    // The members are built before this body runs, so the fake already has an address to hand out.
    ProviderCatalogFetch() { endpoints.set(endpoint::kCatalog, fake.base()); }

    test::FakeHttpService fake;
    ServiceEndpoints endpoints;
    ProviderCatalogCache cache;
};

TEST_F(ProviderCatalogFetch, CacheServesUntilARefresh) {
    fake.answer("/api.json", 200, R"({"p": {"id": "first"}})");
    auto first = fetch_provider_catalog(cache, endpoints, false);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(ids(*first), std::vector<std::string>{"first"});

    // The service now has a new answer, yet the next fetch must still return "first". The request
    // count staying at 1 shows that the cache answered without asking.
    fake.answer("/api.json", 200, R"({"p": {"id": "second"}})");
    auto cached = fetch_provider_catalog(cache, endpoints, false);
    ASSERT_TRUE(cached);
    EXPECT_EQ(ids(*cached), std::vector<std::string>{"first"});
    EXPECT_EQ(fake.requests().size(), 1u);

    // The refresh flag passes over the filled cache and sends the second request.
    auto refreshed = fetch_provider_catalog(cache, endpoints, true);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(ids(*refreshed), std::vector<std::string>{"second"});
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests().back().method, "GET");
    EXPECT_EQ(fake.requests().back().path, "/api.json");
}

TEST_F(ProviderCatalogFetch, FailuresLeaveTheCacheAsItWas) {
    fake.answer("/api.json", 200, R"({"p": {"id": "kept"}})");
    // Fills the cache first, so that each failure below has something it could wrongly overwrite
    // or clear.
    ASSERT_TRUE(fetch_provider_catalog(cache, endpoints, true));
    std::string const host = fake.authority();

    struct Case {
        char const* what;
        int status;
        std::string body;
        std::string error_prefix;
    } const cases[] = {
        {"server error", 503, "busy", host + " returned an error: HTTP status 503"},
        {"not found", 404, "", host + " returned an error: HTTP status 404"},
        {"not an object", 200, "[]", host + " api.json is not an object"},
        {"not JSON", 200, "<html>", ""},
    };
    for (auto const& c : cases) {
        fake.answer("/api.json", c.status, c.body);
        auto failed = fetch_provider_catalog(cache, endpoints, true);
        ASSERT_FALSE(failed) << c.what;
        // The "not JSON" row has an empty prefix, which every string starts with; for that row
        // only the failure itself is checked.
        EXPECT_TRUE(failed.error().starts_with(c.error_prefix)) << c.what << ": " << failed.error();
        // Without a refresh the cached entry answers, although the service is still scripted to
        // fail.
        auto cached = fetch_provider_catalog(cache, endpoints, false);
        ASSERT_TRUE(cached) << c.what;
        EXPECT_EQ(ids(*cached), std::vector<std::string>{"kept"}) << c.what;
    }
}

TEST_F(ProviderCatalogFetch, RedirectsAreFollowed) {
    fake.answer("/api.json", 302, "", fake.base() + "/moved/api.json");
    fake.answer("/moved/api.json", 200, R"({"p": {"id": "moved"}})");
    auto fetched = fetch_provider_catalog(cache, endpoints, true);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(ids(*fetched), std::vector<std::string>{"moved"});
}

TEST_F(ProviderCatalogFetch, TransportFailuresNameTheHost) {
    fake.answer("/api.json", 200, "{}");
    // The 2000 ms delay is far beyond the 300 ms limit given to the fetch.
    fake.delay(std::chrono::milliseconds(2000));
    auto slow = fetch_provider_catalog(cache, endpoints, true, std::chrono::milliseconds(300));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with(fake.authority() + " request failed: ")) << slow.error();

    ServiceEndpoints closed;
    closed.set(endpoint::kCatalog, "http://127.0.0.1:1");
    auto refused = fetch_provider_catalog(cache, closed, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("127.0.0.1:1 request failed: ")) << refused.error();
    // Neither failure stored anything: a cache that was empty before is still empty.
    EXPECT_FALSE(cache.get());
}

TEST(ServiceEndpointsTest, SettingsOverrideSingleEntries) {
    AppSettings settings;
    // One entry for each rule: the catalogue's trailing slash is dropped, so the path joins with a
    // single slash; a blank text and a number both leave the default in place; an unknown name is
    // ignored and its base reads as empty.
    settings.other_keys[std::string(kEndpointOverridesKey)] =
        Json::parse(R"({"catalog": "http://127.0.0.1:9/", "openai": "  ", "unknown": "https://x", "groq": 5})");
    auto const endpoints = ServiceEndpoints::from_settings(settings);
    EXPECT_EQ(endpoints.catalog_url(), "http://127.0.0.1:9/api.json");
    EXPECT_EQ(endpoints.catalog_host(), "127.0.0.1:9");
    EXPECT_EQ(endpoints.base(endpoint::kOpenAi), "https://api.openai.com");
    EXPECT_EQ(endpoints.base(endpoint::kGroq), "https://api.groq.com");
    EXPECT_EQ(endpoints.base("unknown"), "");
    EXPECT_EQ(ServiceEndpoints().catalog_host(), "models.dev");
}

}  // namespace
}  // namespace ravel::providers
