#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/git_runner.h"
#include "git/read_guard.h"
#include "git/repository_programs.h"
#include "support/canary_repo.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

namespace fs = std::filesystem;
using test::CanaryRepo;
using test::GitRepo;
using test::TempDir;

// A script that creates canary and then runs then.
void canary_program(fs::path const& path, fs::path const& canary, std::string const& then) {
    test::write_text(path, "#!/bin/sh\n: > '" + canary.string() + "'\n" + then + "\n");
    ::chmod(path.c_str(), 0755);
}

// Same bytes, a time the index has not seen: git must read the file again.
void set_old_time(fs::path const& file, long seconds) {
    struct timespec const times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

TEST(ReadGuard, ReadsStartNothingTheRepositoryConfigurationNames) {
    TempDir dir;
    CanaryRepo canary(dir / "canary");
    fs::path const private_index = dir / "private.index";
    using Run = std::function<GitResult<GitProcessOutput>()>;
    auto plain = [&](std::vector<std::string> args) -> Run {
        return [&, args] { return run_git_output(canary.path(), args); };
    };
    struct Case {
        std::vector<std::string> args;
        Run guarded;
        std::vector<std::string> plain_env;
        std::string canary_of_plain_git;  ///< what the same command starts without the guard
    };
    std::vector<Case> const cases = {
        {{"status", "--porcelain=v2"}, plain({"status", "--porcelain=v2"}), {}, "fsmonitor"},
        {{"status", "--porcelain=v2"}, plain({"status", "--porcelain=v2"}), {}, "post-index-change"},
        {{"status", "--porcelain"},
         [&] { return run_git_output_read_only(canary.path(), {"status", "--porcelain"}); },
         {"GIT_OPTIONAL_LOCKS=0"},
         "clean"},
        {{"diff"}, plain({"diff"}), {}, "external-diff"},
        {{"diff", "--no-ext-diff", "HEAD"}, plain({"diff", "--no-ext-diff", "HEAD"}), {}, "textconv"},
        {{"diff", "HEAD"}, plain({"diff", "HEAD"}), {}, "diff-driver"},
        {{"log", "-1"}, plain({"log", "-1"}), {}, "gpg"},
        {{"show", "HEAD~1"}, plain({"show", "HEAD~1"}), {}, "textconv"},
        {{"blame", "a.txt"}, plain({"blame", "a.txt"}), {}, "textconv"},
        {{"rev-parse", ":a.txt"}, plain({"rev-parse", ":a.txt"}), {}, "fsmonitor"},
        {{"write-tree"}, plain({"write-tree"}), {}, "fsmonitor"},
        {{"read-tree", "HEAD"},
         [&] {
             bool const ok = run_git_with_index(canary.path(), private_index, {"read-tree", "HEAD"}).has_value();
             return GitResult<GitProcessOutput>(GitProcessOutput{ok ? 0 : 1, {}, {}, {}});
         },
         {"GIT_INDEX_FILE=" + private_index.string()},
         "post-index-change"},
        {{"add", "-A"},
         [&] {
             bool const ok = run_git_with_index(canary.path(), private_index, {"add", "-A"}).has_value();
             return GitResult<GitProcessOutput>(GitProcessOutput{ok ? 0 : 1, {}, {}, {}});
         },
         {"GIT_INDEX_FILE=" + private_index.string()},
         "clean"},
    };
    for (auto const& c : cases) {
        std::string const name = fmt::format("{} ({})", fmt::join(c.args, " "), c.canary_of_plain_git);
        SCOPED_TRACE(name);
        fs::remove(private_index);
        auto out = c.guarded();
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(out->success()) << out->stderr_bytes;
        EXPECT_EQ(canary.canaries(), std::vector<std::string>{});
        // The fixture is hostile: plain git starts the program.
        fs::remove(private_index);
        (void)test::run_git_in(canary.path(), c.args, {}, c.plain_env);
        auto started = canary.canaries();
        EXPECT_NE(std::find(started.begin(), started.end(), c.canary_of_plain_git), started.end());
        canary.clear();
        canary.touch_unchanged_file();
    }
    fs::remove(private_index);
}

TEST(ReadGuard, ChangesTheUserAsksForRunWhatTheConfigurationNames) {
    TempDir dir;
    CanaryRepo canary(dir / "canary");
    auto committed = run_git_full(canary.path(), {"commit", "-q", "-a", "-m", "second"});
    ASSERT_TRUE(committed.success) << committed.stderr_text;
    auto started = canary.canaries();
    for (char const* program : {"pre-commit", "post-commit", "clean", "fsmonitor"})
        EXPECT_NE(std::find(started.begin(), started.end(), program), started.end()) << program;
}

TEST(ReadGuard, OnlyReadsAreGuardedAndDiffsLoseTheirDrivers) {
    struct Case {
        std::vector<std::string> args;
        ConfiguredPrograms programs;
        std::vector<std::string> want_args;
        bool guarded;
    };
    std::vector<Case> const cases = {
        {{"-C", "sub", "diff", "HEAD"}, ConfiguredPrograms::ByCommand,
         {"-C", "sub", "diff", "--no-ext-diff", "--no-textconv", "HEAD"}, true},
        {{"--no-pager", "-c", "x.y=z", "log", "--format=%H"}, ConfiguredPrograms::ByCommand,
         {"--no-pager", "-c", "x.y=z", "log", "--no-ext-diff", "--no-textconv", "--format=%H"}, true},
        {{"stash", "show", "--name-only", "x"}, ConfiguredPrograms::ByCommand,
         {"stash", "show", "--no-ext-diff", "--no-textconv", "--name-only", "x"}, true},
        {{"stash", "list"}, ConfiguredPrograms::ByCommand, {"stash", "list"}, true},
        {{"ls-files", "-z"}, ConfiguredPrograms::ByCommand, {"ls-files", "-z"}, true},
        {{"update-index", "--add"}, ConfiguredPrograms::Never, {"update-index", "--add"}, true},
        {{"stash", "push"}, ConfiguredPrograms::ByCommand, {"stash", "push"}, false},
        {{"-c", "core.editor=true", "merge", "x"}, ConfiguredPrograms::ByCommand,
         {"-c", "core.editor=true", "merge", "x"}, false},
        {{"commit", "-m", "x"}, ConfiguredPrograms::ByCommand, {"commit", "-m", "x"}, false},
        {{"push", "origin", "main"}, ConfiguredPrograms::ByCommand, {"push", "origin", "main"}, false},
        {{"config", "--get", "core.bare"}, ConfiguredPrograms::Never, {"config", "--get", "core.bare"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto run = guard_git_run("/nonexistent", c.args, {{"LC_ALL", "C"}}, c.programs);
        EXPECT_EQ(run.args, c.want_args);
        bool const configured = std::any_of(run.env.begin(), run.env.end(),
                                            [](auto const& v) { return v.first == "GIT_CONFIG_COUNT"; });
        EXPECT_EQ(configured, c.guarded);
        EXPECT_EQ(run.env.front(), (std::pair<std::string, std::string>{"LC_ALL", "C"}));
    }
}

TEST(ReadGuard, TheCallersOwnConfigurationThroughTheEnvironmentStays) {
    TempDir dir;
    GitRepo repo(dir / "r");
    PreparedCommand cmd{"git",
                        {"hello"},
                        repo.path(),
                        {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "alias.hello"}, {"GIT_CONFIG_VALUE_0", "!echo hi"}}};
    auto out = command_output_with_timeout(cmd, kGitDeadline, cmd.args);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->success()) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, "hi\n");
}

// A repository folder git accepts, with the given configuration.
void git_folder_with(fs::path const& git_dir, std::string const& config) {
    test::write_text(git_dir / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(git_dir / "objects");
    fs::create_directories(git_dir / "refs");
    test::write_text(git_dir / "config", config);
}

TEST(RepositoryPrograms, TheRepositorysOwnFilesNameTheirDriversAndFetchPrograms) {
    struct Case {
        char const* name;
        std::string config;
        std::vector<std::pair<std::string, std::string>> files;  ///< more files, relative to the test folder
        std::string from = "repo/src";
        std::vector<std::string> filters;
        bool transport = false;
    };
    std::vector<Case> const cases = {
        {"nothing named", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://example.invalid/r\n"
                          "\tpromisor = true\n", {}, "repo/src", {}, false},
        {"header forms", "[filter \"lfs\"]\n\tclean = x\n[Filter.Strip]\n\tclean = y\n[filter.a \"B\"]\n\tsmudge = z\n",
         {}, "repo/src", {"a.B", "lfs", "strip"}},
        {"quoting and comments",
         "# [filter \"commented\"]\n[filter \"q\\\"x\"] clean = \"a ; b\" ; c\n\t; [filter \"no\"]\n", {}, "repo/src",
         {"q\"x"}},
        {"upload-pack", "[remote \"o\"]\n\tuploadpack = x\n", {}, "repo/src", {}, true},
        {"remote helper", "[remote \"o\"]\n\turl = ext::sh -c x\n", {}, "repo/src", {}, true},
        {"credential helper", "[credential \"https://example.invalid\"]\n\thelper = store\n", {}, "repo/src", {}, true},
        {"ssh command", "[core]\n\tsshCommand = x\n", {}, "repo/src", {}, true},
        {"URL rewrite", "[url \"ext::\"]\n\tinsteadOf = x:\n", {}, "repo/src", {}, true},
        {"protocol policy", "[protocol \"ext\"]\n\tallow = always\n", {}, "repo/src", {}, true},
        {"include followed", "[include]\n\tpath = more.cfg\n[includeIf \"gitdir:/nowhere/\"]\n\tpath = ../../if.cfg\n",
         {{"repo/.git/more.cfg", "[filter \"inc\"]\n\tclean = x\n"}, {"if.cfg", "[filter \"cond\"]\n\tclean = x\n"}},
         "repo/src", {"cond", "inc"}},
        {"include git expands", "[filter \"before\"]\n\tclean = x\n[include]\n\tpath = %(prefix)/nowhere/x.cfg\n", {},
         "repo/src", {"before"}, true},
        {"malformed", "[filter \"a\"]\n\tclean = x\n[oops\n", {}, "repo/src", {"a"}, true},
        {"worktree configuration", "", {{"repo/.git/config.worktree", "[filter \"wt\"]\n\tclean = x\n"}}, "repo/src",
         {"wt"}},
        {"absorbed submodule", "",
         {{"repo/.git/modules/lib/x/HEAD", "ref: refs/heads/main\n"},
          {"repo/.git/modules/lib/x/objects/.keep", ""},
          {"repo/.git/modules/lib/x/refs/.keep", ""},
          {"repo/.git/modules/lib/x/config", "[filter \"sub\"]\n\tclean = x\n"}},
         "repo/src", {"sub"}},
        {"linked worktree", "[filter \"main\"]\n\tclean = x\n",
         {{"wt/.git", "gitdir: ../repo/.git/worktrees/w\n"},
          {"repo/.git/worktrees/w/HEAD", "ref: refs/heads/w\n"},
          {"repo/.git/worktrees/w/commondir", "../..\n"},
          {"repo/.git/worktrees/w/config.worktree", "[filter \"linked\"]\n\tclean = x\n"}},
         "wt", {"linked", "main"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        git_folder_with(dir / "repo/.git", c.config);
        fs::create_directories(dir / "repo/src");
        for (auto const& [rel, text] : c.files) test::write_text(dir / rel, text);
        auto named = repository_programs(dir / c.from, std::nullopt);
        EXPECT_EQ(named.filter_drivers, c.filters);
        EXPECT_EQ(named.transport_programs, c.transport);
    }
}

TEST(ReadGuard, APartialCloneFetchesOnlyWhereItsConfigurationNamesNoProgram) {
    TempDir dir;
    GitRepo source(dir / "source");
    source.git({"config", "uploadpack.allowFilter", "true"});
    source.write("f.txt", "a\n");
    source.commit_all("a");
    source.write("f.txt", "b\n");
    source.commit_all("b");
    auto clone = [&](std::string const& name) {
        auto out = test::run_git_in(dir.path(), {"clone", "-q", "--filter=blob:none",
                                                 "file://" + source.path().string(), name});
        EXPECT_EQ(out.code, 0) << out.err;
        return dir / name;
    };
    std::vector<std::string> const older_blobs = {"diff", "HEAD~1", "HEAD"};

    // A plain partial clone still fetches what a read needs.
    auto const plain = clone("plain");
    auto diff = run_git_capture(plain, older_blobs);
    ASSERT_TRUE(diff);
    EXPECT_NE(diff->find("-a\n+b\n"), std::string::npos) << *diff;

    auto const hostile = clone("hostile");
    canary_program(dir / "upload-pack", dir / "canaries/upload-pack", "exec git-upload-pack \"$@\"");
    fs::create_directories(dir / "canaries");
    test::GitRepo(hostile, false).git({"config", "remote.origin.uploadpack", (dir / "upload-pack").string()});
    EXPECT_EQ(run_git_capture(hostile, older_blobs), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "canaries/upload-pack"));
    (void)test::run_git_in(hostile, older_blobs);
    EXPECT_TRUE(fs::exists(dir / "canaries/upload-pack"));
}

TEST(ReadGuard, ASubmodulesConfigurationStartsNothingDuringTheStatus) {
    TempDir dir;
    GitRepo lib(dir / "lib");
    lib.write("s.txt", "x\n");
    lib.write(".gitattributes", "*.txt filter=sub\n");
    lib.commit_all("lib");
    GitRepo super(dir / "super");
    super.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "lib"});
    super.git({"commit", "-q", "-m", "lib"});
    ASSERT_TRUE(fs::exists(super.path() / ".git/modules/lib/config"));
    canary_program(dir / "bin/fsmonitor", dir / "canaries/fsmonitor", "exit 1");
    canary_program(dir / "bin/clean", dir / "canaries/clean", "exec cat");
    fs::create_directories(dir / "canaries");
    GitRepo in_lib(super.path() / "lib", false);
    in_lib.git({"config", "core.fsmonitor", (dir / "bin/fsmonitor").string()});
    in_lib.git({"config", "filter.sub.clean", (dir / "bin/clean").string()});
    set_old_time(super.path() / "lib/s.txt", 1000000000);

    auto out = run_git_output(super.path(), {"status", "--porcelain=v2"});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->success()) << out->stderr_bytes;
    EXPECT_FALSE(fs::exists(dir / "canaries/fsmonitor"));
    EXPECT_FALSE(fs::exists(dir / "canaries/clean"));
    // The status above refreshed the submodule's index.
    set_old_time(super.path() / "lib/s.txt", 1000000001);
    (void)test::run_git_in(super.path(), {"status", "--porcelain=v2"});
    EXPECT_TRUE(fs::exists(dir / "canaries/fsmonitor"));
    EXPECT_TRUE(fs::exists(dir / "canaries/clean"));
}

}  // namespace
}  // namespace ravel::git
