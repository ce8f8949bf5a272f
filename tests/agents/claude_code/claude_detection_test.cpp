/*
 * Checks how the CLI is located, asked for its version and accepted when a user names a path.
 * places_in builds a search description confined to the test folder, and find_claude_binary picks
 * the first match from it. detect_claude adds a version run of the fake CLI to that search, while
 * validate_claude_binary makes such a run for a given path. The version runs go through the same
 * ledger as other probes, so registration and clean-up are checked too.
 */
#include "agents/claude_code/claude_detection.h"

#include <gtest/gtest.h>

#include "agents/claude_code/cli_version.h"
#include "agents/claude_code/probe_fixture.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Detection = ProbeTest;

// Places under the test folder only: nothing of this machine leaks in.
DetectionPlaces places_in(fs::path const& root, std::optional<fs::path> login_answer = std::nullopt) {
    DetectionPlaces places;
    // Captures the answer by value because the function object lives on in the returned places
    // after the parameter is gone.
    places.login_shell = [login_answer](std::string_view name) -> std::optional<fs::path> {
        EXPECT_EQ(name, "claude");
        return login_answer;
    };
    // The double colon leaves an empty entry between the two folders. The search has to get past
    // it, since a later test expects the file in path2 to be found.
    places.path_value = (root / "path1").string() + "::" + (root / "path2").string();
    places.home = root / "home";
    // Order counts here: the first entry beats the second when both exist.
    places.fixed_paths = {root / "usr-local/claude", root / "homebrew/claude"};
    return places;
}

// The order this pins, from first to last: login shell, PATH, .local/bin, .npm-global/bin, nvm
// versions, then the fixed paths.
TEST_F(Detection, TakesTheFirstCandidateInOrder) {
    fs::path const root = dir / "places";
    // Without the executable flag a file gets read permission alone. That shows which candidates
    // need only exist and which must be runnable.
    auto file = [&](fs::path const& rel, bool executable) {
        test::write_text(root / rel, "#!/bin/sh\n");
        fs::permissions(root / rel, executable ? fs::perms::owner_all : fs::perms::owner_read);
        return root / rel;
    };
    auto places = places_in(root);
    EXPECT_FALSE(find_claude_binary(places));

    // Built up from the last candidate to the first; each new one wins.
    EXPECT_EQ(find_claude_binary(places), std::nullopt);
    file("homebrew/claude", false);
    EXPECT_EQ(find_claude_binary(places), root / "homebrew/claude");
    file("usr-local/claude", false);
    EXPECT_EQ(find_claude_binary(places), root / "usr-local/claude");
    file("home/.nvm/versions/node/v20.1.0/bin/claude", false);
    EXPECT_EQ(find_claude_binary(places), root / "home/.nvm/versions/node/v20.1.0/bin/claude");
    file("home/.npm-global/bin/claude", false);
    EXPECT_EQ(find_claude_binary(places), root / "home/.npm-global/bin/claude");
    file("home/.local/bin/claude", false);
    EXPECT_EQ(find_claude_binary(places), root / "home/.local/bin/claude");
    // PATH wants an executable file: a plain file and a directory are passed over.
    file("path1/claude", false);
    // Directories normally carry execute bits too, so a check of permissions alone would wrongly
    // accept this one.
    fs::create_directories(root / "path2/claude");
    EXPECT_EQ(find_claude_binary(places), root / "home/.local/bin/claude");
    // The directory is empty, so a plain remove is enough; it has to go before a file can take the
    // same name.
    fs::remove(root / "path2/claude");
    file("path2/claude", true);
    EXPECT_EQ(find_claude_binary(places), root / "path2/claude");
    // The login shell's answer counts only when it exists.
    EXPECT_EQ(find_claude_binary(places_in(root, root / "gone/claude")), root / "path2/claude");
    // An empty path from the shell is treated like no answer, and the search moves on to PATH.
    EXPECT_EQ(find_claude_binary(places_in(root, fs::path())), root / "path2/claude");
    // This file is the last of the fixed paths and not executable, yet it wins: the shell's answer
    // ranks first and needs only to exist.
    EXPECT_EQ(find_claude_binary(places_in(root, root / "homebrew/claude")), root / "homebrew/claude");
}

// The standard leaves directory order unspecified, so the test cannot name the winner. It lists
// the folder itself and expects the same choice, be it v20.0.0 or v22.0.0.
TEST_F(Detection, NvmVersionsAreTakenInListingOrder) {
    fs::path const root = dir / "places";
    fs::path const node = root / "home/.nvm/versions/node";
    // v18.0.0 gets a bin folder but no claude in it, so the search must skip it wherever it comes
    // in the listing.
    for (auto v : {"v18.0.0", "v20.0.0", "v22.0.0"}) fs::create_directories(node / v / "bin");
    test::write_text(node / "v20.0.0/bin/claude", "");
    test::write_text(node / "v22.0.0/bin/claude", "");
    std::optional<fs::path> first;
    for (auto const& e : fs::directory_iterator(node))
        if (!first && fs::exists(e.path() / "bin/claude")) first = e.path() / "bin/claude";
    EXPECT_EQ(find_claude_binary(places_in(root)), first);
}

TEST_F(Detection, DetectsAndReadsTheVersion) {
    auto places = places_in(dir / "places", claude);
    ClaudeStatus s = detect_claude(places, env);
    EXPECT_TRUE(s.installed);
    // The version keeps the whole text, while parsed_version holds just the number taken from it.
    EXPECT_EQ(s.version, "2.1.348 (Claude Code)");
    EXPECT_EQ(s.parsed_version, "2.1.348");
    // Detection does not judge compatibility; apply_classification is a separate step that fills
    // this in.
    EXPECT_EQ(s.support, CliSupport::unknown("Compatibility check has not run yet."));
    EXPECT_FALSE(s.authenticated);
    EXPECT_EQ(s.binary_path, claude.string());
    EXPECT_FALSE(s.latest_version);
    EXPECT_FALSE(s.min_supported_version);
    // The version run is a registered probe, released after its exit.
    auto calls = ledger->calls();
    // One register and one release mean a single probe ran, so detection did not ask for the login
    // state, and authenticated stays false.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, pid_tracker::OwnedProcessKind::ClaudeHandshakeProbe);
    EXPECT_EQ(calls[1].what, "release");
    EXPECT_EQ(runs().at(0).argv(), (std::vector<std::string>{claude.string(), "--version"}));
    // A pgid equal to the pid makes the CLI leader of its own process group, so a kill aimed at
    // the group spares the test process. The default of 0 cannot match a real pid.
    EXPECT_EQ(runs().at(0).start.value("pgid", 0), runs().at(0).pid);

    // With no candidate anywhere, the result equals a default-constructed status.
    EXPECT_EQ(detect_claude(places_in(dir / "places"), env), ClaudeStatus{});
}

TEST_F(Detection, FailedVersionRunStillCountsAsInstalled) {
    vars.set("FAKE_CLAUDE_VERSION_EXIT", "1");
    ClaudeStatus s = detect_claude(places_in(dir / "places", claude), env);
    EXPECT_TRUE(s.installed);
    EXPECT_FALSE(s.version);
    EXPECT_FALSE(s.parsed_version);
    // With no parsed version there is nothing to compare, so support stays unknown even though a
    // valid SemVer is passed in.
    apply_classification(s, SemVer::parse("2.1.348"));
    EXPECT_EQ(s.support, CliSupport::unknown("Could not parse the installed CLI version. Stream-json compatibility "
                                             "will be probed at session start."));

    // The exit code goes back to 0 so that the text is kept; having no version number in it, it
    // leaves parsed_version empty.
    vars.set("FAKE_CLAUDE_VERSION_EXIT", "0").set("FAKE_CLAUDE_VERSION_STDOUT", "claude-code nightly");
    s = detect_claude(places_in(dir / "places", claude), env);
    EXPECT_EQ(s.version, "claude-code nightly");
    EXPECT_FALSE(s.parsed_version);
}

TEST_F(Detection, HangingVersionRunIsKilledAtTheDeadline) {
    vars.set("FAKE_CLAUDE_VERSION_HANG", "1");
    auto start = std::chrono::steady_clock::now();
    // A timeout yields an empty result with no message, unlike the login probe, which returns an
    // error text.
    EXPECT_FALSE(run_version_probe(claude, env, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(all_runs_gone());
    EXPECT_EQ(ledger->count("release"), 1u);
}

TEST_F(Detection, ValidatesAChosenPath) {
    // Missing file, folder, failing script and empty text are all refused. This is stricter than
    // detection, where a CLI whose version run fails still counts as installed.
    EXPECT_FALSE(validate_claude_binary((dir / "missing").string(), env));
    EXPECT_FALSE(validate_claude_binary(dir.path().string(), env));
    EXPECT_FALSE(validate_claude_binary(script("exit2", "exit 2").string(), env));
    EXPECT_FALSE(validate_claude_binary("", env));

    // The path is kept exactly as given.
    std::string const given = (dir / "bin" / "." / "claude").string();
    // The "." component gives the check its force: a normalised path would name the same file but
    // differ as text.
    auto s = validate_claude_binary(given, env);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->binary_path, given);
    EXPECT_TRUE(s->installed);
    EXPECT_FALSE(s->authenticated);
    EXPECT_EQ(s->parsed_version, "2.1.348");
    EXPECT_EQ(s->support, CliSupport::unknown("Compatibility check has not run yet."));
}

}  // namespace
}  // namespace ravel::agents::claude_code
