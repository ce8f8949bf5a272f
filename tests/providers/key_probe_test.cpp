/*
 * Tests how a provider key is checked with one cheap request, from choosing the endpoint to
 * wording the verdict. Resolution first tries fixed rules and a custom base address, then a
 * provider catalogue; the resulting probe is executed and the answer's status, and sometimes its
 * body, becomes an outcome with a message. The early tests call these steps as plain functions
 * without a network. The later ones share a fixture that points the known endpoints at a loopback
 * fake, so they can also check what was sent, or that nothing was.
 */
#include "providers/key_probe.h"

#include <gtest/gtest.h>

#include "settings/app_settings.h"
#include "support/fake_http_service.h"

namespace ravel::providers {
namespace {

using Outcome = KeyProbeOutcome;

// Success codes return the caller's message, while the other verdicts supply their own text.
// Inconclusive is the answer whenever the status does not prove the key bad, so a valid key is not
// reported as rejected because of a rate limit or an outage.
TEST(KeyProbe, StatusClassification) {
    struct Case {
        std::uint16_t status;
        // Statuses that count as a rejection for one provider in addition to the usual ones. 401
        // and 498 need no entry here. 400 and 403 are inconclusive until listed, and a listed 403
        // takes the rejection text instead of its permission text.
        std::vector<std::uint16_t> extra;
        Outcome outcome;
        std::string message;
    } const cases[] = {
        {200, {}, Outcome::Accepted, "ok-message"},
        {204, {}, Outcome::Accepted, "ok-message"},
        {401, {}, Outcome::Rejected, "The provider rejected this key (HTTP 401). Check the saved key and try again."},
        {498, {}, Outcome::Rejected, "The provider rejected this key (HTTP 498). Check the saved key and try again."},
        {400,
         {400},
         Outcome::Rejected,
         "The provider rejected this key (HTTP 400). Check the saved key and try again."},
        {400,
         {},
         Outcome::Inconclusive,
         "The provider returned an unexpected response (HTTP 400); key validity is inconclusive."},
        {403,
         {403},
         Outcome::Rejected,
         "The provider rejected this key (HTTP 403). Check the saved key and try again."},
        {403,
         {},
         Outcome::Inconclusive,
         "The provider denied this read-only request (HTTP 403). The key may be valid but lack permission for the "
         "probe endpoint."},
        {429,
         {},
         Outcome::Inconclusive,
         "The provider rate-limited the key test (HTTP 429), so key validity is inconclusive."},
        {503,
         {},
         Outcome::Inconclusive,
         "The provider returned HTTP 503; key validity is inconclusive while the service is unavailable."},
        {302,
         {},
         Outcome::Inconclusive,
         "The provider returned an unexpected response (HTTP 302); key validity is inconclusive."},
        {600,
         {},
         Outcome::Inconclusive,
         "The provider returned an unexpected response (HTTP 600); key validity is inconclusive."},
    };
    // The numeric status is part of the compared result too. The 503 and 600 cases mark a
    // boundary: 503 reads as an unavailable service, but 600 is outside the server error range and
    // falls to the unexpected response text.
    for (auto const& c : cases) {
        EXPECT_EQ(classify_status(c.status, "ok-message", c.extra), (KeyProbeResult{c.outcome, c.status, c.message}))
            << c.status;
    }
}

// Shows which ids are settled without the catalogue. A custom base address wins over every
// built-in rule tried here, including the SAP exchange. A blank address such as two spaces counts
// as none, so `anthropic` then keeps its own endpoint.
TEST(KeyProbe, ResolutionBeforeTheCatalogue) {
    // Left at its defaults, so the expected addresses below are the public ones. The fixture
    // further down replaces them with the fake's address.
    ServiceEndpoints const endpoints;
    struct Case {
        char const* id;
        std::optional<std::string> base_url;
        std::optional<ProbeResolution> expected;
    };
    // A probe carries its address, extra rejecting statuses, success message, key placement and
    // body check. This one sends the key in its own header next to a fixed version header, with no
    // special reading of the body.
    HttpProbeSpec anthropic{"https://api.anthropic.com/v1/models",
                        {},
                        "Anthropic API key accepted — the provider authenticated its model-list request.",
                        SecretPlacement{"x-api-key", {{"anthropic-version", "2023-06-01"}}},
                        ResponseCheck::Plain};
    // The body check matters here because this provider reports a bad key as a 400 with a reason
    // inside the JSON, so the status alone cannot decide. Both `gemini` and `google` lead to this
    // probe.
    HttpProbeSpec google{"https://generativelanguage.googleapis.com/v1beta/models",
                     {},
                     "Google Gemini API key accepted — the provider authenticated its model-list request.",
                     SecretPlacement{"x-goog-api-key", {}},
                     ResponseCheck::GoogleInvalidKeyReason};
    // The empty placement means the default bearer header. The listed 400 makes that status a
    // rejection, which it is not for providers without the entry.
    HttpProbeSpec xai{"https://api.x.ai/v1/models",
                  {400},
                  "xAI API key accepted — the provider authenticated its model-list request.",
                  {},
                  ResponseCheck::Plain};
    HttpProbeSpec custom = generic_resolution("https://llm.example/v1");
    Case const cases[] = {
        {"anthropic", std::nullopt, anthropic},
        {"anthropic", "  ", anthropic},
        {"anthropic", "https://llm.example/v1", custom},
        {"sap-ai-core", "https://llm.example/v1", custom},
        {"aihubmix", "https://llm.example/v1", custom},
        {"sap-ai-core", std::nullopt, SapOAuthProbe{}},
        {"gemini", std::nullopt, google},
        {"google", std::nullopt, google},
        {"xai", std::nullopt, xai},
        {"vercel", std::nullopt,
         UnsupportedProbe{"Automatic key testing is unavailable — Vercel AI Gateway's model list is public and does "
                          "not validate an AI_GATEWAY_API_KEY."}},
        {"OpenAI", std::nullopt, std::nullopt},
        {"somewhere", std::nullopt, std::nullopt},
    };
    // An expected value of nothing means undecided, not unsupported: the catalogue must be asked
    // next. `OpenAI` ends there because ids are matched with their exact case, whereas the public
    // model list of `vercel` gives a final refusal with its reason.
    for (auto const& c : cases)
        EXPECT_EQ(resolve_before_catalog(c.id, c.base_url, endpoints), c.expected)
            << c.id << " " << c.base_url.value_or("(none)");
}

TEST(KeyProbe, GenericEndpointOfABaseAddress) {
    struct Case {
        char const* base;
        char const* url;
    } const cases[] = {
        {"https://llm.example/v1", "https://llm.example/v1/models"},
        {"https://llm.example/v1///", "https://llm.example/v1/models"},
        {"https://llm.example/v1/models", "https://llm.example/v1/models"},
        {"https://llm.example/v1/models//", "https://llm.example/v1/models"},
        {"https://llm.example/v1 ", "https://llm.example/v1 /models"},
        {"///", "/models"},
    };
    for (auto const& c : cases) {
        HttpProbeSpec const probe = generic_resolution(c.base);
        EXPECT_EQ(probe.url, c.url) << c.base;
        // No header name is set, which leaves the key to the default bearer form. A custom address
        // has no known scheme of its own.
        EXPECT_FALSE(probe.placement.key_header);
        EXPECT_EQ(probe.accepted_message, "API key accepted — the provider authenticated its model-list request.");
    }
}

// A catalogue entry can be probed generically when one key is enough and its address is complete.
// A `${...}` placeholder or a second variable means that more than one credential would be needed,
// and a blank or absent address leaves nowhere to ask.
TEST(KeyProbe, CatalogueDecidesForUnknownProviders) {
    CatalogProvider usable{"acme", "Acme", {"ACME_KEY"}, "https://api.acme.example/v1", {}};
    CatalogProvider placeholder{"tmpl", "Tmpl", {"K"}, "https://${ACCOUNT}.example/v1", {}};
    CatalogProvider two_vars{"pair", "Pair", {"K1", "K2"}, "https://pair.example", {}};
    CatalogProvider blank_api{"blank", "Blank", {"K"}, " ", {}};
    std::string const needs_fields =
        "Automatic key testing is unavailable — '{}' needs additional endpoint or "
        "credential fields, while the current Ravelthorn provider profile stores only "
        "one credential.";
    std::string const no_endpoint =
        "Automatic key testing is unavailable — no reliable read-only validation endpoint "
        "is registered for '{}'.";
    // Fills the single placeholder by position, since the templates are runtime strings and
    // std::format needs its format text at compile time. The text must contain `{}`, or find
    // returns npos and replace throws.
    auto with = [](std::string text, std::string const& id) { return text.replace(text.find("{}"), 2, id); };
    std::vector<CatalogProvider> const catalogue = {usable, placeholder, two_vars, blank_api};
    struct Case {
        char const* id;
        ProbeResolution expected;
    } const cases[] = {
        {"acme", generic_resolution("https://api.acme.example/v1")},
        {"tmpl", UnsupportedProbe{with(needs_fields, "tmpl")}},
        {"pair", UnsupportedProbe{with(needs_fields, "pair")}},
        {"blank", UnsupportedProbe{with(no_endpoint, "blank")}},
        {"missing", UnsupportedProbe{with(no_endpoint, "missing")}},
    };
    // An unsupported provider is still a successful resolution that carries its explanation, so
    // the result is tested for success in every case.
    for (auto const& c : cases) {
        auto resolved = resolve_from_catalog_result(c.id, catalogue, "models.dev");
        ASSERT_TRUE(resolved) << c.id;
        EXPECT_EQ(*resolved, c.expected) << c.id;
    }
    // A catalogue that failed to load is an error, not an unsupported probe, because the provider
    // may well be testable once loading works. The original cause is appended to the message.
    auto unloaded = resolve_from_catalog_result("acme", std::unexpected(std::string("boom")), "models.dev");
    ASSERT_FALSE(unloaded);
    EXPECT_EQ(unloaded.error(), "Could not load models.dev to determine the key-test endpoint: boom");

    EXPECT_EQ(probe_support(usable), (ProbeSupport{true, std::nullopt}));
    // Available even with no variables and no address, because this id has its own exchange and
    // the generic requirements do not apply.
    EXPECT_EQ(probe_support(CatalogProvider{"sap-ai-core", "SAP", {}, std::nullopt, {}}),
              (ProbeSupport{true, std::nullopt}));
    EXPECT_EQ(probe_support(placeholder), (ProbeSupport{false, with(needs_fields, "tmpl")}));
    // One variable and a complete address would pass the generic rule, as they do for `acme`, so
    // here the id itself decides against it.
    EXPECT_FALSE(probe_support(CatalogProvider{"azure", "Azure", {"K"}, "https://x", {}}).available);
    EXPECT_EQ(probe_support_json({false, "why"}), Json::parse(R"({"available": false, "reason": "why"})"));
    // The reason is written as an explicit null instead of being left out, so readers of the JSON
    // find the same two members in both cases.
    EXPECT_EQ(probe_support_json({true, std::nullopt}), Json::parse(R"({"available": true, "reason": null})"));
}

// Follows the step from saved settings to the key and address to probe, including the user-facing
// error for each way it can stop.
TEST(KeyProbe, ConfiguredInput) {
    AppSettings settings;
    auto add = [&](std::string id, std::optional<std::string> key_id, std::optional<std::string> base, bool enabled) {
        OpenCodeProviderConfig e;
        e.id = std::move(id);
        e.api_key_id = std::move(key_id);
        e.base_url = std::move(base);
        e.enabled = enabled;
        settings.opencode.providers.push_back(e);
    };
    // A base address without a key id marks a local endpoint, which gets its own message because
    // there is no key that could be missing.
    add("local", std::nullopt, "http://127.0.0.1:1234/v1", true);
    add("empty", "empty-key", std::nullopt, true);
    add("unsaved", "nowhere", std::nullopt, true);
    add("off", "openai", "https://proxy.example", false);
    add("off", "other", std::nullopt, true);
    // An empty stored key is treated like one never saved, so `empty` and `unsaved` give the same
    // error. A key of one space is not empty and passes.
    settings.api_keys = {{"empty-key", ""}, {"openai", " "}, {"other", "x"}};

    struct Case {
        char const* id;
        std::string error;
    } const failures[] = {
        {"absent", "Provider 'absent' is not configured."},
        {"local", "This provider is a local endpoint — there is no API key to test."},
        {"empty", "No API key saved for this provider yet."},
        {"unsaved", "No API key saved for this provider yet."},
    };
    for (auto const& c : failures) {
        // The three later messages depend on the entry being found first, so an unknown id is
        // reported as unconfigured before keys are considered.
        auto input = configured_probe_input(settings, c.id);
        ASSERT_FALSE(input) << c.id;
        EXPECT_EQ(input.error(), c.error);
    }
    // The first entry of the id counts, disabled or not; a blank key is sent unchanged.
    auto off = configured_probe_input(settings, "off");
    // The second `off` entry is enabled and has a usable key, so getting the space and the proxy
    // address back shows that the search neither skips disabled entries nor prefers a better one.
    ASSERT_TRUE(off);
    EXPECT_EQ(off->api_key, " ");
    EXPECT_EQ(off->base_url, "https://proxy.example");
}

// Compares the dumped text instead of parsed values, which also fixes the member order. A result
// that never had an HTTP answer writes its status as null.
TEST(KeyProbe, ResultJson) {
    EXPECT_EQ(dump_json(key_probe_result_json(KeyProbeResult::accepted(200, "fine"))),
              R"({"outcome":"accepted","status":200,"message":"fine"})");
    EXPECT_EQ(dump_json(key_probe_result_json(KeyProbeResult::unavailable("no"))),
              R"({"outcome":"unavailable","status":null,"message":"no"})");
}

// The table's probes against the loopback fake.
class KeyProbeRequests : public ::testing::Test {
protected:
    // Redirects each endpoint used below to the fake. The body runs after all members are
    // constructed, so the fake already has an address to give. GoogleTest builds a new fixture for
    // each test, so recorded requests, delays and options do not carry over.
    KeyProbeRequests() {
        for (auto name : {endpoint::kOpenAi, endpoint::kAnthropic, endpoint::kGemini, endpoint::kCloudflare,
                          endpoint::kVenice, endpoint::kXai, endpoint::kGitLab})
            endpoints.set(name, fake.base());
    }

    // Runs the same two steps as a real check, resolve then execute, with no custom address. It
    // therefore suits only ids that are settled before the catalogue.
    KeyProbeResult probe(char const* id, std::string const& key = "sk-test") {
        auto resolution = resolve_before_catalog(id, std::nullopt, endpoints);
        EXPECT_TRUE(resolution) << id;
        return execute_probe(*resolution, key, options);
    }

    test::FakeHttpService fake;
    ServiceEndpoints endpoints;
    // Three seconds is ample for loopback answers and still bounds a hung test; the timeout test
    // shortens it.
    ProbeOptions options{std::chrono::milliseconds(3000)};
};

// Checks where the key travels for three kinds of placement: bearer header, a header with a fixed
// companion, and a private header.
TEST_F(KeyProbeRequests, KeyPlacement) {
    // The first two probes share this path, so they can be told apart only by their headers and
    // their order in the record.
    fake.answer("/v1/models", 200, "{}");
    fake.answer("/api/v4/user", 200, "{}");
    EXPECT_EQ(probe("openai").outcome, Outcome::Accepted);
    EXPECT_EQ(probe("anthropic").outcome, Outcome::Accepted);
    EXPECT_EQ(probe("gitlab").outcome, Outcome::Accepted);
    auto const requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].method, "GET");
    // The key must go into exactly one place. A stray bearer header would send the secret a second
    // time in a form this provider does not ask for.
    EXPECT_EQ(requests[1].header("authorization"), "");
    EXPECT_EQ(requests[1].header("x-api-key"), "sk-test");
    EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[2].header("private-token"), "sk-test");
    EXPECT_EQ(requests[2].header("authorization"), "");
}

// Shows that the body can overrule a 200 for some providers and refine a 400 for another.
// Cloudflare's 200 with status `disabled` is a rejection, and with HTML instead of JSON it is
// inconclusive, because a reply that cannot be read proves nothing either way. Google's reason is
// found anywhere in the details array, but not when details is a plain object.
TEST_F(KeyProbeRequests, AnswerChecks) {
    struct Case {
        char const* id;
        char const* path;
        int status;
        std::string body;
        Outcome outcome;
        // Cases that leave this empty are about the outcome alone; their wording is checked by a
        // neighbouring case or by the status test.
        std::string message;  // empty: not compared
    } const cases[] = {
        {"openai", "/v1/models", 200, "", Outcome::Accepted,
         "OpenAI API key accepted — the provider authenticated its model-list request."},
        {"openai", "/v1/models", 400, "", Outcome::Inconclusive, ""},
        {"xai", "/v1/models", 400, "", Outcome::Rejected, ""},
        {"openai", "/v1/models", 498, "", Outcome::Rejected, ""},
        {"openai", "/v1/models", 301, "", Outcome::Inconclusive,
         "The provider returned an unexpected response (HTTP 301); key validity is inconclusive."},
        {"google", "/v1beta/models", 400,
         R"({"error": {"details": [{"reason": "OTHER"}, {"reason": "API_KEY_INVALID"}]}})", Outcome::Rejected,
         "Google rejected this API key (HTTP 400 / API_KEY_INVALID). Check the saved key and try again."},
        {"google", "/v1beta/models", 400, R"({"error": {"details": {"reason": "API_KEY_INVALID"}}})",
         Outcome::Inconclusive,
         "Google returned HTTP 400 without its API_KEY_INVALID reason; key validity is inconclusive."},
        {"google", "/v1beta/models", 400, "not json", Outcome::Inconclusive, ""},
        {"google", "/v1beta/models", 403, "", Outcome::Inconclusive, ""},
        {"cloudflare-ai-gateway", "/client/v4/user/tokens/verify", 200,
         R"({"success": true, "result": {"status": "active"}})", Outcome::Accepted,
         "Cloudflare API token is active. The account and AI Gateway IDs were not checked."},
        {"cloudflare-ai-gateway", "/client/v4/user/tokens/verify", 200,
         R"({"success": true, "result": {"status": "disabled"}})", Outcome::Rejected,
         "Cloudflare answered the verification request, but the API token is not active."},
        {"cloudflare-ai-gateway", "/client/v4/user/tokens/verify", 200, "<html>", Outcome::Inconclusive,
         "Cloudflare answered the token verification request, but its response could not be verified; key "
         "validity is inconclusive."},
        {"cloudflare-ai-gateway", "/client/v4/user/tokens/verify", 400, "", Outcome::Rejected, ""},
        {"venice", "/api/v1/api_keys/rate_limits", 200, R"({"data": {"accessPermitted": true}})", Outcome::Accepted,
         ""},
        {"venice", "/api/v1/api_keys/rate_limits", 200, R"({"data": {"accessPermitted": false}})", Outcome::Rejected,
         "Venice authenticated this key, but inference access is not permitted for it."},
        {"venice", "/api/v1/api_keys/rate_limits", 200, R"({"data": {"accessPermitted": "yes"}})",
         Outcome::Inconclusive,
         "Venice authenticated the request, but did not return a recognizable key-access state; key usability is "
         "inconclusive."},
    };
    for (auto const& c : cases) {
        // Answers are registered again for each case and replace the earlier one for the same
        // path, so the list can revisit an endpoint with another status. The answer has to be in
        // place before the probe runs.
        fake.answer(c.path, c.status, c.body);
        auto result = probe(c.id);
        EXPECT_EQ(result.outcome, c.outcome) << c.id << " " << c.status << " " << c.body;
        // The status stays in the result even when the body decided the verdict.
        EXPECT_EQ(result.status, c.status) << c.id;
        if (!c.message.empty()) EXPECT_EQ(result.message, c.message) << c.id;
    }
}

// Separates a timeout from a failed connection. Both are inconclusive without a status, since the
// provider never judged the key, but the wording tells the user which one happened.
TEST_F(KeyProbeRequests, NoAnswer) {
    fake.answer("/v1/models", 200, "{}");
    fake.delay(std::chrono::milliseconds(2000));
    // Must stay well below the 2000 ms delay above, so that the limit expires first: 300 ms pass
    // and the fake has not answered yet.
    options.time_limit = std::chrono::milliseconds(300);
    EXPECT_EQ(probe("openai"),
              KeyProbeResult::inconclusive(std::nullopt,
                                           "The automatic key test could not reach the provider because "
                                           "the request timed out; key validity is inconclusive."));
    // Loopback is allowed over plain http, so this attempt gets as far as connecting, and it fails
    // because nothing is expected to listen on port 1.
    EXPECT_EQ(execute_probe(generic_resolution("http://127.0.0.1:1/v1"), "k", options),
              KeyProbeResult::inconclusive(std::nullopt,
                                           "The automatic key test could not reach the provider because "
                                           "the request failed; key validity is inconclusive."));
}

// Covers two kinds of refusal. An address or header that cannot form a request is inconclusive,
// while a well-formed request that would carry the key unencrypted to another machine is
// unavailable. With `///` the resolved address is just `/models`, which has no scheme or host.
TEST_F(KeyProbeRequests, RequestsThatAreNeverSent) {
    std::string const unbuildable = "Could not build the provider key-test request.";
    std::string const refused =
        "Automatic key testing is unavailable — saved keys are sent only to https addresses "
        "(plain http only to this computer), and the key-test endpoint is not one.";
    struct Case {
        char const* what;
        std::string base;
        std::string key;
        KeyProbeResult expected;
    } const cases[] = {
        {"no address left", "///", "k", KeyProbeResult::inconclusive(std::nullopt, unbuildable)},
        {"another scheme", "ftp://127.0.0.1/v1", "k", KeyProbeResult::inconclusive(std::nullopt, unbuildable)},
        {"a key that would split the header", fake.base() + "/v1", "k\r\nX-Injected: 1",
         KeyProbeResult::inconclusive(std::nullopt, unbuildable)},
        {"plain http to another machine", "http://192.0.2.1/v1", "k", KeyProbeResult::unavailable(refused)},
        {"plain http to a name", "http://llm.example/v1", "k", KeyProbeResult::unavailable(refused)},
    };
    for (auto const& c : cases)
        EXPECT_EQ(execute_probe(generic_resolution(c.base), c.key, options), c.expected) << c.what;
    // Outcomes alone would not prove that nothing left the process; the empty record rules out a
    // request to the fake.
    EXPECT_TRUE(fake.requests().empty());
}

// The saved secret here is a JSON document, not a bare key. It is parsed and checked before any
// network use, then its id and secret are exchanged for a token, and only a usable token in the
// answer counts as acceptance.
TEST_F(KeyProbeRequests, SapServiceKey) {
    // The secret is inserted as a raw JSON literal with its own quotes, which lets a case pass
    // blanks. The `extra` member shows that unknown fields are tolerated, whereas a repeated known
    // one makes the document invalid.
    auto key = [&](std::string url, std::string secret = R"("s3cret")") {
        return R"({"clientid": "cid", "clientsecret": )" + secret + R"(, "url": ")" + url + R"(", "extra": 1})";
    };
    // The slashes must be trimmed before the token path is added. The path check below would
    // otherwise see more than `/oauth/token`.
    std::string const url = fake.base() + "///";
    struct Case {
        char const* what;
        std::string service_key;
        // Zero also selects the expected number of new requests, so rejecting a malformed document
        // locally is verified as well as its message.
        int status;  // 0: no request expected
        std::string body;
        KeyProbeResult expected;
    } const cases[] = {
        {"not JSON", "clientid=x", 0, "",
         KeyProbeResult::rejected(std::nullopt,
                                  "The saved AICORE_SERVICE_KEY is not a valid SAP AI Core service-key JSON object.")},
        {"missing secret", R"({"clientid": "c", "url": "https://x"})", 0, "",
         KeyProbeResult::rejected(std::nullopt,
                                  "The saved AICORE_SERVICE_KEY is not a valid SAP AI Core service-key JSON object.")},
        {"repeated member", R"({"clientid": "c", "clientid": "d", "clientsecret": "s", "url": "https://x"})", 0, "",
         KeyProbeResult::rejected(std::nullopt,
                                  "The saved AICORE_SERVICE_KEY is not a valid SAP AI Core service-key JSON object.")},
        {"blank secret", key(url, R"("  ")"), 0, "",
         KeyProbeResult::rejected(std::nullopt,
                                  "The saved SAP AI Core service key is missing clientid, clientsecret, or url.")},
        {"invalid url", key("not a url"), 0, "",
         KeyProbeResult::rejected(std::nullopt, "The SAP AI Core service key contains an invalid OAuth URL.")},
        {"token", key(url), 200, R"({"access_token": "tok"})",
         KeyProbeResult::accepted(
             200, "SAP AI Core service key accepted — its OAuth client-credentials exchange succeeded.")},
        {"blank token", key(url), 200, R"({"access_token": " "})",
         KeyProbeResult::inconclusive(200,
                                      "SAP AI Core answered successfully, but did not return an OAuth access "
                                      "token; credential validity is inconclusive.")},
        {"bad request", key(url), 400, "",
         KeyProbeResult::rejected(400,
                                  "The provider rejected this key (HTTP 400). Check the saved key and try again.")},
        {"unauthorised", key(url), 401, "",
         KeyProbeResult::rejected(401,
                                  "The provider rejected this key (HTTP 401). Check the saved key and try again.")},
        {"forbidden", key(url), 403, "", classify_status(403, "", {})},
    };
    for (auto const& c : cases) {
        // The record grows across all cases, so each one is measured against the count taken just
        // before it. A case with a status adds one request, and the others add none.
        auto const before = fake.requests().size();
        fake.answer("/oauth/token", c.status, c.body);
        EXPECT_EQ(execute_probe(SapOAuthProbe{}, c.service_key, options), c.expected) << c.what;
        auto const requests = fake.requests();
        ASSERT_EQ(requests.size(), before + (c.status ? 1 : 0)) << c.what;
        // Without a request there is nothing to inspect, and the last record would belong to an
        // earlier case.
        if (!c.status) continue;
        auto const& sent = requests.back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, "/oauth/token");
        // The id and secret travel in the authorization header, so the form body names only the
        // grant type.
        EXPECT_EQ(sent.body, "grant_type=client_credentials");
        EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(sent.header("authorization"), "Basic Y2lkOnMzY3JldA==");  // cid:s3cret
    }
    // The OAuth address follows the same rule as other endpoints: plain http to a named host is
    // refused, although the service key itself is well formed.
    EXPECT_EQ(execute_probe(SapOAuthProbe{}, key("http://sap.example/"), options).outcome, Outcome::Unavailable);
}

}  // namespace
}  // namespace ravel::providers
