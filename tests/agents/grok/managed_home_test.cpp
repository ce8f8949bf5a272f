// The managed Grok Build home: its files, their modes and their replacement,
// the staged sign-in files, the child's environment, and the approval hook
// script run by bash against a loopback stand-in of the approval server, with
// and without jq on its PATH.
#include "agents/grok/managed_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json/json.h"
#include "process/subprocess.h"
#include "support/fake_http_service.h"
#include "support/file_strangers.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/tool_dir.h"

namespace ravel::agents::grok {
namespace {

namespace fs = std::filesystem;
using ::ravel::test::read_text;
using ::ravel::test::TempDir;
using ::ravel::test::write_text;

mode_t mode_of(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

ino_t inode_of(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string text_of(AgentError const& e) { return e.message(); }

TEST(GrokManagedHome, HookScriptIsWrittenExecutableWithTheRequestLimitFilledIn) {
    TempDir dir;
    auto script = ensure_hook_script_in(dir.path());
    ASSERT_TRUE(script) << text_of(script.error());
    EXPECT_EQ(*script, dir / ".ravelthorn" / "grok-approval-hook.sh");
    EXPECT_EQ(mode_of(*script), 0755u);
    EXPECT_EQ(mode_of(dir / ".ravelthorn"), 0700u);

    std::string const text = read_text(*script);
    EXPECT_EQ(text, hook_script_text());
    EXPECT_TRUE(text.starts_with("#!/bin/bash\n# Ravelthorn Grok approval hook — DO NOT EDIT (auto-generated).\n"));
    EXPECT_NE(text.find("--max-time 320 "), std::string::npos);
    EXPECT_EQ(text.find("__REQUEST_TIMEOUT__"), std::string::npos);
}

// The home's ".ravelthorn" is the application's own folder, shared with the
// Claude Code hooks: a link there to a folder of the user's is refused, and
// nothing is made or has its mode changed where it leads.
TEST(GrokManagedHome, ALinkAtTheHomesFolderIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "users");
    fs::permissions(dir / "users", fs::perms(0755));
    fs::create_directory_symlink(dir / "users", dir / ".ravelthorn");
    auto script = ensure_hook_script_in(dir.path());
    ASSERT_FALSE(script);
    EXPECT_NE(text_of(script.error()).find((dir / ".ravelthorn").string() + " is a symbolic link"), std::string::npos)
        << text_of(script.error());
    EXPECT_TRUE(fs::is_empty(dir / "users"));
    EXPECT_EQ(mode_of(dir / "users"), 0755u);
}

// A session that is running the script keeps reading the file it opened: an
// edited or stale script is replaced by a new file, never rewritten in place,
// and an unchanged one is left alone.
TEST(GrokManagedHome, GeneratedFilesAreReplacedWholeAndOnlyWhenChanged) {
    TempDir dir;
    auto script = ensure_hook_script_in(dir.path());
    ASSERT_TRUE(script);
    auto home = prepare_managed_home_at(dir / "grok-home", *script, dir / "no-grok");
    ASSERT_TRUE(home) << text_of(home.error());
    fs::path const files[] = {*script, *home / "config.toml", *home / "hooks" / "gate.json"};

    auto prepare_again = [&] {
        ASSERT_TRUE(ensure_hook_script_in(dir.path()));
        ASSERT_TRUE(prepare_managed_home_at(dir / "grok-home", *script, dir / "no-grok"));
    };

    std::vector<std::pair<ino_t, std::string>> before;
    for (auto const& f : files) before.emplace_back(inode_of(f), read_text(f));
    prepare_again();
    for (std::size_t i = 0; i < std::size(files); ++i)
        EXPECT_EQ(inode_of(files[i]), before[i].first) << files[i] << " was rewritten although unchanged";

    for (auto const& f : files) {
        write_text(f, "edited\n");
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::vector<int> readers;
    for (auto const& f : files) readers.push_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    prepare_again();
    for (std::size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(read_text(files[i]), before[i].second) << files[i];
        char buf[16] = {};
        ASSERT_GE(readers[i], 0);
        EXPECT_EQ(::pread(readers[i], buf, sizeof buf - 1, 0), 7) << files[i];
        EXPECT_STREQ(buf, "edited\n") << files[i] << " was changed under an open reader";
        ::close(readers[i]);
    }
    EXPECT_EQ(mode_of(*script), 0755u);
    EXPECT_EQ(mode_of(*home / "config.toml"), 0644u);
    std::vector<std::string> leftovers;
    for (auto const& d : {dir / ".ravelthorn", *home, *home / "hooks"})
        for (auto const& entry : fs::directory_iterator(d))
            if (entry.path().filename().string().starts_with(".")) leftovers.push_back(entry.path());
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();
}

TEST(GrokManagedHome, ManagedHomeHoldsTheFixedConfigAndTheGateOfTheHook) {
    TempDir dir;
    fs::path const managed = dir / ".ravelthorn" / "grok-home";
    fs::create_directories(managed);
    fs::permissions(managed, static_cast<fs::perms>(0755));

    auto home = prepare_managed_home_at(managed, "/home/u/.ravelthorn/grok-approval-hook.sh", dir / ".grok");
    ASSERT_TRUE(home) << text_of(home.error());
    EXPECT_EQ(*home, managed);
    EXPECT_EQ(mode_of(managed), 0700u);

    std::string const config = read_text(managed / "config.toml");
    EXPECT_EQ(config.size(), 649u);
    EXPECT_TRUE(config.starts_with("# Ravelthorn-managed Grok configuration — DO NOT EDIT (regenerated per spawn).\n"));
    for (std::string_view section : {"\n\n[compat.claude]\nskills = false\nrules = false\nagents = false\nmcps = "
                                     "false\nhooks = false\nsessions = false\n",
                                     "\n\n[compat.cursor]\nskills = false\nrules = false\nagents = false\nmcps = "
                                     "false\nhooks = false\nsessions = false\n",
                                     "\n\n[compat.codex]\nsessions = false\n", "\n\n[features]\ntelemetry = false\n"})
        EXPECT_NE(config.find(section), std::string::npos) << section;
    EXPECT_TRUE(config.ends_with("\n\n[cli]\nauto_update = false\n"));

    EXPECT_EQ(read_text(managed / "hooks" / "gate.json"),
              "{\n"
              "  \"hooks\": {\n"
              "    \"PreToolUse\": [\n"
              "      {\n"
              "        \"hooks\": [\n"
              "          {\n"
              "            \"type\": \"command\",\n"
              "            \"command\": \"/home/u/.ravelthorn/grok-approval-hook.sh\",\n"
              "            \"timeout\": 360\n"
              "          }\n"
              "        ]\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}\n");
}

TEST(GrokManagedHome, GateNamesAnyHookPathAsAValidJsonString) {
    struct Case {
        std::string path;
        std::string expected;
    } const cases[] = {
        {"/home/a \"b\"/c\\d/hook.sh", "/home/a \"b\"/c\\d/hook.sh"},
        {"/home/\xc3\xa9t\xc3\xa9/hook.sh", "/home/\xc3\xa9t\xc3\xa9/hook.sh"},
        {"/home/bad\xff/hook.sh", "/home/bad\xef\xbf\xbd/hook.sh"},
    };
    for (auto const& c : cases) {
        auto gate = parse_json(gate_json_text(c.path));
        ASSERT_TRUE(gate) << c.path;
        Json const& hook = (*gate)["hooks"]["PreToolUse"][0]["hooks"][0];
        EXPECT_EQ(hook["command"], c.expected);
        EXPECT_EQ(hook["timeout"], 360);
        EXPECT_EQ(hook["type"], "command");
    }
}

TEST(GrokManagedHome, SignInFilesAreStagedPrivatelyWhenPresent) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> source;  // file name -> content ("<dir>" makes a folder)
        std::map<std::string, std::string> staged_before;
        std::map<std::string, std::string> expected;  // staged afterwards; "" means absent
    } const cases[] = {
        {"neither file", {}, {}, {{"auth.json", ""}, {"agent_id", ""}}},
        {"both files", {{"auth.json", "{\"t\":1}"}, {"agent_id", "id-1"}}, {},
         {{"auth.json", "{\"t\":1}"}, {"agent_id", "id-1"}}},
        {"older copy replaced", {{"auth.json", "{\"t\":2}"}}, {{"auth.json", "{\"t\":1}"}},
         {{"auth.json", "{\"t\":2}"}, {"agent_id", ""}}},
        {"removed from the source stays staged", {{"agent_id", "id-2"}}, {{"auth.json", "{\"t\":1}"}},
         {{"auth.json", "{\"t\":1}"}, {"agent_id", "id-2"}}},
        {"a folder is no sign-in file", {{"auth.json", "<dir>"}, {"agent_id", "id-3"}}, {},
         {{"auth.json", ""}, {"agent_id", "id-3"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path const source = dir / ".grok";
        fs::create_directories(source);
        for (auto const& [name, content] : c.source) {
            if (content == "<dir>") {
                fs::create_directories(source / name);
                continue;
            }
            write_text(source / name, content);
            fs::permissions(source / name, static_cast<fs::perms>(0644));
        }
        fs::path const managed = dir / "grok-home";
        fs::create_directories(managed);
        for (auto const& [name, content] : c.staged_before) {
            write_text(managed / name, content);
            fs::permissions(managed / name, static_cast<fs::perms>(0600));
        }

        auto home = prepare_managed_home_at(managed, dir / "hook.sh", source);
        ASSERT_TRUE(home) << text_of(home.error());
        for (auto const& [name, content] : c.expected) {
            if (content.empty()) {
                EXPECT_FALSE(fs::exists(managed / name)) << name;
                continue;
            }
            EXPECT_EQ(read_text(managed / name), content) << name;
            EXPECT_EQ(mode_of(managed / name), 0600u) << name;
        }
    }
}

TEST(GrokManagedHome, PreparationFailuresNameTheFailingStep) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> arrange;  // given the temp dir; the managed home is dir/h
        std::string prefix;
    } const cases[] = {
        {"home is a file", [](fs::path const& d) { write_text(d / "h", "x"); },
         "Spawn failed: Could not create the managed GROK_HOME: "},
        {"config is a folder", [](fs::path const& d) { fs::create_directories(d / "h" / "config.toml"); },
         "Spawn failed: Could not write the managed grok config: "},
        {"gate is a folder", [](fs::path const& d) { fs::create_directories(d / "h" / "hooks" / "gate.json"); },
         "Spawn failed: Could not write the grok approval gate: "},
        {"staged copy is a folder",
         [](fs::path const& d) {
             write_text(d / "src" / "auth.json", "{}");
             fs::create_directories(d / "h" / "auth.json");
         },
         "Spawn failed: Could not stage grok credentials: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "src");
        c.arrange(dir.path());
        auto home = prepare_managed_home_at(dir / "h", dir / "hook.sh", dir / "src");
        ASSERT_FALSE(home);
        EXPECT_EQ(home.error().kind(), AgentErrorKind::SpawnFailed);
        EXPECT_TRUE(text_of(home.error()).starts_with(c.prefix)) << text_of(home.error());
    }

    TempDir dir;
    write_text(dir / ".ravelthorn", "not a folder");
    auto script = ensure_hook_script_in(dir.path());
    ASSERT_FALSE(script);
    EXPECT_TRUE(text_of(script.error()).starts_with("Spawn failed: Could not create ~/.ravelthorn: "))
        << text_of(script.error());
}

// A link at the home's name, or at its hooks folder's, leads nothing
// elsewhere: the preparation is refused by its name, and nothing is made in
// the folder of the user's it leads to nor has its mode changed.
TEST(GrokManagedHome, ALinkAtTheHomesOrItsHooksNameIsRefused) {
    struct Case {
        char const* name;
        char const* link;  // below the folder that holds the home
    } const cases[] = {{"the home", "grok-home"}, {"its hooks folder", "grok-home/hooks"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path const managed = dir / ".ravelthorn" / "grok-home";
        fs::create_directories(managed);
        ::ravel::test::UsersFolder const users(dir / "users");
        users.link_at(dir / ".ravelthorn" / c.link);
        write_text(dir / ".grok" / "auth.json", "{\"t\":1}");
        auto home = prepare_managed_home_at(managed, dir / "hook.sh", dir / ".grok");
        ASSERT_FALSE(home);
        EXPECT_EQ(text_of(home.error()), "Spawn failed: Could not create the managed GROK_HOME: " +
                                             (dir / ".ravelthorn" / c.link).string() + " is a symbolic link");
        EXPECT_TRUE(users.untouched());
    }
}

// The home exchanged with a link to a folder of the user's again and again
// while sessions prepare it: every file goes into the home the preparation
// holds, so the user's folder keeps its mode and nothing is made in it.
TEST(GrokManagedHome, AHomeExchangedWithALinkWhileItIsPreparedLeadsNoWriteElsewhere) {
    TempDir dir;
    fs::path const managed = dir / ".ravelthorn" / "grok-home";
    fs::create_directories(managed);
    write_text(dir / ".grok" / "auth.json", "{\"t\":1}");
    write_text(dir / ".grok" / "agent_id", "id-1");
    ::ravel::test::UsersFolder const users(dir / "users");
    {
        ::ravel::test::FolderSwapper const swapper(managed, users.path());
        for (int round = 0; round < 300; ++round) {
            // Each round writes anew: the staged copy differs from the last.
            write_text(dir / ".grok" / "auth.json", "{\"t\":" + std::to_string(round) + "}");
            (void)prepare_managed_home_at(managed, dir / "hook.sh", dir / ".grok");
        }
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_TRUE(users.untouched());
}

// A stranger at the name of a file the preparation writes (a link to a file
// of the user's, a pipe, a folder, another user's file) is left exactly as
// it stands and the write refused by its name; the file of the user's it
// names keeps its text and mode. A second name of one is replaced whole,
// losing this name alone: the file of the user's keeps its text and mode,
// even where it holds what is to be written already.
TEST(GrokManagedHome, AStrangerAtAGeneratedFilesNameIsLeftAndTheWriteRefused) {
    struct Target {
        char const* file;  // below the folder that holds .ravelthorn
        char const* error;
    } const targets[] = {
        {".ravelthorn/grok-approval-hook.sh", "Spawn failed: Could not write the grok hook script: "},
        {".ravelthorn/grok-home/config.toml", "Spawn failed: Could not write the managed grok config: "},
        {".ravelthorn/grok-home/hooks/gate.json", "Spawn failed: Could not write the grok approval gate: "},
        {".ravelthorn/grok-home/auth.json", "Spawn failed: Could not stage grok credentials: "},
    };
    for (auto const& target : targets) {
        for (auto const& stranger : ::ravel::test::kFileStrangers) {
            SCOPED_TRACE(std::string(target.file) + ": " + stranger.name);
            TempDir dir;
            fs::create_directories(dir / ".ravelthorn" / "grok-home" / "hooks");
            write_text(dir / ".grok" / "auth.json", "{\"t\":1}");
            fs::path const outside = dir / "users.txt";
            write_text(outside, ::ravel::test::kStrangersText);
            fs::permissions(outside, static_cast<fs::perms>(0644));
            fs::path const at = dir / target.file;
            if (!stranger.plant(at, outside)) continue;  // not here
            struct stat planted {};
            ASSERT_EQ(::lstat(at.c_str(), &planted), 0);

            std::string error;
            if (auto script = ensure_hook_script_in(dir.path()); !script) error = text_of(script.error());
            if (auto home = prepare_managed_home_at(dir / ".ravelthorn" / "grok-home", dir / "hook.sh", dir / ".grok");
                !home && error.empty())
                error = text_of(home.error());
            if (::ravel::test::is_second_name(stranger)) {
                EXPECT_EQ(error, "");
                EXPECT_FALSE(::ravel::test::is_planted_entry(planted, at));
                EXPECT_EQ(read_text(outside), ::ravel::test::kStrangersText);
                EXPECT_EQ(mode_of(outside), 0644u);
                if (std::string_view(target.file) != ".ravelthorn/grok-approval-hook.sh") continue;
                // The script's own text under another mode: the mode is never
                // set through the second name.
                fs::remove(at);
                write_text(outside, hook_script_text());
                fs::create_hard_link(outside, at);
                ASSERT_TRUE(ensure_hook_script_in(dir.path()));
                EXPECT_EQ(mode_of(outside), 0644u);
                EXPECT_EQ(mode_of(at), 0755u);
                EXPECT_EQ(read_text(at), hook_script_text());
                continue;
            }
            EXPECT_EQ(error, target.error + at.string() + " " + stranger.why);
            EXPECT_TRUE(::ravel::test::is_planted_entry(planted, at));
            EXPECT_EQ(read_text(outside), ::ravel::test::kStrangersText);
            EXPECT_EQ(mode_of(outside), 0644u);
        }
    }
}

// The script's name exchanged with a link to a file of the user's again and
// again while sessions start: the script's mode is set on the descriptor of
// the file written, so the user's file keeps its mode and its text.
TEST(GrokManagedHome, TheScriptsModeIsNeverSetThroughWhatTakesItsName) {
    TempDir dir;
    ASSERT_TRUE(ensure_hook_script_in(dir.path()));
    fs::path const users_file = dir / "users.sh";
    write_text(users_file, ::ravel::test::kStrangersText);
    fs::permissions(users_file, static_cast<fs::perms>(0644));
    fs::path const script = dir / ".ravelthorn" / "grok-approval-hook.sh";
    {
        ::ravel::test::FolderSwapper const swapper(script, users_file);
        for (int round = 0; round < 300; ++round) {
            // A script of an older mode every round (its name never
            // followed here either), so each start sets its mode anew.
            if (int fd = ::open(script.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                (void)::fchmod(fd, 0600);
                ::close(fd);
            }
            (void)ensure_hook_script_in(dir.path());
        }
        EXPECT_GT(swapper.swaps(), 0u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(users_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_text(users_file), ::ravel::test::kStrangersText);
}

TEST(GrokManagedHome, ChildEnvironmentPointsAtTheHomeAndTheApprovalServer) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(build_env("/home/u/.ravelthorn/grok-home", 40123, "sess-1", "tok"),
              (Env{{"GROK_HOME", "/home/u/.ravelthorn/grok-home"},
                   {"RAVELTHORN_APPROVAL_PORT", "40123"},
                   {"RAVELTHORN_SESSION_ID", "sess-1"},
                   {"RAVELTHORN_APPROVAL_TOKEN", "tok"}}));
    EXPECT_EQ(build_env("/h/bad\xff", 1, "", "")[0].second, "/h/bad\xef\xbf\xbd");
}

// ---------------------------------------------------------------------------
// The hook script itself.

constexpr std::string_view kDenial =
    R"({"decision":"deny","reason":"Ravelthorn could not be reached to approve this tool call."})";

// A PATH holding only the tools the script uses, with or without jq.
fs::path tool_dir(fs::path const& base, bool with_jq) {
    return ::ravel::test::tool_dir(base / (with_jq ? "bin-jq" : "bin"), {"bash", "cat", "curl", "sed", "jq"}, with_jq);
}

struct HookRun {
    int exit_code = -1;
    std::string out;
};

HookRun run_hook(fs::path const& script, fs::path const& bin, std::uint16_t port, std::string const& session,
                 std::string const& payload) {
    SpawnOptions options;
    options.argv = {(bin / "bash").string(), script.string()};
    options.env = std::vector<std::string>{"PATH=" + bin.string(), "RAVELTHORN_SESSION_ID=" + session,
                                           "RAVELTHORN_APPROVAL_PORT=" + std::to_string(port),
                                           "RAVELTHORN_APPROVAL_TOKEN=run-token"};
    options.in = Stdio::Pipe;
    auto out = run_with_deadline(options, std::chrono::seconds(60), payload);
    if (!out || !out->status.code) {
        ADD_FAILURE() << "hook run failed: " << (out ? out->status.describe() : out.error().message());
        return {};
    }
    return {*out->status.code, out->stdout_text};
}

std::uint16_t port_of(std::string const& authority) {
    return static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
}

// A port on which nothing listens: bound, then closed again.
std::uint16_t closed_port() {
    auto service = std::make_unique<::ravel::test::FakeHttpService>();
    std::uint16_t port = port_of(service->authority());
    service.reset();
    return port;
}

class GrokHookScript : public ::testing::TestWithParam<bool> {};

TEST_P(GrokHookScript, PrintsOnlyAVerdictOfTheServerAndDeniesEverythingElse) {
    TempDir dir;
    auto script = ensure_hook_script_in(dir.path());
    ASSERT_TRUE(script);
    fs::path const bin = tool_dir(dir.path(), GetParam());
    ::ravel::test::FakeHttpService server;
    std::uint16_t const port = port_of(server.authority());
    std::uint16_t const nobody = closed_port();
    std::string const call =
        R"({"hook_event_name":"pre_tool_use","tool_name":"run_terminal_command","tool_input":{"command":"ls"}})";

    struct Case {
        std::string name;
        int status;        // the server's HTTP status
        std::string body;  // the server's answer
        bool forwarded;    // printed unchanged with exit 0; else the denial with exit 2
        bool unreachable = false;
    } const cases[] = {
        {"allow verdict", 200, R"({"decision":"allow"})", true},
        {"deny verdict", 200, R"({"decision":"deny","reason":"Tools are off"})", true},
        {"empty answer", 200, "", false},
        {"blank answer", 200, "  \n", false},
        {"empty object", 200, "{}", false},
        {"array", 200, R"([{"decision":"allow"}])", false},
        {"plain text", 200, "OK", false},
        {"error page", 500, R"({"decision":"allow"})", false},
        {"refused token", 403, R"({"decision":"deny","reason":"token"})", false},
        {"no server", 200, R"({"decision":"allow"})", false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer("/grok-tool-approval", c.status, c.body);
        HookRun run = run_hook(*script, bin, c.unreachable ? nobody : port, "sess-7", call);
        if (c.forwarded) {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(run.out, c.body + "\n");
        } else {
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_EQ(run.out, std::string(kDenial) + "\n");
        }
    }

    // Every call that reached the server was the tagged payload with the
    // run's token, posted as JSON.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases) - 1);
    for (auto const& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/grok-tool-approval");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("X-Ravelthorn-Approval-Token"), "run-token");
        auto body = parse_json(r.body);
        ASSERT_TRUE(body) << r.body;
        Json expected = *parse_json(call);
        expected["wexel_session_id"] = "sess-7";
        EXPECT_EQ(body->size(), expected.size());
        for (auto const& [key, value] : expected.items()) EXPECT_EQ((*body)[key], value) << key;
    }
}

TEST_P(GrokHookScript, AnEmptySessionIdLeavesThePayloadUntagged) {
    TempDir dir;
    auto script = ensure_hook_script_in(dir.path());
    ASSERT_TRUE(script);
    ::ravel::test::FakeHttpService server;
    server.answer("/grok-tool-approval", 200, R"({"decision":"allow"})");
    std::string const call = R"({"tool_name":"read_file","tool_input":{"path":"a"}})";
    HookRun run = run_hook(*script, tool_dir(dir.path(), GetParam()), port_of(server.authority()), "", call);
    EXPECT_EQ(run.exit_code, 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(parse_json(requests[0].body).value_or(Json()), *parse_json(call));
}

INSTANTIATE_TEST_SUITE_P(JqOrNot, GrokHookScript, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "WithJq" : "WithoutJq"; });

}  // namespace
}  // namespace ravel::agents::grok
