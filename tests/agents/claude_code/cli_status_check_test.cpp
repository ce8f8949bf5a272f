/*
 * Tests the status check, the authentication check and the override setter against fake CLIs, a
 * local npm registry and a settings file in a temporary directory. A full check finds a binary,
 * reads its version, compares that with the latest release, probes --help if the verdict is still
 * open, and asks for the login state. Each test observes the result together with its side
 * effects: the processes started, registry hits, the remembered path, the stored settings and the
 * save notifications. The fixture keeps the caches, so they carry over between calls within one
 * test.
 */
#include "agents/claude_code/cli_status_check.h"

#include <gtest/gtest.h>

#include "support/fake_npm_registry.h"
#include "agents/claude_code/probe_fixture.h"
#include "app_state/app_state.h"
#include "settings/project_context_hook.h"
#include "settings/settings_store.h"

namespace ravel::agents::claude_code {
namespace {

namespace fs = std::filesystem;

// Counts the settings notifications.
struct CountingHook final : ProjectContextHook {
    int saved = 0;
    void on_settings_saved(Shell*) override { ++saved; }
};

// The context is built anew for each call, while the version cache, the remembered path and the
// hook live here. That is how a second check in the same test can find what the first one left.
struct StatusCheck : ProbeTest {
    test::FakeNpmRegistry registry;
    LatestVersionCache latest;
    ResolvedClaudePath resolved;
    CountingHook hook;
    fs::path const home = dir / "home";

    void SetUp() override {
        // The base fixture is set up first, and then the data directory is redirected, so that
        // settings are read and written inside this test's temporary directory.
        ProbeTest::SetUp();
        vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    }

    // Detection looks only in the test's home directory.
    CliStatusContext context() {
        DetectionPlaces places;
        places.home = home;
        return CliStatusContext{latest, resolved, hook, registry.base(), places, env};
    }

    void install_detected() { test::install_fake_claude(home / ".local/bin"); }
    std::string detected_path() const { return (home / ".local/bin/claude").string(); }
    // Copies the path out while the temporary returned by lock() still exists, so the caller holds
    // a value of its own.
    std::optional<std::string> resolved_path() { return *resolved.lock(); }
    std::optional<std::string> stored_override() { return get_settings().value().claude_binary_override; }
    // The modes come in the order of the recorded runs, so a test can check both which probes ran
    // and their sequence.
    std::vector<std::string> run_modes() {
        std::vector<std::string> modes;
        for (auto const& run : runs()) modes.push_back(run.mode());
        return modes;
    }
};

TEST_F(StatusCheck, NothingInstalledStartsNothing) {
    *resolved.lock() = "/earlier/claude";
    ClaudeStatus s = check_claude_status(context());
    EXPECT_EQ(s, ClaudeStatus{});
    EXPECT_EQ(registry.hits(), 0);
    EXPECT_TRUE(runs().empty());
    // Finding no CLI does not clear a path remembered earlier.
    EXPECT_EQ(resolved_path(), "/earlier/claude");
}

TEST_F(StatusCheck, ClassifiesProbesAndRemembersTheDetectedCli) {
    install_detected();
    ClaudeStatus s = check_claude_status(context());
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.binary_path, detected_path());
    EXPECT_EQ(s.latest_version, "2.1.348");
    // The minimum follows the latest release, here ten patch numbers below 2.1.348. When the
    // registry gives no answer a fixed minimum applies, as the next test shows.
    EXPECT_EQ(s.min_supported_version, "2.1.338");
    EXPECT_EQ(s.support, CliSupport::supported());
    EXPECT_TRUE(s.authenticated);
    EXPECT_EQ(resolved_path(), detected_path());
    // A supported verdict needs no help probe.
    EXPECT_EQ(run_modes(), (std::vector<std::string>{"version", "auth"}));

    // The latest release comes from the cache the second time.
    vars.set("FAKE_CLAUDE_AUTH_STDOUT", R"({"loggedIn":false})").set("FAKE_CLAUDE_AUTH_EXIT", "1");
    s = check_claude_status(context());
    EXPECT_EQ(registry.hits(), 1);
    EXPECT_FALSE(s.authenticated);
}

TEST_F(StatusCheck, UndecidedVersionIsSettledByTheHelpProbe) {
    install_detected();
    // With the registry failing there is no latest release to compare with, so the version alone
    // leaves the verdict open and the help probe decides. The help text set below lacks
    // stream-json, which makes it outdated.
    registry.answer(500, "");
    vars.set("FAKE_CLAUDE_HELP_STDOUT", "--input-format --output-format");
    ClaudeStatus s = check_claude_status(context());
    EXPECT_EQ(s.min_supported_version, "2.1.116");
    EXPECT_EQ(s.support,
              CliSupport::outdated("The installed CLI does not advertise the stream-json protocol that Ravelthorn "
                                   "requires (missing: stream-json). This typically means the CLI is too old."));
    EXPECT_EQ(run_modes(), (std::vector<std::string>{"version", "help", "auth"}));
    // An outdated verdict does not cut the check short, and the login state is still asked for and
    // reported.
    EXPECT_TRUE(s.authenticated);
}

TEST_F(StatusCheck, UsesAValidOverrideAndFallsBackSilently) {
    install_detected();
    auto other = test::install_fake_claude(dir / "chosen");
    ASSERT_TRUE(set_claude_binary_override(context(), other.string()));

    EXPECT_EQ(check_claude_status(context()).binary_path, other.string());
    // Removing the chosen binary makes the stored override invalid. The next check then uses the
    // detected CLI and remembers that path, but leaves the setting as it was, so the user's choice
    // is not lost.
    fs::remove(other);
    ClaudeStatus s = check_claude_status(context());
    EXPECT_EQ(s.binary_path, detected_path());
    EXPECT_EQ(resolved_path(), detected_path());
    EXPECT_EQ(stored_override(), other.string());
}

TEST_F(StatusCheck, OverrideMustBeAWorkingCli) {
    std::string const missing = (dir / "no such" / "claude").string();
    // A path that does not exist and a program that exits with 2 are refused with the same
    // message, so the caller learns the path but not the cause.
    EXPECT_EQ(set_claude_binary_override(context(), missing),
              std::unexpected("No valid Claude binary found at: " + missing));
    EXPECT_EQ(set_claude_binary_override(context(), script("broken", "exit 2").string()).error(),
              "No valid Claude binary found at: " + (dir / "broken").string());
    // A refused override must leave no trace: no settings file, no remembered path and no
    // notification.
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_FALSE(resolved_path());
    EXPECT_EQ(hook.saved, 0);
}

TEST_F(StatusCheck, LoggedOutOrOutdatedOverrideIsStoredAllTheSame) {
    // Other settings written before survive the override's write.
    ASSERT_TRUE(modify_settings_at_path(settings_path(), [](AppSettings& s) -> SettingsResult<void> {
        s.theme = "night";
        return {};
    }));
    // Storing an override requires a CLI that answers with a version, not one that is logged in or
    // recent enough. Version 1.0.3 is classified as outdated and the path is stored regardless.
    vars.set("FAKE_CLAUDE_AUTH_STDOUT", R"({"loggedIn":false})")
        .set("FAKE_CLAUDE_AUTH_EXIT", "1")
        .set("FAKE_CLAUDE_VERSION_STDOUT", "1.0.3 (Claude Code)");
    auto chosen = test::install_fake_claude(dir / "chosen");
    auto s = set_claude_binary_override(context(), chosen.string());
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->authenticated);
    EXPECT_EQ(s->support.kind, CliSupport::Kind::Outdated);
    EXPECT_EQ(stored_override(), chosen.string());
    EXPECT_EQ(get_settings().value().theme, "night");
    EXPECT_EQ(resolved_path(), chosen.string());
    // The hook fires once, for the override. The direct write of the theme above does not go
    // through the context and so is not counted.
    EXPECT_EQ(hook.saved, 1);
}

TEST_F(StatusCheck, AuthStatusIsTheProbeAnswerOrFalseWithoutACli) {
    EXPECT_EQ(check_claude_auth_status(context()), false);
    EXPECT_TRUE(runs().empty());

    install_detected();
    struct Case {
        char const* name;
        char const* stdout_text;
        char const* exit_code;
        std::expected<bool, std::string> want;
    } const cases[] = {
        {"logged in", R"({"loggedIn":true,"authMethod":"api_key"})", "0", true},
        {"logged out", R"({"loggedIn":false})", "1", false},
        {"not JSON", "Please log in", "0",
         std::unexpected(std::string("`claude auth status --json` returned invalid JSON"))},
        {"a login with a failure status", R"({"loggedIn":true})", "1",
         std::unexpected(std::string("`claude auth status --json` reported a login but exited unsuccessfully"))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        vars.set("FAKE_CLAUDE_AUTH_STDOUT", c.stdout_text).set("FAKE_CLAUDE_AUTH_EXIT", c.exit_code);
        EXPECT_EQ(check_claude_auth_status(context()), c.want);
    }
    // A read-only check: it leaves the cache, the settings and the registry alone.
    EXPECT_FALSE(resolved_path());
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_EQ(registry.hits(), 0);
}

TEST_F(StatusCheck, AuthStatusPrefersTheCacheThenAValidOverride) {
    install_detected();
    auto chosen = test::install_fake_claude(dir / "chosen");
    auto cached = test::install_fake_claude(dir / "cached");
    // Lists the program path of each authentication run, so the order of the entries shows which
    // source supplied the binary for each call.
    auto auth_runs = [&] {
        std::vector<std::string> programs;
        for (auto const& run : runs())
            if (run.mode() == "auth") programs.push_back(run.argv().at(0));
        return programs;
    };
    ASSERT_TRUE(modify_settings_at_path(settings_path(), [&](AppSettings& s) -> SettingsResult<void> {
        s.claude_binary_override = chosen.string();
        return {};
    }));

    *resolved.lock() = cached.string();
    EXPECT_EQ(check_claude_auth_status(context()), true);
    *resolved.lock() = std::nullopt;
    EXPECT_EQ(check_claude_auth_status(context()), true);
    fs::remove(chosen);  // an override that no longer validates falls back to detection
    EXPECT_EQ(check_claude_auth_status(context()), true);
    // Each of the three calls used a different source: first the remembered path, then the stored
    // override once the cache was emptied, and last the detected CLI once the override's file was
    // gone.
    EXPECT_EQ(auth_runs(), (std::vector<std::string>{cached.string(), chosen.string(), detected_path()}));
    // Unlike the full status check, this one does not remember the path it settled on, so the
    // cache stays empty after the fallback.
    EXPECT_FALSE(resolved_path());
    EXPECT_EQ(stored_override(), chosen.string());
}

TEST_F(StatusCheck, AHangingAuthProbeEndsAfterFiveSeconds) {
    install_detected();
    vars.set("FAKE_CLAUDE_AUTH_HANG", "1");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_claude_auth_status(context()),
              std::unexpected(std::string("`claude auth status --json` did not exit within 5s")));
    // The fake sleeps for good, so ending at all is the deadline's doing; the
    // bound leaves a loaded machine room to reap the group after it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(all_runs_gone());
    // Every registration must be matched by a release even when the probe is cut off, or the
    // ledger would keep a record of a process that is gone.
    EXPECT_EQ(ledger->count("register"), ledger->count("release"));
}

}  // namespace
}  // namespace ravel::agents::claude_code
