// What a killed run leaves of its temporaries is swept by the next start
// once its maker is proven gone, in the temporaries folder this start judges
// right and in the data folder's stand-in alike: nothing grows across killed
// starts. What a running maker holds stays where it is.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/acp/profiles.h"
#include "agents/acp/runtime_prep.h"
#include "agents/claude_code/managed_home.h"
#include "core/app_info.h"
#include "core/result.h"
#include "core/temp_directory.h"
#include "session/workspace_naming.h"
#include "support/fake_usage_cli.h"
#include "support/git_repo.h"
#include "support/git_scenarios.h"
#include "support/harness.h"
#include "support/killed_instance.h"
#include "support/killed_write.h"
#include "support/scoped_env.h"
#include "support/stranded_temporaries.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "usage/probe_process.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kProbePrefix = "ravelthorn-usage-probe-";

// The folders in dir that a usage probe was run in, as this build names them
// and as earlier builds did.
std::vector<std::string> probe_folders(fs::path const& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(dir, ec)) {
        std::string const name = e.path().filename().string();
        if (name.starts_with(kProbePrefix) || temporary_made_for(name, kProbePrefix)) out.push_back(name);
    }
    return out;
}

// A temporaries folder of the user's for TMPDIR, of the mode given, in dir.
fs::path temporaries_folder(TempDir const& dir, mode_t mode) {
    fs::path const tmp = dir / "tmp";
    fs::create_directories(tmp);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(tmp.c_str(), mode);
    return tmp;
}

// Twenty starts, each killed while a usage probe runs in its folder, then a
// clean start: none of the twenty folders is left (each start sweeps what
// the ones before left), wherever the judgement of
// TMPDIR put them (the data folder's stand-in where TMPDIR is open to other
// users' writes, TMPDIR itself where it is sticky), while the folder a
// running maker holds there stays.
TEST(TemporariesAfterKill, TwentyStartsKilledWithAProbeInFlightLeaveNothing) {
    struct Row {
        char const* name;
        mode_t tmp_mode;
        bool in_stand_in;
    };
    Row const rows[] = {
        {"TMPDIR open to other users' writes", 0777, true},
        {"a sticky TMPDIR", 01777, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path const tmp = temporaries_folder(dir, row.tmp_mode);
        fs::path const probes = dir / "probes";
        fs::create_directories(probes);
        fs::path const bin = dir / "home" / ".local" / "bin";
        // The CLI notes the folder it runs in and waits for its input to end,
        // which it does once the application is killed.
        usage_cli::install(bin, "claude", "pwd > '" + probes.string() + "'/$$\ncat > /dev/null\n");
        Harness::Options const options{
            .data_dir = dir / "data",
            .home = dir / "home",
            .env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                    {"TMPDIR", tmp.string()},
                    {"RAVELTHORN_HOME", (dir / "rh").string()}}};
        fs::path const where = row.in_stand_in ? dir / "data" / "temporary" : tmp;

        for (int start = 0; start < 20; ++start) {
            Harness h(options);
            h.send_line(R"({"id":1,"cmd":"sync_agent_usage","args":{"agentId":"claude_code"}})");
            ASSERT_TRUE(eventually(
                [&] {
                    std::error_code ec;
                    return static_cast<int>(std::distance(fs::directory_iterator(probes, ec),
                                                          fs::directory_iterator())) > start;
                },
                60s))
                << "start " << start << " ran no probe";
            EXPECT_NE(h.signal_and_wait(SIGKILL), 0);
        }
        // Each start swept what the one before left: the last one's stays.
        EXPECT_EQ(probe_folders(where).size(), 1u);

        // A maker that runs: this process, with a probe folder of its own there.
        ScopedEnv env;
        env.set("TMPDIR", tmp.string()).set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
        auto live = usage::make_probe_folder();
        ASSERT_TRUE(live) << live.error();
        ASSERT_EQ(live->path().parent_path(), where);

        Harness clean(options);
        EXPECT_EQ(clean.close_and_wait(), 0);
        EXPECT_EQ(probe_folders(where), std::vector<std::string>{live->path().filename().string()});
        EXPECT_TRUE(fs::is_directory(live->path()));
        if (!row.in_stand_in) EXPECT_TRUE(probe_folders(dir / "data" / "temporary").empty());
    }
}

// A temporary folder of one kind, as the application makes it for another
// program, held by its maker: a usage probe's folder, a managed Claude home,
// a response-only session's folder, a managed OpenCode session's root.
struct HeldTemporary {
    std::optional<TempDirectory> dir;
    std::optional<agents::acp::AcpRuntime> runtime;

    fs::path path() const { return dir ? dir->path() : runtime->temp_dir->path(); }
};

constexpr char const* kKinds[] = {"probe", "claude", "response-only", "opencode"};

// Makes one of kind; home is the user's home, cwd an OpenCode session's folder.
std::expected<HeldTemporary, std::string> make_temporary(std::string_view kind, fs::path const& home,
                                                         fs::path const& cwd) {
    HeldTemporary held;
    if (kind == "probe") {
        held.dir = TRY(usage::make_probe_folder());
    } else if (kind == "claude") {
        auto made = agents::claude_code::prepare_managed_claude_home(home);
        if (!made) return std::unexpected(made.error().message());
        held.dir = std::move(*made);
    } else if (kind == "response-only") {
        held.dir = TRY(session::create_response_only_session_dir(agents::AgentId::OpenCode));
    } else {
        agents::SessionConfig config;
        config.model = "openai/gpt-5";
        agents::acp::AcpRuntimeContext context;
        context.read_settings = [] { return SettingsResult<AppSettings>(AppSettings{}); };
        agents::acp::AcpRuntimeRequest request;
        request.purpose = "agent_turn";
        request.cwd = cwd;
        request.config = &config;
        request.managed = true;
        auto made = agents::acp::prepare_acp_runtime(agents::acp::kOpenCodeProfile, request, 4100, "s1", context);
        if (!made) return std::unexpected(made.error().message());
        held.runtime = std::move(*made);
    }
    return held;
}

// The maker of one kind of temporary, in a process of its own killed once it
// has made it. Skipped unless started by the test below.
TEST(TemporariesAfterKill, MakerKilledWithItsTemporary) {
    char const* kind = std::getenv("RAVEL_DEAD_MAKER_KIND");
    char const* made_file = std::getenv("RAVEL_DEAD_MAKER_MADE");
    if (!kind || !made_file) GTEST_SKIP() << "started only by the killed-maker test";
    auto held = make_temporary(kind, std::getenv("HOME"), fs::path(made_file).parent_path());
    ASSERT_TRUE(held) << held.error();
    write_text(made_file, held->path().string());
    ::raise(SIGKILL);
}

// Each kind of temporary folder the application makes for another program,
// made by a process that is then killed: the next start removes it once its
// maker is proven gone (a managed OpenCode root among them, aged or not),
// and the same kind made by a running maker stays.
TEST(TemporariesAfterKill, WhatADeadMakerLeftIsSweptByTheNextStart) {
    TempDir dir;
    fs::path const tmp = temporaries_folder(dir, 0777);
    fs::create_directories(dir / "home");
    ScopedEnv env;
    env.set("TMPDIR", tmp.string()).set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    env.set("HOME", (dir / "home").string());
    std::vector<fs::path> dead;
    std::vector<HeldTemporary> live;  // made by this process, which runs on
    for (char const* kind : kKinds) {
        SCOPED_TRACE(kind);
        fs::path const made_file = dir / fmt::format("made-{}", kind);
        ASSERT_TRUE(run_killed_instance("TemporariesAfterKill.MakerKilledWithItsTemporary",
                                        {std::string("RAVEL_DEAD_MAKER_KIND=") + kind,
                                         "RAVEL_DEAD_MAKER_MADE=" + made_file.string()}));
        dead.emplace_back(read_text(made_file));
        ASSERT_TRUE(fs::is_directory(dead.back()));
        auto held = make_temporary(kind, dir / "home", dir.path());
        ASSERT_TRUE(held) << held.error();
        live.push_back(std::move(*held));
        ASSERT_EQ(live.back().path().parent_path(), dead.back().parent_path());
    }

    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"TMPDIR", tmp.string()}}});
    EXPECT_EQ(h.close_and_wait(), 0);
    for (std::size_t i = 0; i < dead.size(); ++i) {
        SCOPED_TRACE(kKinds[i]);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dead[i]))) << dead[i];
        EXPECT_TRUE(fs::is_directory(live[i].path())) << live[i].path();
    }
}

// What a killed run left beside the own files it copies or replaces whole,
// in each folder the application keeps them in, goes at the next start once
// its maker is proven gone; a running maker's stays, and so does a folder
// reached through a link and what it holds.
TEST(TemporariesAfterKill, WhatADeadMakerLeftBesideOwnFilesIsSweptInEachOfTheirFolders) {
    TempDir dir;
    fs::path const data = dir / "data", home = dir / "home";
    fs::path const folders[] = {
        data / "project-context/v1/0123456789abcdef",
        data / "keychain",
        data / "codex-wire-logs",
        data / "opencode-wire-logs",
        data / "logs",
        home / ".local/state" / std::string(kAppIdentifier) / "logs",
        home / ".local/share" / std::string(kAppIdentifier),
        home / ".ravelthorn",
    };
    std::vector<fs::path> dead, kept;
    for (auto const& folder : folders) {
        fs::create_directories(folder);
        dead.push_back(folder / stranded_temporary_name("own.file"));
        write_text(dead.back(), "a copy cut short\n");
        kept.push_back(folder / temporary_name_for("own.file"));  // this process runs on
        write_text(kept.back(), "a copy being made\n");
    }
    // A link where a folder of the data folder's would be is never followed.
    fs::create_directories(dir / "elsewhere");
    kept.push_back(dir / "elsewhere" / stranded_temporary_name("own.file"));
    write_text(kept.back(), "not the application's\n");
    fs::remove_all(data / "opencode-wire-logs");
    fs::create_directory_symlink(dir / "elsewhere", data / "opencode-wire-logs");
    dead.erase(dead.begin() + 3);
    kept.erase(kept.begin() + 3);

    Harness h({.data_dir = data, .home = home});
    EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    for (auto const& path : dead) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    for (auto const& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A first commit cut where its git holds it in the repository's own hook, the
// application killed there: the hooks folder its run had in the data folder
// is swept by the next start, after the write's recovery, and a second start
// finds nothing of it either.
TEST(TemporariesAfterKill, TheHooksFolderOfAKilledGitWriteIsSweptByTheNextStart) {
    for (char const* hook : {"pre-commit", "post-commit"}) {
        SCOPED_TRACE(hook);
        TempDir dir;
        GitRepo repo(dir / "project");
        repo.write("a.txt", "a\n");
        fs::path const pid_file = dir / "app.pid";
        install_hook(repo, hook, kill_process_in(pid_file) + "\n");
        Harness::Options const options{.data_dir = dir / "data",
                                       .home = dir / "home",
                                       .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
        fs::path const hooks = dir / "data" / "reviewed-head-hooks";
        {
            Harness h(options);
            write_text(pid_file, std::to_string(h.pid()));
            h.send_line(Json{{"id", 900}, {"cmd", "git_commit"}, {"args", {{"projectPath", repo.path().string()},
                                                                           {"message", "first"}}}}
                            .dump());
            EXPECT_EQ(h.wait_exit(60s), 128 + SIGKILL);
        }
        fs::remove(repo.path() / ".git" / "hooks" / hook);
        ASSERT_EQ(temporaries_in(hooks).size(), 1u) << "the killed run left no hooks folder";
        for (int start = 0; start < 2; ++start) {
            Harness h(options);
            EXPECT_EQ(h.close_and_wait(), 0);
            EXPECT_EQ(temporaries_in(hooks), std::set<std::string>{}) << "after start " << start + 1;
        }
    }
}

}  // namespace
}  // namespace ravel::test
