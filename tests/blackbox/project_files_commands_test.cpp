// The file explorer, task list and capability record through the headless
// application: real folders, a real git repository, a real database, and the
// live-fire key checks against a loopback stand-in of the services.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "planted_database.h"
#include "support/fake_http_service.h"
#include "support/file_size_limit.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

struct ProjectFilesBlackBox : ::testing::Test {
    TempDir dir;
    std::unique_ptr<GitRepo> repo;

    void SetUp() override {
        isolate_git_config();
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("src/main.ts", "main\n");
        repo->write("README.md", "readme\n");
        repo->write(".gitignore", "ignored.txt\n");
        repo->commit_all("first");
        repo->write("ignored.txt", "x");
        fs::create_directories(dir / "data");
    }
    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }
    std::string project() const { return repo->path().string(); }
};

TEST_F(ProjectFilesBlackBox, ListingsAndFileOperations) {
    Harness h(options());
    auto tree = h.call("read_file_tree", {{"rootPath", project()}});
    ASSERT_TRUE(tree.contains("ok")) << dump_json(tree);
    EXPECT_EQ(tree["ok"][0]["name"], "src");
    EXPECT_EQ(tree["ok"][0]["is_dir"], true);

    auto live = h.call("read_project_directory", {{"rootPath", project()}, {"relativePath", "src"}});
    EXPECT_EQ(live["ok"], Json::parse(R"([{"name":"main.ts","relativePath":"src/main.ts","isDir":false,"extension":"ts"}])"));
    std::string const tree_id = repo->git({"rev-parse", "HEAD^{tree}"});
    auto base = h.call("read_project_directory",
                       {{"rootPath", project()}, {"relativePath", ""}, {"baseTreeSha", tree_id}});
    ASSERT_TRUE(base.contains("ok")) << dump_json(base);
    EXPECT_EQ(base["ok"].size(), 3u);
    EXPECT_EQ(h.call("read_project_directory", {{"rootPath", project()}, {"relativePath", "../x"}})["err"],
              "Project-relative path escapes the project root");
    auto index = h.call("read_project_file_index", {{"rootPath", project()}, {"limit", 10}});
    EXPECT_EQ(index["ok"], Json::parse(R"({"paths":[".gitignore","README.md","src/main.ts"],"truncated":false})"));

    std::string const notes = project() + "/docs/notes.txt";
    EXPECT_EQ(h.call("create_file", {{"filePath", notes}})["ok"], nullptr);
    EXPECT_EQ(h.call("write_file_content", {{"filePath", notes}, {"content", "hello"}})["ok"], nullptr);
    EXPECT_EQ(h.call("read_file_content", {{"filePath", notes}})["ok"], "hello");
    EXPECT_EQ(h.call("duplicate_file", {{"filePath", notes}})["ok"], project() + "/docs/notes copy.txt");
    EXPECT_EQ(h.call("rename_file", {{"oldPath", notes}, {"newPath", project() + "/docs/renamed.txt"}})["ok"], nullptr);
    EXPECT_EQ(h.call("create_directory", {{"dirPath", project() + "/a/b"}})["ok"], nullptr);
    EXPECT_EQ(h.call("delete_file", {{"filePath", project() + "/docs"}})["ok"], nullptr);
    EXPECT_FALSE(fs::exists(repo->path() / "docs"));
    EXPECT_EQ(h.call("reveal_in_file_manager", {{"filePath", project()}})["ok"], nullptr);
    EXPECT_EQ(h.call("open_in_default_app", {{"filePath", project() + "/README.md"}})["ok"], nullptr);
    EXPECT_EQ(h.call("open_in_default_app", {{"filePath", project() + "/none"}})["err"], "File not found: " + project() + "/none");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Large saves one after another (the harness keeps storage ready for the
// next large text): each file holds exactly the text sent, read back whole;
// a call whose text is not UTF-8 is still refused as invalid JSON.
TEST_F(ProjectFilesBlackBox, LargeSavesOneAfterAnotherKeepEveryByte) {
    Harness h(options());
    auto text_of = [](std::size_t size, char tag) {
        std::string text;
        for (std::size_t i = 0; text.size() < size; ++i)
            text += std::string("\tline ") + tag + std::to_string(i) + " \"q\" \\ é 日本 😀\n";
        return text;
    };
    std::string const file = project() + "/big.txt";
    for (auto [size, tag] : {std::pair{300'000, 'a'}, {280'000, 'b'}, {900'000, 'c'}, {2'500'000, 'd'}, {310'000, 'e'}}) {
        SCOPED_TRACE(tag);
        std::string const text = text_of(static_cast<std::size_t>(size), tag);
        ASSERT_EQ(h.call("write_file_content", {{"filePath", file}, {"content", text}})["ok"], nullptr);
        // (compared whole, never printed)
        EXPECT_TRUE(read_text(repo->path() / "big.txt") == text);
        if (text.size() <= 1'000'000) {
            EXPECT_TRUE(h.call("read_file_content", {{"filePath", file}})["ok"] == text);
        }
    }
    std::string const bad = R"({"id":7,"cmd":"write_file_content","args":{"filePath":")" + file + R"(","content":")" +
                            std::string(300'000, 'x') + "\xff\"}}";
    // Refused at its last byte, the call is still answered under its id.
    EXPECT_EQ(h.send_line_for_answer_text(bad).substr(0, 33), R"({"id":7,"err":"invalid JSON line:)");
    EXPECT_TRUE(read_text(repo->path() / "big.txt") == text_of(310'000, 'e'));
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(ProjectFilesBlackBox, WritesAreRefusedWhileASupervisedIntegrationOwnsTheRepository) {
    std::string const source = (dir / "source").string();
    repo->git({"worktree", "add", "-q", "-b", "b-run-1", source});
    // An active receipt as the integration ledger stores it.
    Json const receipt = {{"id", "run-1"}, {"sessionId", "s1"}, {"projectPath", project()}, {"worktreePath", source},
                          {"sourceBranch", "b-run-1"}, {"baseBranch", "main"}, {"intent", "finish_branch"},
                          {"phase", "preflight"}, {"status", "running"}, {"resumePhase", "preflight"}, {"message", "m"},
                          {"error", nullptr}, {"repairAttempts", 0}, {"maxRepairAttempts", 3},
                          {"sessionBaseTreeSha", nullptr}, {"integrationRounds", 1}, {"expectedSourceHead", nullptr},
                          {"expectedBaseHead", nullptr}, {"checkpointIndexTreeSha", nullptr},
                          {"checkpointWorktreeTreeSha", nullptr}, {"checkpointHasChanges", false},
                          {"resolutionTreeSha", nullptr}, {"sourceRepairInProgress", false},
                          {"conflictedFiles", Json::array()}, {"markerFiles", Json::array()},
                          {"integratedSourceTip", nullptr}, {"integrationVerified", false},
                          {"integrationDispatchStarted", false}, {"integrationDispatchErrorKind", nullptr},
                          {"requiresGuardedDispatch", true}, {"sessionClosed", false}, {"branchDeleted", false},
                          {"abortRequested", false}, {"cleanupDisposition", nullptr},
                          {"createdAt", "2024-01-01T00:00:00Z"}, {"updatedAt", "2024-01-01T00:00:00Z"}};
    plant(dir / "data/ravelthorn.db",
          "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, current_session_id, "
          "project_path, project_path_key, source_worktree_path, source_worktree_key, source_branch, base_branch, intent, "
          "status, payload_json, created_at, updated_at) VALUES ('run-1', 1, 1, 's1', 's1', '" + project() + "', '" +
              project() + "', '" + source + "', '" + source + "', 'b-run-1', 'main', 'finish_branch', 'active', '" +
              dump_json(receipt) + "', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    write_text(dir / "data/settings.json", R"({"supervisedGitIntegration": true})");
    Harness h(options());
    std::string const file = project() + "/README.md";
    Json const calls[] = {
        {{"cmd", "create_directory"}, {"args", {{"dirPath", project() + "/new"}}}},
        {{"cmd", "create_file"}, {"args", {{"filePath", project() + "/new.txt"}}}},
        {{"cmd", "duplicate_file"}, {"args", {{"filePath", file}}}},
        {{"cmd", "delete_file"}, {"args", {{"filePath", file}}}},
        {{"cmd", "rename_file"}, {"args", {{"oldPath", file}, {"newPath", project() + "/R.md"}}}},
        {{"cmd", "write_file_content"}, {"args", {{"filePath", file}, {"content", "changed"}}}},
        {{"cmd", "write_project_capabilities"},
         {"args", {{"projectPath", project()},
                   {"record", {{"schemaVersion", 1}, {"probedAt", "t"}, {"capabilities", Json::array()},
                               {"stalenessWindow", "PT24H"}}}}}},
        {{"cmd", "save_mcp_server"},
         {"args", {{"projectPath", project()}, {"server", {{"name", "s"}, {"scope", "project"}, {"serverType", "stdio"}}}}}},
    };
    for (auto const& call : calls) {
        SCOPED_TRACE(call["cmd"].get<std::string>());
        auto answer = h.call(call["cmd"], call["args"]);
        ASSERT_TRUE(answer.contains("err")) << dump_json(answer);
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with("Supervised Git integration run-1 owns"))
            << dump_json(answer);
    }
    EXPECT_EQ(read_text(repo->path() / "README.md"), "readme\n");
    EXPECT_FALSE(fs::exists(repo->path() / "new.txt"));
    EXPECT_FALSE(fs::exists(repo->path() / ".claude"));
    EXPECT_FALSE(fs::exists(repo->path() / ".mcp.json"));
    EXPECT_EQ(h.call("read_file_content", {{"filePath", file}})["ok"], "readme\n");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Waits up to the deadline for a file whose name starts with prefix to be
// created in the folder watched by the inotify descriptor fd.
bool created_within(int fd, std::string const& prefix, std::chrono::seconds deadline) {
    auto const end = std::chrono::steady_clock::now() + deadline;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
            if (event->len > 0 && std::string(event->name).starts_with(prefix)) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

// The real application killed during a real large save, by SIGKILL the
// moment its temporary appears and by the system as the temporary passes
// 10 MiB, then started again: the file is the old or the new text, whole, and
// the next save leaves nothing but the file.
TEST_F(ProjectFilesBlackBox, ASaveKilledWhileItWritesLeavesTheOldOrTheNewFileWhole) {
    std::string const old_text(3 * 1024 * 1024, 'o');
    std::string const new_text(24 * 1024 * 1024, 'n');
    fs::path const folder = repo->path() / "docs";
    std::string const notes = (folder / "notes.txt").string();
    Json const save{{"id", 900}, {"cmd", "write_file_content"}, {"args", {{"filePath", notes}, {"content", new_text}}}};
    std::string const save_line = dump_json(save);
    struct Case {
        char const* name;
        std::uint64_t file_size_limit;  // 0: none
        std::function<void(Harness&, int)> kill;
    } const cases[] = {
        {"SIGKILL as the temporary appears", 0,
         [](Harness& h, int watch) {
             ASSERT_TRUE(created_within(watch, ".notes.txt.", std::chrono::seconds(60)));
             h.signal_and_wait(SIGKILL);
         }},
        {"killed by the system as the temporary passes 10 MiB", 10 * 1024 * 1024,
         [](Harness& h, int) {  // signal 0 only waits for the end
             EXPECT_EQ(h.signal_and_wait(0, std::chrono::seconds(60)), 128 + SIGXFSZ);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(folder / "notes.txt", old_text);
        int const watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
        {
            Harness h(options());
            if (c.file_size_limit > 0) {
                ASSERT_TRUE(limit_file_size_of(h.pid(), c.file_size_limit));
            }
            h.send_line(save_line);
            c.kill(h, watch);
        }
        ::close(watch);
        std::string const after = read_text(folder / "notes.txt");
        EXPECT_TRUE(after == old_text || after == new_text) << "a file of " << after.size() << " bytes";

        Harness again(options());
        EXPECT_EQ(again.call("write_file_content", {{"filePath", notes}, {"content", "after the crash"}})["ok"], nullptr);
        EXPECT_EQ(read_text(folder / "notes.txt"), "after the crash");
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(again.close_and_wait(), 0);
    }
}

TEST_F(ProjectFilesBlackBox, TaskList) {
    Harness h(options());
    Json task = {{"id", "t1"},     {"projectPath", project()}, {"title", "Write docs"}, {"details", ""},
                 {"status", "open"}, {"orderIndex", 0},         {"createdAt", 0},          {"updatedAt", 0}};
    auto saved = h.call("save_project_task", {{"task", task}});
    ASSERT_TRUE(saved.contains("ok")) << dump_json(saved);
    EXPECT_EQ(saved["ok"]["status"], "backlog");
    EXPECT_EQ(h.call("set_project_task_status", {{"id", "t1"}, {"status", "Done"}})["err"], "Invalid task status: Done");
    EXPECT_EQ(h.call("set_project_task_status", {{"id", "t1"}, {"status", "review"}})["ok"], nullptr);
    auto missing_field = h.call("complete_project_tasks_atomic",
                                {{"projectPath", project()}, {"completions", {{{"id", "t1"}, {"completedSessionId", "s"}}}}});
    EXPECT_TRUE(missing_field["err"].get<std::string>().find("mergedInto") != std::string::npos) << dump_json(missing_field);
    EXPECT_EQ(h.call("complete_project_tasks_atomic",
                     {{"projectPath", project()},
                      {"completions", {{{"id", "t1"}, {"completedSessionId", "s"}, {"mergedInto", "main"}}}}})["ok"],
              nullptr);
    auto listed = h.call("list_project_tasks", {{"projectPath", project()}});
    ASSERT_EQ(listed["ok"].size(), 1u);
    EXPECT_EQ(listed["ok"][0]["status"], "done");
    EXPECT_EQ(listed["ok"][0]["completionPercent"], 100);
    EXPECT_EQ(h.call("list_project_tasks")["ok"].size(), 1u);
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(ProjectFilesBlackBox, CapabilityRecordProbeAndLiveFire) {
    FakeHttpService fake;
    fake.answer("/v1/models", 200, "{}");
    fake.answer("/v1/messages", 401, "{\"error\": \"bad key\"}");
    fake.answer("/v1beta/models", 200, "{}");
    fake.answer("/rest/v1/", 200, "[]");
    write_text(dir / "data/settings.json",
               dump_json(Json{{"providerEndpoints",
                               {{"anthropic", fake.base()}, {"openai", fake.base()}, {"gemini", fake.base()}}}}));
    repo->write("package.json", R"({"devDependencies": {"vitest": "1", "eslint": "8"}, "scripts": {"lint": "eslint ."}})");
    repo->write(".env", "NEXT_PUBLIC_SUPABASE_URL=" + fake.base() + "//\nNEXT_PUBLIC_SUPABASE_ANON_KEY='anon-secret-1'\n"
                        "OPENAI_API_KEY=sk-openai-secret\nANTHROPIC_API_KEY=sk-ant-secret\n");
    repo->write(".env.local", "GEMINI_API_KEY=\"gem-secret\"\n");
    Harness h(options());

    EXPECT_EQ(h.call("read_project_capabilities", {{"projectPath", project()}})["ok"], nullptr);
    auto probed = h.call("probe_project_capabilities", {{"projectPath", project()}});
    ASSERT_TRUE(probed.contains("ok")) << dump_json(probed);
    std::vector<std::string> ids;
    for (auto const& c : probed["ok"]["capabilities"]) ids.push_back(c["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"test-runner.vitest", "typecheck.tsc-default", "lint.eslint", "browser-mcp",
                                              "db.supabase-anon", "llm-key.anthropic", "llm-key.openai", "llm-key.gemini",
                                              "db.supabase.local-stack", "git.clean-tree"}));
    EXPECT_EQ(probed["ok"]["capabilities"].back()["status"], "absent") << "package.json and .env are new";

    auto fired = h.call("live_fire_capabilities",
                        {{"projectPath", project()},
                         {"capabilityIds", {"db.supabase-anon", "llm-key.openai", "Llm-key.openai", "llm-key.anthropic",
                                            "llm-key.gemini", "browser-mcp"}}});
    ASSERT_TRUE(fired.contains("ok")) << dump_json(fired);
    auto const& r = fired["ok"];
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0]["status"], "verified");
    EXPECT_EQ(r[0]["evidence"], "REST " + fake.base() + "/rest/v1/ returned 200 using env keys NEXT_PUBLIC_SUPABASE_URL + "
                                                         "NEXT_PUBLIC_SUPABASE_ANON_KEY");
    EXPECT_EQ(r[1]["evidence"], "GET " + fake.base() + "/v1/models returned 200 using env key OPENAI_API_KEY");
    EXPECT_EQ(r[2]["status"], "claimed-unverified");
    EXPECT_EQ(r[3]["status"], "absent");
    EXPECT_EQ(r[3]["evidence"], "POST " + fake.base() + "/v1/messages returned 401");
    EXPECT_EQ(r[4]["evidence"], "GET v1beta/models returned 200 using env key GEMINI_API_KEY");
    EXPECT_EQ(r[5]["discoveredBy"], "live-fire");
    EXPECT_FALSE(r[0].contains("notes"));

    auto requests = fake.requests();
    auto find = [&](std::string const& path) {
        return *std::ranges::find_if(requests, [&](auto const& q) { return q.path.starts_with(path); });
    };
    EXPECT_EQ(find("/rest/v1/").header("apikey"), "anon-secret-1");
    EXPECT_EQ(find("/v1/models").header("authorization"), "Bearer sk-openai-secret");
    EXPECT_EQ(find("/v1/messages").header("x-api-key"), "sk-ant-secret");
    EXPECT_EQ(find("/v1/messages").body, R"({"model":"claude-haiku-4-5","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");

    // The amended record is stored and read back.
    Json record = probed["ok"];
    record["capabilities"].push_back(r[1]);
    ASSERT_EQ(h.call("write_project_capabilities", {{"projectPath", project()}, {"record", record}})["ok"], nullptr);
    EXPECT_EQ(h.call("read_project_capabilities", {{"projectPath", project()}})["ok"], record);
    std::string const stored = read_text(repo->path() / ".claude/project-capabilities.json");
    EXPECT_EQ(stored.substr(0, 20), "{\n  \"schemaVersion\":");
    EXPECT_EQ(stored.back(), '}');
    EXPECT_EQ(h.close_and_wait(), 0);
    for (auto const* secret : {"anon-secret-1", "sk-openai-secret", "sk-ant-secret", "gem-secret"}) {
        EXPECT_EQ(dump_json(fired).find(secret), std::string::npos) << secret;
        EXPECT_EQ(h.stderr_text().find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace ravel::test
