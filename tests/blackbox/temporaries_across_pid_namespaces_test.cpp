// Two instances sharing one temporaries folder, one of them in a pid
// namespace of its own, as a container or a sandbox that shares the folder
// runs it: the start of one never sweeps what the other holds (a managed
// OpenCode session's root, a usage probe's folder) although the pid in its
// names names no process, or another one, where the sweeping start counts
// pids. What an instance left once it was killed is swept by a start that
// can prove it gone, and kept, with the reason told once, by one that cannot.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/acp/runtime_prep.h"
#include "blackbox/running_orchestration_run.h"
#include "core/app_info.h"
#include "core/process_marks.h"
#include "fake_cli/fake_cli_support.h"
#include "agents/opencode/managed_runtime.h"
#include "agents/opencode/opencode_detection.h"
#include "support/build_paths.h"
#include "support/fake_usage_cli.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/pid_namespace.h"
#include "support/stranded_temporaries.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRun = "run-shared-tmp";
constexpr std::string_view kSession = "7c1e0d0c-0b0a-4908-8706-050403020100";

// One folder of the test: the temporaries folder the instances share (a
// sticky one every user may write, as /tmp is), the fake CLIs, the project.
struct SharedTemporaries {
    TempDir dir;
    fs::path tmp = dir / "tmp";
    fs::path bin = dir / "home/.local/bin";
    std::unique_ptr<GitRepo> repo;

    SharedTemporaries() {
        fs::create_directories(tmp);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(tmp.c_str(), 01777);
        isolate_git_config();
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->commit_all("first");
        // A usage probe's CLI waits for its input to end, which it does once
        // its application is gone.
        usage_cli::install(bin, "claude", "cat > /dev/null\n");
        // A managed OpenCode CLI gets a scrubbed environment: the fake's
        // version and scenario travel in a wrapper. Its session attests the
        // managed agent and the model, then lasts as long as its input.
        std::string const agent(agents::acp::opencode::kManagedAgentName);
        Json const mode = {{"id", "mode"}, {"currentValue", agent}, {"options", Json::array({Json{{"value", agent}}})}};
        Json const model = {{"id", "model"}, {"currentValue", "openai/gpt-5"}};
        write_scenario(dir / "opencode.jsonl",
                       {Json{{"auto",
                              {{"method", "session/new"},
                               {"result", {{"sessionId", "ses_shared_tmp"}, {"configOptions", {mode, model}}}}}}}});
        std::ofstream(bin / "opencode") << "#!/bin/sh\n"
                                        << "export FAKE_ACP_VERSION_STDOUT='"
                                        << agents::acp::opencode::kOpenCodeTestedMaxVersion << "'\n"
                                        << "export FAKE_ACP_SCENARIO='" << (dir / "opencode.jsonl").string() << "'\n"
                                        << "exec '" << build_program("fake_acp").string() << "' \"$@\"\n";
        fs::permissions(bin / "opencode", fs::perms::owner_all);
    }

    // An instance with a data folder of its own, started through launcher.
    // Its sessions start without project context, whose instructions a
    // managed OpenCode session refuses.
    Harness::Options options(std::string const& name, std::vector<std::string> launcher) const {
        if (!fs::exists(dir / name / "settings.json"))
            write_text(dir / name / "settings.json", dump_json(Json{{"projectContext", {{"enabled", false}}}}));
        return {.data_dir = dir / name,
                .home = dir / "home",
                .env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                        {"TMPDIR", tmp.string()},
                        {"RAVELTHORN_HOME", (dir / ("rh-" + name)).string()}},
                .launcher = std::move(launcher)};
    }

    std::set<std::string> temporaries() const { return temporaries_in(tmp); }
};

// Whether entry names a folder TempDirectory made for prefix.
bool made_for(std::string const& entry, std::string_view prefix) { return temporary_made_for(entry, prefix); }

// Starts a managed OpenCode session and a usage probe in h, and answers
// the temporaries they hold in the shared folder (the session's root and
// the probe's folder); empty where they did not come up.
std::set<std::string> hold_temporaries(Harness& h, SharedTemporaries const& shared) {
    std::string const project = fs::canonical(shared.repo->path()).string();
    // The fixture plan, its planner run by OpenCode in the project's own
    // checkout (a managed OpenCode session takes no instructions, a
    // worktree's among them).
    Json definition = plan_fixture_definition();
    definition["nodes"][0]["executor"] = {{"agent", "opencode"}, {"modelId", "openai/gpt-5"}};
    definition["nodes"][0]["workspace"]["isolation"] = "shared";
    start_running_run(h, kRun, project, definition);
    if (::testing::Test::HasFatalFailure()) return {};
    Json created = h.call("create_session",
                          {{"projectPath", project},
                           {"requestedSessionId", kSession},
                           {"agentId", "opencode"},
                           {"model", "openai/gpt-5"},
                           {"isolation", "shared"},
                           {"orchestrationOwner", planner_owner(kRun)}},
                          60s);
    EXPECT_TRUE(created.contains("ok")) << dump_json(created) << h.stderr_text();
    h.send_line(R"({"id":9001,"cmd":"sync_agent_usage","args":{"agentId":"claude_code"}})");
    if (auto early = h.wait_for([](Json const& j) { return j.contains("id") && j["id"] == 9001; }, 2s))
        ADD_FAILURE() << "the usage probe ended at once: " << dump_json(*early);
    std::set<std::string> held;
    eventually(
        [&] {
            held.clear();
            for (auto const& name : shared.temporaries())
                if (made_for(name, agents::acp::kManagedOpenCodeRootPrefix) ||
                    made_for(name, "ravelthorn-usage-probe-"))
                    held.insert(name);
            return held.size() == 2;
        },
        60s);
    EXPECT_EQ(held.size(), 2u) << "the session's root and the probe's folder: " << h.stderr_text();
    return held;
}

// Whether every one of names stands in folder, a folder still.
::testing::AssertionResult all_stand(fs::path const& folder, std::set<std::string> const& names) {
    for (auto const& name : names) {
        if (!fs::is_directory(fs::symlink_status(folder / name)))
            return ::testing::AssertionFailure() << name << " was swept";
    }
    return ::testing::AssertionSuccess();
}

// A start that ends at once after its sweep (crash recovery runs before it
// is ready), told the front end is ready; what it wrote to the log the
// instances share.
std::string sweep_by_a_start(SharedTemporaries const& shared, std::string const& name,
                             std::vector<std::string> const& launcher) {
    fs::path const log = shared.dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log";
    std::error_code ec;
    auto const before = fs::file_size(log, ec);
    Harness h(shared.options(name, launcher));
    EXPECT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
    EXPECT_EQ(h.close_and_wait(), 0);
    std::string const text = read_text(log);
    return ec ? text : text.substr(std::min<std::size_t>(before, text.size()));
}

// What a start in another namespace says of the temporaries it keeps.
constexpr std::string_view kOutOfSight =
    "are left as they are: their makers cannot be proven gone here: it was made in a pid namespace this process does "
    "not see";

TEST(TemporariesAcrossPidNamespaces, NothingOfALiveInstanceIsSweptAndADeadOnesIsWhereItsEndIsProven) {
    auto const unshare = pid_namespace_launcher();
    if (!unshare) GTEST_SKIP() << "no pid namespace can be made here: " << unshare.error();
    std::vector<std::string> const here;
    // From the kernel's first pid namespace every process is seen, those of
    // a namespace below it too; from anywhere else a namespace below that
    // has ended cannot be told from one out of sight.
    ProcessView view;
    ASSERT_TRUE(view.listing());
    bool const sees_all = view.listing()->whole_kernel;
    struct Row {
        char const* name;
        bool live_in_own_namespace;  // else the sweeping starts run in one
    } const rows[] = {
        {"the live instance in a pid namespace of its own", true},
        {"the sweeping starts in a pid namespace of their own", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        SharedTemporaries shared;
        auto const& live_launcher = row.live_in_own_namespace ? *unshare : here;
        auto const& other_launcher = row.live_in_own_namespace ? here : *unshare;
        std::optional<Harness> live;
        live.emplace(shared.options("live", live_launcher));
        auto const held = hold_temporaries(*live, shared);
        ASSERT_EQ(held.size(), 2u);

        // Another instance starts beside it, in the other namespace: what
        // the live one holds stays whole, the session's configuration with it.
        std::string const told = sweep_by_a_start(shared, "other", other_launcher);
        EXPECT_TRUE(all_stand(shared.tmp, held)) << told;
        // From below, the live one is out of sight, and that is told.
        if (!row.live_in_own_namespace) EXPECT_NE(told.find(kOutOfSight), std::string::npos) << told;
        for (auto const& name : held)
            if (made_for(name, agents::acp::kManagedOpenCodeRootPrefix))
                EXPECT_TRUE(fs::exists(shared.tmp / name / "opencode.json")) << told;

        // Killed, it leaves them.
        EXPECT_NE(live->signal_and_wait(SIGKILL), 0);
        live.reset();
        ASSERT_TRUE(all_stand(shared.tmp, held));

        if (row.live_in_own_namespace) {
            // A start in the namespace above sees that the killed one's
            // namespace holds no process any more, where it sees every one.
            std::string const swept = sweep_by_a_start(shared, "other", other_launcher);
            if (sees_all) {
                for (auto const& name : held) EXPECT_FALSE(fs::exists(shared.tmp / name)) << name << "\n" << swept;
            } else {
                EXPECT_TRUE(all_stand(shared.tmp, held));
                EXPECT_NE(swept.find(kOutOfSight), std::string::npos) << swept;
            }
        } else {
            // A start in a namespace of its own cannot see the killed one's:
            // it keeps them and says why, once. One in the killed one's own
            // namespace proves it gone by its pid.
            std::string const kept = sweep_by_a_start(shared, "other", other_launcher);
            EXPECT_TRUE(all_stand(shared.tmp, held));
            std::string const said = " temporaries in " + shared.tmp.string() + " " + std::string(kOutOfSight);
            auto const at = kept.find(said);
            EXPECT_NE(at, std::string::npos) << kept;
            EXPECT_EQ(kept.find(said, at + 1), std::string::npos) << "told once: " << kept;
            std::string const swept = sweep_by_a_start(shared, "third", here);
            for (auto const& name : held) EXPECT_FALSE(fs::exists(shared.tmp / name)) << name << "\n" << swept;
        }
    }
}

}  // namespace
}  // namespace ravel::test
