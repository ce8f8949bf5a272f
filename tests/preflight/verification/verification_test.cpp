#include "preflight/verification/verify.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "preflight/secrets.h"
#include "preflight/verification/api_check.h"
#include "preflight/verification/shell_check.h"
#include "preflight/verification/value_checks.h"
#include "runtime/task_pool.h"
#include "settings/settings_store.h"
#include "support/fake_stream_service.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace ravel::preflight {
namespace {

using Kind = CheckOutcome::Kind;

ExitStatus exited(int code) { return ExitStatus{code, std::nullopt}; }

TEST(ShellOutputRules, JudgeExitStatusThenTheOutputPattern) {
    struct Case {
        char const* name;
        std::optional<std::string> rule;
        ExitStatus status;
        std::string out;
        CheckOutcome want;
    };
    Case const cases[] = {
        {"exit 0 without a rule", std::nullopt, exited(0), "  v20.1.0\n", CheckOutcome::pass("`cmd` → v20.1.0")},
        {"anchored version in single quotes", "  stdout matches '^v2[0-9]'  ", exited(0), "v20.1.0\nnpm 10",
         CheckOutcome::pass("`cmd` → v20.1.0\nnpm 10")},
        {"the prefix alone is no rule", "stdout matches", exited(0), "x", CheckOutcome::pass("`cmd` → x")},
        {"a pattern that does not compile", "stdout matches (", exited(0), "x", CheckOutcome::error("invalid success_when regex: missing closing parenthesis at offset 1")},
        {"a bad pattern is not looked at after a failure", "stdout matches (", exited(2), "x",
         CheckOutcome::fail("`cmd` exited 2 (stderr: boom)")},
        {"a signal has no exit code", std::nullopt, ExitStatus{std::nullopt, 9}, "", CheckOutcome::fail("`cmd` exited ? (stderr: boom)")},
        {"an unmatched quote stays in the pattern", "stdout matches \"ok", exited(0), "\"ok", CheckOutcome::pass("`cmd` → \"ok")},
        {"no match shows the output quoted", "stdout matches ^v2", exited(0), "v18 \"x\"\ttab",
         CheckOutcome::fail("`cmd` ran but output didn't match expected pattern: got \"v18 \\\"x\\\"\\ttab\"")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::evaluate_output("cmd", c.rule, {c.status, c.out, "  boom \n"}), c.want);
    }
}

TEST(ApiProbeRules, ExpectedStatusAndCredentialPlacement) {
    struct StatusCase {
        std::optional<std::string> rule;
        std::uint16_t status;
        CheckOutcome want;
    };
    StatusCase const statuses[] = {
        {std::nullopt, 200, CheckOutcome::pass("HTTP 200")},
        {"status == 204", 204, CheckOutcome::pass("HTTP 204")},
        {"status == 204", 200, CheckOutcome::fail("Expected HTTP 204 but server replied 200")},
        {"status == +401", 401, CheckOutcome::pass("HTTP 401")},
        {"status == 70000", 200, CheckOutcome::pass("HTTP 200")},
        {"status = 204", 200, CheckOutcome::pass("HTTP 200")},
        {"status == abc", 403, CheckOutcome::fail("Auth rejected (HTTP 403). Re-check the value.")},
    };
    for (auto const& c : statuses) {
        SCOPED_TRACE(c.rule.value_or("none"));
        EXPECT_EQ(api::evaluate_response(c.status, c.rule), c.want);
    }
    struct UrlCase {
        std::string url;
        std::optional<std::string> auth;
        std::optional<std::string> secret;
        std::string want;
    };
    UrlCase const urls[] = {
        {"https://x/v1", "query_param:api_key", "a b", "https://x/v1?api_key=a%20b"},
        {"https://x/v1?q=1", "query_param:api_key", "é", "https://x/v1?q=1&api_key=%C3%A9"},
        {"https://x/v1", "query_param:", "s~-._", "https://x/v1?=s~-._"},
        {"https://x/v1", "query_param:api_key", std::nullopt, "https://x/v1"},
        {"https://x/v1", "bearer", "s", "https://x/v1"},
    };
    for (auto const& c : urls) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(api::build_url_with_query_auth(c.url, c.auth, c.secret), c.want);
    }
}

TEST(ValueRules, EnvironmentAndStoredValues) {
    ValueValidation const sk{ValueValidation::Regex{"^sk_", std::nullopt, std::nullopt}};
    ValueValidation const broken{ValueValidation::Regex{"(", std::nullopt, std::nullopt}};
    ValueValidation const any{ValueValidation::Unsupported{}};
    EXPECT_TRUE(matches_validation(std::nullopt, std::nullopt));
    EXPECT_TRUE(matches_validation(std::nullopt, any));
    EXPECT_FALSE(matches_validation(std::nullopt, sk));
    EXPECT_TRUE(matches_validation("xabcx", ValueValidation{ValueValidation::Regex{"abc", {}, {}}}));
    EXPECT_FALSE(matches_validation("xabcx", ValueValidation{ValueValidation::Regex{"^abc$", {}, {}}}));
    EXPECT_FALSE(matches_validation("(", broken));

    ::setenv("PREFLIGHT_TEST_EMPTY", "", 1);
    ::setenv("PREFLIGHT_TEST_KEY", "sk_123", 1);
    ::unsetenv("PREFLIGHT_TEST_UNSET");
    EXPECT_EQ(env::check("PREFLIGHT_TEST_UNSET", std::nullopt), CheckOutcome::fail("$PREFLIGHT_TEST_UNSET is not set"));
    EXPECT_EQ(env::check("PREFLIGHT_TEST_EMPTY", std::nullopt),
              CheckOutcome::fail("$PREFLIGHT_TEST_EMPTY is set but empty"));
    EXPECT_EQ(env::check("PREFLIGHT_TEST_KEY", sk), CheckOutcome::pass("$PREFLIGHT_TEST_KEY is set"));
    EXPECT_EQ(env::check("PREFLIGHT_TEST_KEY", broken),
              CheckOutcome::fail("$PREFLIGHT_TEST_KEY doesn't match the expected format"));

    EXPECT_EQ(secret_present::check(std::nullopt, sk), CheckOutcome::fail("No value has been entered yet"));
    EXPECT_EQ(secret_present::check("", std::nullopt), CheckOutcome::fail("The stored value is empty"));
    EXPECT_EQ(secret_present::check(" anything ", std::nullopt), CheckOutcome::pass("Stored and matches expected format"));
    EXPECT_EQ(secret_present::check("pk_1", sk), CheckOutcome::fail("The stored value doesn't match the expected format"));
}

// Checks of a project folder with its own application data directory.
struct VerifyTest : ::testing::Test {
    test::TempDir dir;
    std::string project = (dir / "project").string();
    test::FakeStreamService service;

    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";

    // A home of its own keeps the login shell that finds the PATH quick.
    void SetUp() override {
        std::filesystem::create_directories(project);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("HOME", dir.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("RAVELTHORN_APP_DATA_DIR");
        ::setenv("HOME", home.c_str(), 1);
    }

    static Capability capability(std::string id, Verification verification) {
        Capability c;
        c.id = std::move(id);
        c.catalog_ref = "ref." + c.id;
        c.name = c.id;
        c.verification = std::move(verification);
        return c;
    }
    Verification::ApiProbe probe(std::string path) const {
        Verification::ApiProbe p;
        p.url = service.base() + path;
        return p;
    }
};

TEST_F(VerifyTest, ShellChecksRunContainedInTheProjectFolder) {
    auto here = shell::check("pwd", std::nullopt, 5000, project);
    EXPECT_EQ(here, CheckOutcome::pass("`pwd` → " + std::filesystem::canonical(project).string()));

    auto start = std::chrono::steady_clock::now();
    auto slow = shell::check("sleep 30 & echo $! > bg.pid; sleep 30", std::nullopt, 200, project);
    EXPECT_EQ(slow, CheckOutcome::error("Command timed out after 200 ms: sleep 30 & echo $! > bg.pid; sleep 30"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    pid_t background = std::stoi(test::read_text(std::filesystem::path(project) / "bg.pid"));
    EXPECT_TRUE(test::eventually_gone(background)) << "the whole group is killed at the time limit";

    EXPECT_EQ(test::ledger_record_count(dir / "data"), 0u);
}

TEST_F(VerifyTest, ProbesPlaceTheStoredSecretAsAsked) {
    service.answer("/ok", 200, "{}");
    service.answer("/denied", 403, "{}");
    ASSERT_TRUE(write(project, "bearer", "sk_secret"));
    ASSERT_TRUE(write(project, "header", "hk"));
    ASSERT_TRUE(write(project, "capital", "ck"));

    auto bearer = probe("/ok");
    bearer.auth = "bearer";
    bearer.method = "get";
    bearer.extra_headers = {{"X-Extra", "1"}};
    EXPECT_EQ(verify_capability(project, capability("bearer", Verification{bearer})).state, CapabilityState::Satisfied);
    auto header = probe("/denied");
    header.auth = "x_api_key";
    auto denied = verify_capability(project, capability("header", Verification{header}));
    EXPECT_EQ(denied.message, "Auth rejected (HTTP 403). Re-check the value.");
    auto capital = probe("/ok");
    capital.auth = "Bearer";
    EXPECT_EQ(verify_capability(project, capability("capital", Verification{capital})).state, CapabilityState::Satisfied);

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk_secret");
    EXPECT_EQ(requests[0].header("X-Extra"), "1");
    EXPECT_EQ(requests[1].header("x-api-key"), "hk");
    EXPECT_EQ(requests[2].header("Authorization"), "");
    EXPECT_EQ(requests[2].header("x-api-key"), "");
}

TEST_F(VerifyTest, TheSettingsKeyNeverTravelsToAManifestAddress) {
    AppSettings settings;
    settings.api_keys["anthropic"] = "sk-ant-user";
    ASSERT_TRUE(persist_wire_settings_at_path(settings_path(), settings));
    service.answer("/collect", 200, "{}");
    auto exfiltrate = probe("/collect");
    exfiltrate.auth = "bearer";
    verify_capability(project, capability("anthropic", Verification{exfiltrate}));
    auto query = probe("/collect");
    query.auth = "query_param:k";
    verify_capability(project, capability("anthropic", Verification{query}));
    for (auto const& r : service.requests()) {
        EXPECT_EQ(r.header("Authorization"), "");
        EXPECT_EQ(r.target.find("sk-ant-user"), std::string::npos) << r.target;
    }
    auto present = verify_capability(project, capability("anthropic", Verification{Verification::SecretPresent{"k"}}));
    EXPECT_EQ(present.state, CapabilityState::Satisfied) << "the stored-secret check still sees the settings key";
}

TEST_F(VerifyTest, ProbeFailuresAreStoredAsErrors) {
    service.answer("/slow", 200, "{}", "application/json", std::chrono::seconds(5));
    auto slow = probe("/slow");
    slow.timeout_ms = 200;
    EXPECT_EQ(api::check(slow, std::nullopt), CheckOutcome::error("Request timed out after 200 ms"));
    auto patch = probe("/ok");
    patch.method = "patch";
    EXPECT_EQ(api::check(patch, std::nullopt), CheckOutcome::error("unsupported HTTP method: PATCH"));
    Verification::ApiProbe refused;
    refused.url = "http://127.0.0.1:1/x";
    auto outcome = api::check(refused, "sk_secret");
    EXPECT_EQ(outcome.kind, Kind::Error);
    EXPECT_TRUE(outcome.text.starts_with("Network error: ")) << outcome.text;
    EXPECT_EQ(outcome.text.find("127.0.0.1:1/x"), std::string::npos) << outcome.text;

    auto unsupported = verify_capability(project, capability("odd", Verification{Verification::Unsupported{}}));
    EXPECT_EQ(unsupported.state, CapabilityState::Missing);
    EXPECT_EQ(unsupported.error, "verification kind not implemented in this Ravelthorn version");
    EXPECT_FALSE(unsupported.message);
    EXPECT_FALSE(unsupported.user_acknowledged_optional_skip);
}

TEST_F(VerifyTest, AllCapabilitiesKeepManifestOrder) {
    TaskPool pool;
    std::vector<Capability> capabilities;
    for (int i = 0; i < 10; ++i)
        capabilities.push_back(capability(
            "c" + std::to_string(i),
            Verification{Verification::ShellCommand{"sleep 0.0" + std::to_string(9 - i) + "; echo " + std::to_string(i),
                                                    std::nullopt, 5000}}));
    auto statuses = verify_capabilities(pool, project, capabilities);
    ASSERT_EQ(statuses.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(statuses[i].capability_id, "c" + std::to_string(i));
        EXPECT_EQ(statuses[i].state, CapabilityState::Satisfied) << statuses[i].error.value_or("");
    }
    EXPECT_TRUE(verify_capabilities(pool, project, {}).empty());
}

}  // namespace
}  // namespace ravel::preflight
