// DedeRevoro helper sessions through the headless application with the fake
// `claude` CLI: a hidden response-only helper starts, and closing it proves
// its process gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_cli/fake_cli_support.h"
#include "support/harness.h"
#include "support/stranded_temporaries.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// True while pid names a process that is not a zombie.
bool helper_process_alive(pid_t pid) {
    // The entry under /proc goes away once the process has been reaped, so a failed read counts as
    // not alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The process name stands in parentheses and may itself hold spaces or a ')', so the state
    // letter is found from the last ')'. In "42 (a) b) S 1" that is index 8, and index 10 holds
    // 'S'.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(DederevoroBlackBox, HiddenHelperStartsAndClosesWithItsProcessGone) {
    TempDir dir;
    install_fake_claude(dir / "home/.local/bin");
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "tmp");
    Harness h({.data_dir = dir / "data",
               .home = dir / "home",
               .env = {{"FAKE_CLAUDE_RECORD", (dir / "records").string()}, {"TMPDIR", (dir / "tmp").string()}}});

    // The id is refused as malformed before any helper is expected, so the run awaited further
    // down can only belong to the second call.
    Json refused = h.call("create_dederevoro_session",
                          {{"projectPath", (dir / "project").string()}, {"model", ""}, {"systemPrompt", "x"},
                           {"requestedSessionId", "not-a-uuid"}});
    EXPECT_EQ(refused["err"], "requestedSessionId must be a valid UUID") << dump_json(refused);

    // The id goes in with upper-case letters and comes back in lower case. The lower-case form is
    // the one used for the event name, the helper's environment and the close.
    Json created = h.call("create_dederevoro_session",
                          {{"projectPath", (dir / "project").string()},
                           {"model", " "},
                           {"systemPrompt", "Write the spec."},
                           {"responseOnly", true},
                           {"requestedSessionId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}});
    ASSERT_EQ(created["ok"], "0f8fad5b-d9cb-469f-a165-70867728950e") << dump_json(created) << h.stderr_text();
    std::string const id = created["ok"];
    EXPECT_TRUE(h.events("session-start-progress-" + id).empty());  // hidden: no progress

    // The helper is a process of its own and writes its record in its own time, so the run is
    // waited for instead of read at once.
    auto run = wait_for_fake_run(dir / "records", [](FakeRun const& r) { return r.mode() == "session"; });
    ASSERT_TRUE(run);
    EXPECT_TRUE(temporary_made_for(fs::path(run->start["cwd"].get<std::string>()).filename().native(),
                                   "ravelthorn-response-only-"));
    EXPECT_EQ(run->start["env"]["RAVELTHORN_SESSION_ID"], id);
    auto argv = run->argv();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--tools"), argv.end());
    // A model of one space counts as no model, so no --model argument is passed on.
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--model"), argv.end());  // the CLI's default model
    bool const prompt_given = std::any_of(argv.begin(), argv.end(), [](std::string const& a) {
        return a.find("Write the spec.") != std::string::npos;
    });
    EXPECT_TRUE(prompt_given);
    // Without this check the wait after the close would also pass for a helper that had already
    // exited by itself.
    ASSERT_TRUE(helper_process_alive(run->pid));

    Json closed = h.call("close_dederevoro_session", {{"sessionId", id}});
    EXPECT_TRUE(closed.contains("ok")) << dump_json(closed);
    // The exit may trail the answer to the close, hence the polling. A zombie already counts as
    // gone.
    EXPECT_TRUE(eventually([&] { return !helper_process_alive(run->pid); }));
    // The first close gave up ownership of the id, so a repeat is refused instead of answering ok
    // again.
    Json again = h.call("close_dederevoro_session", {{"sessionId", id}});
    EXPECT_EQ(again["err"], "Session " + id + " is not positively owned by DedeRevoro");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
