/*
 * Checks how the text an installed CLI prints becomes a version, how that version is judged
 * against the latest release, and how the latest release is fetched and remembered. Parsing, the
 * supported minimum and the verdict are tested first, then the status record that carries them.
 * The last tests point fetch_latest_version at a loopback registry, whose hit counter tells a
 * cached answer from a fresh one.
 */
#include "agents/claude_code/cli_version.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "support/fake_npm_registry.h"
#include "app_state/app_state.h"
#include "json/json.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;

SemVer semver_of(std::string_view text) { return SemVer::parse(text).value(); }

// Goes through the parsed form and back, so a match also shows what was dropped: "claude-code
// v2.0.14" comes back as "2.0.14", while a pre-release and build suffix stay.
std::optional<std::string> parsed_text(std::string_view text) {
    auto parsed = parse_version(text);
    if (!parsed) return std::nullopt;
    return version_text(*parsed);
}

TEST(CliVersion, ReadsTheVersionText) {
    // An empty want means the text must be refused. Case matters, one lower-case v may lead, and
    // all three numbers are needed.
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    } const cases[] = {
        {"2.1.3 (Claude Code)", "2.1.3"},
        {"claude-code 2.1.3", "2.1.3"},
        {"claude-code v2.0.14", "2.0.14"},
        {"  v2.1.3-beta.1+b5 \n", "2.1.3-beta.1+b5"},
        {"claude-code", std::nullopt},  // 11 bytes: no prefix to drop
        {"Claude-Code 2.1.3", std::nullopt},
        {"V2.1.3", std::nullopt},
        {"vv2.1.3", std::nullopt},
        {"2.1", std::nullopt},
        {"02.1.3", std::nullopt},
        {"", std::nullopt},
        {"claude-code ", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(parsed_text(c.text), c.want) << '"' << c.text << '"';
}

TEST(CliVersion, ClassifiesAgainstTheLatestRelease) {
    SemVer const latest = semver_of("2.1.20");
    // The minimum lies ten patches below the latest: 20 - 10 = 10. For 2.1.4 that would pass below
    // zero, so it stops at 2.1.0, and a suffix on the latest is not carried over.
    EXPECT_EQ(version_text(minimum_supported_version(latest)), "2.1.10");
    EXPECT_EQ(version_text(minimum_supported_version(semver_of("2.1.4"))), "2.1.0");
    EXPECT_EQ(version_text(minimum_supported_version(semver_of("2.1.4-rc.1+x"))), "2.1.0");

    auto minor_text = [](std::string_view installed) {
        return fmt::format("Detected v{}, minimum supported is v2.1.10 (latest v2.1.20).", installed);
    };
    // Order follows semantic versioning: 2.1.10-beta.1 sorts before 2.1.10 and is outdated, while
    // build metadata carries no weight. A patch beyond the latest, such as 2.1.25, is still
    // supported; a higher minor or major gives unknown, each with its own wording.
    struct Case {
        std::string_view installed;
        CliSupport want;
    } const cases[] = {
        {"2.1.10", CliSupport::supported()},
        {"2.1.25", CliSupport::supported()},
        {"2.1.10+build.7", CliSupport::supported()},
        {"2.1.9", CliSupport::outdated(minor_text("2.1.9"))},
        {"2.1.10-beta.1", CliSupport::outdated(minor_text("2.1.10-beta.1"))},
        {"2.0.99", CliSupport::outdated(minor_text("2.0.99"))},
        {"2.2.0", CliSupport::unknown("Detected v2.2.0, which is ahead of the latest known release v2.1.20. "
                                      "Proceeding optimistically.")},
        {"3.0.0", CliSupport::unknown("Detected v3.0.0, which is newer than the latest known release v2.1.20. "
                                      "Proceeding optimistically.")},
        {"1.9.9", CliSupport::outdated("Detected v1.9.9, but the supported major release is v2.x. Latest is v2.1.20.")},
    };
    for (auto const& c : cases) EXPECT_EQ(classify(semver_of(c.installed), latest), c.want) << c.installed;
}

// Support starts as the unchecked verdict, which apply_classification is expected to replace; the
// latest and minimum versions stay unset.
ClaudeStatus installed_with(std::optional<std::string> parsed) {
    ClaudeStatus s;
    s.installed = true;
    s.version = parsed;
    s.parsed_version = parsed;
    s.support = CliSupport::unknown(kCompatibilityNotChecked);
    s.binary_path = "/bin/claude";
    return s;
}

TEST(CliVersion, AppliesTheVerdictToTheStatusRecord) {
    ClaudeStatus absent;
    absent.support = CliSupport::unknown("x");
    apply_classification(absent, semver_of("2.1.20"));
    EXPECT_EQ(absent.support, CliSupport::not_installed());
    EXPECT_FALSE(absent.latest_version);

    // A missing parsed version and a text that is no version get the same verdict, and neither
    // records the latest release, though it is known.
    for (auto parsed : {std::optional<std::string>(), std::optional<std::string>("garbage")}) {
        ClaudeStatus s = installed_with(parsed);
        apply_classification(s, semver_of("2.1.20"));
        EXPECT_EQ(s.support, CliSupport::unknown("Could not parse the installed CLI version. Stream-json "
                                                 "compatibility will be probed at session start."));
        EXPECT_FALSE(s.latest_version);
        EXPECT_FALSE(s.min_supported_version);
    }

    ClaudeStatus known = installed_with("2.1.15");
    apply_classification(known, semver_of("2.1.20"));
    EXPECT_EQ(known.latest_version, "2.1.20");
    EXPECT_EQ(known.min_supported_version, "2.1.10");
    EXPECT_EQ(known.support, CliSupport::supported());

    // Without a latest release a fixed minimum of 2.1.116 applies, so 2.1.115 is one patch short,
    // and the record shows that minimum.
    ClaudeStatus old_one = installed_with("2.1.115");
    apply_classification(old_one, std::nullopt);
    EXPECT_EQ(old_one.support, CliSupport::outdated("Detected v2.1.115; minimum verified version is v2.1.116. "
                                                    "(Could not reach the npm registry to confirm latest.)"));
    EXPECT_EQ(old_one.min_supported_version, "2.1.116");
    EXPECT_FALSE(old_one.latest_version);

    // Meeting the fixed minimum gives unknown, not supported, as long as the latest release is
    // unconfirmed.
    ClaudeStatus verified = installed_with("2.1.116");
    apply_classification(verified, std::nullopt);
    EXPECT_EQ(verified.support,
              CliSupport::unknown("Could not reach the npm registry to verify the latest CLI version. Proceeding "
                                  "optimistically \u2014 stream-json will be probed at session start."));
    EXPECT_FALSE(verified.latest_version);
}

TEST(CliVersion, StatusRecordJsonHasEveryKeyInOrder) {
    ClaudeStatus s;
    // Compared as one string, so a missing or misplaced key fails. Unset values are written as
    // null, but support has no reason key for kinds without one.
    EXPECT_EQ(dump_json(claude_status_to_json(s)),
              R"({"installed":false,"version":null,"parsed_version":null,"latest_version":null,)"
              R"("min_supported_version":null,"support":{"kind":"notInstalled"},"authenticated":false,)"
              R"("binary_path":null})");
    s = installed_with("2.1.3");
    s.support = CliSupport::outdated("old");
    s.latest_version = "2.1.20";
    EXPECT_EQ(dump_json(claude_status_to_json(s)),
              R"({"installed":true,"version":"2.1.3","parsed_version":"2.1.3","latest_version":"2.1.20",)"
              R"("min_supported_version":null,"support":{"kind":"outdated","reason":"old"},"authenticated":false,)"
              R"("binary_path":"/bin/claude"})");
    EXPECT_EQ(dump_json(cli_support_to_json(CliSupport::supported())), R"({"kind":"supported"})");
    EXPECT_EQ(dump_json(cli_support_to_json(CliSupport::unknown("u"))), R"({"kind":"unknown","reason":"u"})");
}

TEST(CliVersion, LatestReleaseIsCachedForSixHours) {
    test::FakeNpmRegistry registry;
    LatestVersionCache cache;
    ASSERT_EQ(version_text(fetch_latest_version(cache, registry.base()).value()), "2.1.348");
    EXPECT_EQ(registry.hits(), 1);
    EXPECT_EQ((*cache.lock())->version, "2.1.348");

    registry.answer(200, R"({"version":"2.1.400"})");
    EXPECT_EQ(version_text(fetch_latest_version(cache, registry.base()).value()), "2.1.348");
    EXPECT_EQ(registry.hits(), 1);

    (*cache.lock())->fetched_at -= kClaudeLatestVersionMaxAge - 1s;
    // The entry is now one second short of the maximum age, plus the time the test has taken, so
    // these steps must run in under a second. Taking off the last second below makes it expire.
    EXPECT_EQ(version_text(fetch_latest_version(cache, registry.base()).value()), "2.1.348");
    EXPECT_EQ(registry.hits(), 1);
    (*cache.lock())->fetched_at -= 1s;
    EXPECT_EQ(version_text(fetch_latest_version(cache, registry.base()).value()), "2.1.400");
    EXPECT_EQ(registry.hits(), 2);
}

TEST(CliVersion, UnusableRegistryAnswersGiveNothingAndKeepTheCache) {
    test::FakeNpmRegistry registry;
    LatestVersionCache cache;
    // Past the maximum age, so each fetch has to ask the registry.
    auto const stale = std::chrono::steady_clock::now() - kClaudeLatestVersionMaxAge - 1s;
    *cache.lock() = ClaudeVersionCache{"2.1.300", stale};
    // A good version under status 500 or 404 is still refused. Under 200 the body must be an
    // object with a full version string, without the v that CLI output may carry.
    struct Case {
        int status;
        std::string body;
    } const cases[] = {
        {200, R"({"version":"2.1"})"},  {200, R"({"version":"v2.1.3"})"}, {200, R"({"version":2})"},
        {200, R"({"name":"x"})"},      {200, "not json"},                {500, R"({"version":"2.1.3"})"},
        {404, R"({"version":"2.1.3"})"}, {200, R"(["2.1.3"])"},
    };
    for (auto const& c : cases) {
        registry.answer(c.status, c.body);
        EXPECT_FALSE(fetch_latest_version(cache, registry.base())) << c.status << " " << c.body;
        EXPECT_EQ((*cache.lock())->version, "2.1.300");
        // The unchanged time shows that a failure does not renew the old entry.
        EXPECT_EQ((*cache.lock())->fetched_at, stale);
    }
    // Nothing listens there.
    EXPECT_FALSE(fetch_latest_version(cache, "http://127.0.0.1:1"));
}

TEST(CliVersion, SlowRegistryIsGivenUpAfterFiveSeconds) {
    test::FakeNpmRegistry registry;
    // Longer than the upper bound below, so waiting for the answer would fail the test. The
    // registry's destructor cuts the remaining delay short.
    registry.delay(7s);
    LatestVersionCache cache;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch_latest_version(cache, registry.base()));
    auto const took = std::chrono::steady_clock::now() - start;
    // The lower bound rules out a failure that came at once, such as a refused connection.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 6500ms);
    EXPECT_FALSE(*cache.lock());
}

}  // namespace
}  // namespace ravel::agents::claude_code
