// The user's own environment as the application meets it: a PATH with
// relative entries, the GIT_* variables a "dotfiles" setup leaves exported,
// display settings in the user's git configuration, and configuration given
// through git's own variables for one command. None of them lets a project
// supply a program, points a git run at another repository, or changes what
// a view answers; the configuration reaches the application's git as it
// reaches git.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process/subprocess.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/other_owner.h"
#include "support/scoped_env.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

void executable(fs::path const& path, std::string const& script) {
    write_text(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> messages_of(Json const& log) {
    std::vector<std::string> out;
    for (auto const& commit : log["ok"]) out.push_back(commit["message"]);
    return out;
}

// git as the user runs it in the test's environment: every variable as it
// stands, git's configuration variables included.
GitOutcome plain_git(fs::path const& dir, std::vector<std::string> args) {
    SpawnOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    o.env = std::move(env);
    auto r = run_with_deadline(o, std::chrono::seconds(60));
    if (!r) return {};
    return GitOutcome{r->status.code.value_or(-1), r->stdout_text, r->stderr_text};
}

using Variables = std::vector<std::pair<std::string, std::string>>;

using Calls = std::vector<std::pair<std::string, Json>>;

struct UserEnvironment : ::testing::Test {
    TempDir dir;
    Harness::Options options(std::map<std::string, std::string> env) {
        return {.data_dir = dir / "data", .home = dir / "home", .env = std::move(env)};
    }
    // The answers of the calls, in order, from one instance started in the
    // test's environment.
    std::vector<std::string> answers(Calls const& calls) {
        Harness h(options({}));
        std::vector<std::string> out;
        for (auto const& [command, args] : calls) out.push_back(dump_json(h.call(command, args)));
        EXPECT_EQ(h.close_and_wait(), 0);
        return out;
    }
};

// A cloned project holds programs named as the ones the application and git
// start; a PATH whose first entry is "." would find them in the project once
// a child works there (the application itself starts from a folder that
// holds git, as a user's tool folder does).
TEST_F(UserEnvironment, AProjectNeverSuppliesAProgramThroughARelativePath) {
    fs::path const marker = dir / "planted-programs-ran";
    auto const plant = [&](fs::path const& path) {
        executable(path, "echo " + path.string() + " >> " + marker.string() + "\necho false\n");
    };
    // git itself, and a clean filter the user's configuration names by a
    // name the user's own folder of tools holds.
    GitRepo git_planted(dir / "git-planted");
    git_planted.write("a.txt", "1\n");
    git_planted.commit_all("first");
    git_planted.write("a.txt", "2\n");
    plant(git_planted.path() / "git");
    GitRepo filter_planted(dir / "filter-planted");
    filter_planted.write(".gitattributes", "*.txt filter=tidy\n");
    filter_planted.write("b.txt", "1\n");
    filter_planted.commit_all("first");
    filter_planted.write("b.txt", "2\n");
    plant(filter_planted.path() / "tidy-filter");
    executable(dir / "tools/tidy-filter", "exec cat\n");
    write_text(dir / "home/.gitconfig", "[filter \"tidy\"]\n\tclean = tidy-filter\n");

    char const* path = std::getenv("PATH");
    auto const git = find_in_path("git", path ? path : "/usr/bin:/bin");
    ASSERT_TRUE(git);
    fs::create_directories(dir / "start");
    fs::create_symlink(*git, dir / "start/git");
    auto o = options({{"PATH", ".:" + (dir / "tools").string() + ":" + (path ? path : "/usr/bin:/bin")},
                      {"GIT_CONFIG_GLOBAL", (dir / "home/.gitconfig").string()}});
    o.cwd = dir / "start";
    Harness h(o);
    for (GitRepo const* repo : {&git_planted, &filter_planted}) {
        std::string const p = repo->path().string();
        SCOPED_TRACE(p);
        auto status = h.call("get_git_status", {{"projectPath", p}});
        EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
        EXPECT_EQ(messages_of(h.call("get_git_log", {{"projectPath", p}, {"maxCommits", 5}})),
                  std::vector<std::string>{"first"});
        EXPECT_EQ(h.call("get_git_diff", {{"projectPath", p}, {"maxBytes", nullptr}})["ok"]["isGitRepo"], true);
        auto commit = h.call("git_commit", {{"projectPath", p}, {"message", "second"}});
        EXPECT_TRUE(commit.contains("ok")) << commit.dump();
        EXPECT_EQ(repo->git({"log", "-1", "--format=%s"}), "second");
        EXPECT_FALSE(fs::exists(marker)) << read_text(marker);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The variables that point git at one repository for a command, exported in
// the shell that started the application, reach neither its own git runs
// nor the children it starts in a checkout.
TEST_F(UserEnvironment, ExportedRepositoryVariablesPointNothingAtAnotherRepository) {
    GitRepo other(dir / "other");
    other.write("o.txt", "o\n");
    std::string const other_head = other.commit_all("the other repository's history");
    fs::path const other_git = other.path() / ".git";
    struct Case {
        char const* name;
        std::map<std::string, std::string> env;
    } const cases[] = {
        {"a dotfiles checkout",
         {{"GIT_DIR", other_git.string()},
          {"GIT_WORK_TREE", other.path().string()},
          {"GIT_INDEX_FILE", (other_git / "index").string()}}},
        {"another index", {{"GIT_INDEX_FILE", (other_git / "index").string()}}},
        {"another object store", {{"GIT_OBJECT_DIRECTORY", (other_git / "objects").string()}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GitRepo project(dir / c.name / "project");
        project.write("a.txt", "1\n");
        project.commit_all("first");
        project.write("a.txt", "2\n");
        project.write("new.txt", "n\n");
        std::string const p = project.path().string();
        auto env = c.env;
        env["SHELL"] = "/bin/sh";
        Harness h(options(env));

        EXPECT_EQ(messages_of(h.call("get_git_log", {{"projectPath", p}, {"maxCommits", 5}})),
                  std::vector<std::string>{"first"});
        auto status = h.call("get_git_status", {{"projectPath", p}});
        EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
        EXPECT_EQ(status["ok"]["uncommitted_changes"], 2);
        auto changes = h.call("get_git_changes", {{"projectPath", p}});
        EXPECT_EQ(changes["ok"]["isGitRepo"], true) << changes.dump();
        auto diff = h.call("get_git_diff", {{"projectPath", p}, {"maxBytes", nullptr}});
        EXPECT_EQ(diff["ok"]["files"], 2) << diff.dump();
        EXPECT_FALSE(diff["ok"]["snapshotSha"].is_null());
        auto commit = h.call("git_commit", {{"projectPath", p}, {"message", "second"}});
        EXPECT_TRUE(commit.contains("ok")) << commit.dump();
        EXPECT_EQ(project.git({"log", "-1", "--format=%s"}), "second");

        // A terminal in the checkout: its git works on the checkout.
        auto created = h.call("create_terminal", {{"sessionId", "s1"},
                                                  {"cwd", p},
                                                  {"shell", "sh"},
                                                  {"args", {"-c", "git log -1 --format=subject:%s; exec sleep 300"}}});
        ASSERT_TRUE(created.contains("ok")) << created.dump();
        std::string const id = created["ok"]["id"];
        std::string output;
        EXPECT_TRUE(eventually([&] {
            (void)h.wait_for([](Json const&) { return false; }, std::chrono::milliseconds(20));
            output.clear();
            for (auto const& e : h.events("terminal-output-" + id)) output += e["payload"].get<std::string>();
            auto const at = output.find("subject:");
            return at != std::string::npos && output.find('\n', at) != std::string::npos;
        }, std::chrono::seconds(30)));
        EXPECT_NE(output.find("subject:second"), std::string::npos) << output;
        h.call("close_terminal", {{"terminalId", id}});
        EXPECT_EQ(h.close_and_wait(), 0);
        EXPECT_EQ(other.git({"rev-parse", "HEAD"}), other_head);
        EXPECT_EQ(other.git({"status", "--porcelain"}), "");
    }
}

// Each display setting in the user's configuration leaves every view as it
// is with no configuration at all.
TEST_F(UserEnvironment, DisplaySettingsLeaveEveryViewAsItIs) {
    GitRepo repo(dir / "repo");
    std::string lines;
    for (char c = 'a'; c <= 'l'; ++c) lines += std::string(1, c) + "\n";
    repo.write("sub/g.txt", lines);
    repo.write("sub/blank.txt", "one\n\ntwo\nthree\nfour\n");
    repo.write("\xc3\xa9.txt", "x\n");
    repo.write("z.txt", "z\n");
    repo.write("moved.txt", "a file that is renamed\nwith a few lines\nof text\n");
    repo.commit_all("first");
    repo.write("z.txt", "zz\n");
    repo.write("\xc3\xa9.txt", "y\n");
    std::string const head = repo.commit_all("second");
    // Unstaged: two hunks seven lines apart, a change beside a blank line;
    // staged: a change and a rename.
    std::string changed = lines;
    changed[2] = 'B';
    changed[18] = 'J';
    repo.write("sub/g.txt", changed);
    repo.write("sub/blank.txt", "one\n\nTWO\nthree\nfour\n");
    repo.write("\xc3\xa9.txt", "w\n");
    repo.git({"add", "\xc3\xa9.txt"});
    repo.git({"mv", "moved.txt", "renamed.txt"});
    write_text(dir / "order", "z.txt\nsub/*\n");

    std::string const top = repo.path().string();
    std::string const sub = (repo.path() / "sub").string();
    struct Call {
        char const* command;
        Json args;
    };
    std::vector<Call> const calls = {
        {"get_git_diff", {{"projectPath", top}, {"maxBytes", nullptr}}},
        {"get_git_diff", {{"projectPath", sub}, {"maxBytes", nullptr}}},
        {"get_git_status", {{"projectPath", top}}},
        {"get_git_log", {{"projectPath", top}, {"maxCommits", 5}}},
        {"get_git_changes", {{"projectPath", top}}},
        {"get_git_change_diff", {{"projectPath", top}, {"path", "sub/g.txt"}, {"area", "unstaged"}}},
        {"get_git_change_diff", {{"projectPath", top}, {"path", "\xc3\xa9.txt"}, {"area", "staged"}}},
        {"commit_diff", {{"projectPath", top}, {"hash", head}}},
        {"commit_stat", {{"projectPath", top}, {"hash", head}}},
        {"get_branch_graph", {{"projectPath", top}, {"maxCommits", 5}}},
        {"list_branches", {{"projectPath", top}}},
        {"get_worktree_source_changes", {{"projectPath", top}}},
    };
    auto answers = [&](std::string const& global_config) {
        Harness h(options({{"GIT_CONFIG_GLOBAL", global_config}}));
        std::vector<std::string> out;
        for (auto const& c : calls) out.push_back(dump_json(h.call(c.command, c.args)));
        EXPECT_EQ(h.close_and_wait(), 0);
        return out;
    };
    std::vector<std::string> const plain = answers("/dev/null");
    ASSERT_NE(plain[0].find("diff --git a/sub/g.txt b/sub/g.txt"), std::string::npos) << plain[0];

    struct Setting {
        std::string section;
        std::string entry;
    } const settings[] = {
        {"color", "ui = always"},
        {"color", "diff = always"},
        {"diff", "noprefix = true"},
        {"diff", "relative = true"},
        {"core", "quotePath = false"},
        {"diff", "context = 1"},
        {"diff", "interHunkContext = 5"},
        {"diff", "suppressBlankEmpty = true"},
        {"diff", "renames = false"},
        {"diff", "orderFile = " + (dir / "order").string()},
        {"log", "decorate = full"},
        {"core", "abbrev = 12"},
    };
    fs::path const config = dir / "home/.gitconfig";
    for (auto const& s : settings) {
        SCOPED_TRACE(s.section + "." + s.entry);
        write_text(config, "[" + s.section + "]\n\t" + s.entry + "\n");
        std::vector<std::string> const shown = answers(config.string());
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(shown[i], plain[i]) << calls[i].command;
    }
}

// An identity given through git's own variables for one command (as a
// container, direnv or "git -c" leave it) is the application's commit's, as
// it is plain git's commit's in the same environment.
TEST_F(UserEnvironment, AnIdentityGivenThroughGitsVariablesIsTheCommitsAsItIsGits) {
    struct Case {
        char const* name;
        Variables env;
    } const cases[] = {
        {"numbered variables",
         {{"GIT_CONFIG_COUNT", "2"},
          {"GIT_CONFIG_KEY_0", "user.name"},
          {"GIT_CONFIG_VALUE_0", "Env Person"},
          {"GIT_CONFIG_KEY_1", "user.email"},
          {"GIT_CONFIG_VALUE_1", "env@example.invalid"}}},
        {"git -c's variable", {{"GIT_CONFIG_PARAMETERS", "'user.name'='Env Person' 'user.email'='env@example.invalid'"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The project and its twin, one change staged in each; git takes no
        // identity it is not given.
        GitRepo project(dir / c.name / "project");
        GitRepo twin(dir / c.name / "twin");
        for (GitRepo const* r : {&project, &twin}) {
            r->write("a.txt", "1\n");
            r->commit_all("first");
            r->git({"config", "user.useConfigOnly", "true"});
            r->write("a.txt", "2\n");
            r->git({"add", "a.txt"});
        }
        ScopedEnv env;
        for (char const* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
            env.unset(name);
        for (auto const& [name, value] : c.env) env.set(name, value);
        auto const by_git = plain_git(twin.path(), {"commit", "-q", "-m", "second"});
        ASSERT_EQ(by_git.code, 0) << by_git.err;

        Harness h(options({}));
        std::string const p = project.path().string();
        auto const proof = h.call("get_git_changes", {{"projectPath", p}})["ok"]["proof"];
        auto const commit = h.call("commit_staged", {{"projectPath", p}, {"message", "second"}, {"amend", false},
                                                     {"expectedHeadSha", proof["headSha"]},
                                                     {"expectedIndexTreeSha", proof["indexTreeSha"]}});
        EXPECT_TRUE(commit.contains("ok")) << commit.dump();
        EXPECT_EQ(h.close_and_wait(), 0);
        auto const who = [](GitRepo const& r) {
            return plain_git(r.path(), {"log", "-1", "--format=%an <%ae> %cn <%ce> %s"}).out;
        };
        EXPECT_EQ(who(twin), "Env Person <env@example.invalid> Env Person <env@example.invalid> second\n");
        EXPECT_EQ(who(project), who(twin));
    }
}

// A repository of another user that the user marks safe through git -c's
// variable is read as plain git reads it in the same environment.
TEST_F(UserEnvironment, ARepositoryMarkedSafeThroughGitsVariablesIsReadAsGitReadsIt) {
    GitRepo repo(dir / "theirs");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.write("a.txt", "b\n");
    if (::geteuid() != 0 || !give_to_another_user(repo.path()))
        GTEST_SKIP() << "only root can give a repository to another user";
    std::string const p = repo.path().string();
    ASSERT_NE(plain_git(repo.path(), {"status", "--porcelain"}).code, 0);
    ScopedEnv env;
    env.set("GIT_CONFIG_PARAMETERS", "'safe.directory'='" + p + "'");
    auto const by_git = plain_git(repo.path(), {"status", "--porcelain"});
    ASSERT_EQ(by_git.code, 0) << by_git.err;
    ASSERT_EQ(by_git.out, " M a.txt\n");

    Harness h(options({}));
    auto const status = h.call("get_git_status", {{"projectPath", p}});
    EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
    EXPECT_FALSE(status["ok"].contains("refused")) << status.dump();
    EXPECT_EQ(status["ok"]["uncommitted_changes"], 1) << status.dump();
    auto const diff = h.call("get_git_diff", {{"projectPath", p}, {"maxBytes", nullptr}});
    EXPECT_EQ(diff["ok"]["files"], 1) << diff.dump();
    EXPECT_EQ(messages_of(h.call("get_git_log", {{"projectPath", p}, {"maxCommits", 5}})),
              std::vector<std::string>{"first"});
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Where the user's variables name a setting the application's reads hold
// (no file-system monitor started, git's own display defaults), the reads
// still hold it, whichever of git's variables carries it: every view answers
// as without them. Plain git in the same environment starts the monitor.
TEST_F(UserEnvironment, AReadHoldsItsOwnSettingsOverTheUsersVariables) {
    fs::path const marker = dir / "monitor-ran";
    fs::path const monitor = dir / "monitor";
    executable(monitor, "echo ran >> " + marker.string() + "\nexit 1\n");
    GitRepo repo(dir / "repo");
    repo.write("a.txt", "1\n");
    repo.write("\xc3\xa9.txt", "1\n");
    repo.commit_all("first");
    repo.write("a.txt", "2\n");
    repo.write("\xc3\xa9.txt", "2\n");
    repo.write("new.txt", "n\n");
    std::string const p = repo.path().string();
    Calls const calls = {
        {"get_git_status", {{"projectPath", p}}},
        {"get_git_diff", {{"projectPath", p}, {"maxBytes", nullptr}}},
        {"get_git_changes", {{"projectPath", p}}},
        {"get_git_change_diff", {{"projectPath", p}, {"path", "a.txt"}, {"area", "unstaged"}}},
    };
    std::vector<std::string> const plain = answers(calls);
    ASSERT_NE(plain[1].find("diff --git a/a.txt b/a.txt"), std::string::npos) << plain[1];

    std::string const monitored = "'core.fsmonitor'='" + monitor.string() + "'";
    struct Case {
        char const* name;
        Variables env;
        bool monitors;
    } const cases[] = {
        {"a monitor through git -c's variable", {{"GIT_CONFIG_PARAMETERS", monitored}}, true},
        {"a monitor through numbered variables",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_CONFIG_VALUE_0", monitor.string()}},
         true},
        {"display settings through git -c's variable",
         {{"GIT_CONFIG_PARAMETERS", "'diff.noprefix'='true' 'color.ui'='always' 'diff.context'='0'"}}, false},
        {"display settings through both",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "diff.mnemonicPrefix"}, {"GIT_CONFIG_VALUE_0", "true"},
          {"GIT_CONFIG_PARAMETERS", "'core.quotePath'='false'"}},
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        for (auto const& [name, value] : c.env) env.set(name, value);
        if (c.monitors) {
            ASSERT_EQ(plain_git(repo.path(), {"status", "--porcelain"}).code, 0);
            ASSERT_TRUE(fs::exists(marker));
            fs::remove(marker);
        }
        std::vector<std::string> const shown = answers(calls);
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(shown[i], plain[i]) << i;
        EXPECT_FALSE(fs::exists(marker));
    }
}

// A repository of thousands of filter drivers, and the user's git -c
// variable near the most the system lets one variable hold, naming one
// driver's clean program: the views answer as for the repository without
// the drivers, and no filter starts. Plain git in the same environment runs
// the user's program.
TEST_F(UserEnvironment, ViewsAnswerOverThousandsOfFilterDriversAndTheUsersVariableNearItsLimit) {
    fs::path const marker = dir / "filtered";
    executable(dir / "filter", ": > '" + marker.string() + "'\nexec cat\n");
    GitRepo repo(dir / "repo");
    repo.write(".gitattributes", "*.txt filter=f1999\n");
    repo.write("a.txt", "1\n");
    repo.commit_all("first");
    repo.write("a.txt", "2\n");
    std::string const p = repo.path().string();
    Calls const calls = {
        {"get_git_status", {{"projectPath", p}}},
        {"get_git_log", {{"projectPath", p}, {"maxCommits", 5}}},
        {"get_git_diff", {{"projectPath", p}, {"maxBytes", nullptr}}},
        {"list_branches", {{"projectPath", p}}},
    };
    std::vector<std::string> const plain = answers(calls);
    ASSERT_NE(plain[2].find("diff --git a/a.txt b/a.txt"), std::string::npos) << plain[2];

    std::string config = read_text(repo.path() / ".git/config");
    for (int i = 0; i < 2000; ++i)
        config += "[filter \"f" + std::to_string(i) + "\"]\n\tclean = " + (dir / "filter").string() + "\n";
    write_text(repo.path() / ".git/config", config);
    std::string const clean = " 'filter.f1999.clean'='" + (dir / "filter").string() + "'";
    std::string const head = "'user.padding'='";
    struct Case {
        char const* name;
        Variables env;
    } const cases[] = {
        {"the drivers alone", {}},
        {"the user's variable near its limit",
         {{"GIT_CONFIG_PARAMETERS", head + std::string(130600 - head.size() - 1 - clean.size(), 'p') + "'" + clean}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        for (auto const& [name, value] : c.env) env.set(name, value);
        std::vector<std::string> const shown = answers(calls);
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(shown[i], plain[i]) << i;
        EXPECT_FALSE(fs::exists(marker));
        ASSERT_EQ(plain_git(repo.path(), {"diff"}).code, 0);
        EXPECT_TRUE(fs::exists(marker));
        fs::remove(marker);
    }
}

}  // namespace
}  // namespace ravel::test
