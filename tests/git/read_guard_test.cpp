/*
 * Runs git on repositories whose configuration names programs and checks that reads start none of
 * them yet answer as they should, while changes run them as usual. The programs are mostly scripts
 * that leave a canary file. A typical test does the guarded read first, finds no canary, and then
 * runs plain git on the same fixture to show that the program would have started. File times are
 * set anew where an earlier run may have refreshed an index, since git would otherwise have no
 * reason to filter the file again. Other tests look straight at the run guard_git_run builds or at
 * the names repository_programs collects.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/read_guard.h"
#include "git/repository_programs.h"
#include "support/absorbed_submodules.h"
#include "support/canary_repo.h"
#include "support/crafted_checkouts.h"
#include "support/git_repo.h"
#include "support/index_file_state.h"
#include "support/scoped_env.h"
#include "support/submodule_diff_checkout.h"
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

// Whether the run's own configuration names key, as git is given it.
bool configured(GuardedGitRun const& run, std::string_view key) {
    // Git takes such settings as numbered pairs, GIT_CONFIG_KEY_0 with GIT_CONFIG_VALUE_0 and so
    // on, so the name is matched by its prefix and the key by the variable's value. The setting's
    // own value is not looked at, and the key must match in case too.
    for (auto const& [name, value] : run.env)
        if (name.starts_with("GIT_CONFIG_KEY_") && value == key) return true;
    return false;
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
    // The two cases that write an index, read-tree and add, are pointed at this file, so the
    // repository's own index is left out of it. Their plain runs get the same file through
    // GIT_INDEX_FILE.
    GitReadOptions const on_private_index{.deadline = kSnapshotDeadline, .index_file = private_index};
    using Run = std::function<GitResult<GitProcessOutput>()>;
    auto plain = [&](std::vector<std::string> args) -> Run {
        // The arguments are captured by value because the returned function is called long after
        // this one has ended.
        return [&, args] { return run_git_output(canary.path(), args); };
    };
    struct Case {
        std::vector<std::string> args;
        Run guarded;
        std::vector<std::string> plain_env;
        // One command may start several programs, and a case names just one of them. That is why
        // "status --porcelain=v2" appears twice, once for the monitor and once for the hook that
        // runs after the index is written.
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
             // read_git does not return a process output, so its success is turned into exit code
             // 0 or 1. The loop can then treat this case like those that do.
             bool const ok = read_git(canary.path(), {"read-tree", "HEAD"}, on_private_index).has_value();
             return GitResult<GitProcessOutput>(GitProcessOutput{ok ? 0 : 1, {}, {}, {}});
         },
         {"GIT_INDEX_FILE=" + private_index.string()},
         "post-index-change"},
        {{"add", "-A"},
         [&] {
             bool const ok = read_git(canary.path(), {"add", "-A"}, on_private_index).has_value();
             return GitResult<GitProcessOutput>(GitProcessOutput{ok ? 0 : 1, {}, {}, {}});
         },
         {"GIT_INDEX_FILE=" + private_index.string()},
         "clean"},
    };
    for (auto const& c : cases) {
        std::string const name = fmt::format("{} ({})", fmt::join(c.args, " "), c.canary_of_plain_git);
        SCOPED_TRACE(name);
        // Both the guarded and the plain run start with no private index. An index left by the
        // first would already hold the files' stat data, and "add -A" would then have nothing to
        // put through the clean filter.
        fs::remove(private_index);
        auto out = c.guarded();
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(out->success()) << out->stderr_bytes;
        // Must come before the plain run below, which is meant to create canaries.
        EXPECT_EQ(canary.canaries(), std::vector<std::string>{});
        // The fixture is hostile: plain git starts the program.
        fs::remove(private_index);
        (void)test::run_git_in(canary.path(), c.args, {}, c.plain_env);
        auto started = canary.canaries();
        EXPECT_NE(std::find(started.begin(), started.end(), c.canary_of_plain_git), started.end());
        // Leaves the fixture ready for the next case: no canaries from plain git, and a file that
        // git has to read again although its content is the same.
        canary.clear();
        canary.touch_unchanged_file();
    }
    fs::remove(private_index);
}

// "diff.submodule = diff" has git show a submodule's change by a diff made
// inside the submodule, which would run the submodule's own diff programs.
TEST(ReadGuard, ASubmodulesDiffProgramsStartNothingThroughTheSuperprojectsDiffs) {
    using test::SubmoduleDiffSetting;
    std::vector<std::vector<std::string>> const commands = {
        {"diff"}, {"diff", "HEAD"}, {"show", "HEAD"}, {"log", "-p", "-1"}, {"whatchanged", "-p", "-1"}};
    // The setting that asks for submodule diffs is placed in one of two spots, and each gets a
    // checkout of its own. The five commands then share that checkout.
    for (auto where : {SubmoduleDiffSetting::SuperConfig, SubmoduleDiffSetting::IncludedFile}) {
        TempDir dir;
        test::SubmoduleDiffCheckout checkout(dir.path());
        checkout.ask_for_submodule_diffs(where);
        for (auto const& args : commands) {
            SCOPED_TRACE(fmt::format("{}: {}", test::submodule_diff_setting_name(where), fmt::join(args, " ")));
            auto out = run_git_output(checkout.super().path(), args);
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_TRUE(out->success()) << out->stderr_bytes;
            // This is how git shows a submodule's change in the short form: as a pair of commit
            // lines instead of a diff made inside the submodule. Finding it also proves that the
            // command had a change to show, so the missing canary is not owed to empty output.
            EXPECT_NE(out->stdout_bytes.find("+Subproject commit "), std::string::npos) << out->stdout_bytes;
            EXPECT_FALSE(checkout.canary_made());
            // The checkout is hostile: plain git runs the submodule's program.
            (void)test::run_git_in(checkout.super().path(), args);
            EXPECT_TRUE(checkout.canary_made());
            checkout.clear();
        }
    }
}

TEST(ReadGuard, ChangesTheUserAsksForRunWhatTheConfigurationNames) {
    TempDir dir;
    CanaryRepo canary(dir / "canary");
    // "-a" stages the changed tracked file, which brings in the clean filter and the monitor
    // besides the two commit hooks. This is the counterpart of the read tests: a guard spread over
    // every command would break the user's hooks here.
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
        // Kept apart from changes_repository because "config --get" is neither: it runs with
        // ConfiguredPrograms::Never, gets no guard settings and changes nothing.
        bool guarded;
        bool changes_repository = false;  ///< unguarded because it changes the repository
    };
    // The added options go right behind the command's name. For "-C sub diff HEAD" that is after
    // "diff", the third word, since git would reject them among its global options. For "stash
    // show" they follow the second word of the command. Blame gets the first two only, as it has
    // no submodule option, and commands that print no diff, such as "ls-files -z", keep their
    // arguments unchanged.
    std::vector<Case> const cases = {
        {{"-C", "sub", "diff", "HEAD"}, ConfiguredPrograms::ByCommand,
         {"-C", "sub", "diff", "--no-ext-diff", "--no-textconv", "--submodule=short", "HEAD"}, true},
        {{"--no-pager", "-c", "x.y=z", "log", "--format=%H"}, ConfiguredPrograms::ByCommand,
         {"--no-pager", "-c", "x.y=z", "log", "--no-ext-diff", "--no-textconv", "--submodule=short", "--format=%H"},
         true},
        {{"stash", "show", "--name-only", "x"}, ConfiguredPrograms::ByCommand,
         {"stash", "show", "--no-ext-diff", "--no-textconv", "--submodule=short", "--name-only", "x"}, true},
        {{"blame", "f"}, ConfiguredPrograms::ByCommand, {"blame", "--no-ext-diff", "--no-textconv", "f"}, true},
        {{"stash", "list"}, ConfiguredPrograms::ByCommand, {"stash", "list"}, true},
        {{"ls-files", "-z"}, ConfiguredPrograms::ByCommand, {"ls-files", "-z"}, true},
        {{"stash", "push"}, ConfiguredPrograms::ByCommand, {"stash", "push"}, false, true},
        {{"-c", "core.editor=true", "merge", "x"}, ConfiguredPrograms::ByCommand,
         {"-c", "core.editor=true", "merge", "x"}, false, true},
        {{"commit", "-m", "x"}, ConfiguredPrograms::ByCommand, {"commit", "-m", "x"}, false, true},
        {{"push", "origin", "main"}, ConfiguredPrograms::ByCommand, {"push", "origin", "main"}, false, true},
        {{"config", "--get", "core.bare"}, ConfiguredPrograms::Never, {"config", "--get", "core.bare"}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        // The folder does not exist, so what is expected here can come only from the arguments and
        // the programs mode, not from a repository's configuration.
        auto run = guard_git_run("/nonexistent", c.args, {{"LC_ALL", "C"}}, c.programs);
        EXPECT_EQ(run.args, c.want_args);
        auto const configures = [&](std::string_view key) { return configured(run, key); };
        EXPECT_EQ(configures("core.hooksPath"), c.guarded);
        // Every run but "config" prints without colour, a change's messages included.
        EXPECT_EQ(configures("color.ui"), c.args.front() != "config");
        EXPECT_EQ(run.changes_repository, c.changes_repository);
        // The caller's variables stay in front and unchanged; whatever the guard adds comes after
        // them.
        EXPECT_EQ(run.env.front(), (std::pair<std::string, std::string>{"LC_ALL", "C"}));
    }
}

// The variable the run sets itself, if any.
std::optional<std::string> variable_of(GuardedGitRun const& run, std::string_view name) {
    // Gives the first match. An empty result means that the run does not set the variable at all,
    // which is different from setting it to an empty value.
    for (auto const& [n, v] : run.env)
        if (n == name) return v;
    return std::nullopt;
}

TEST(ReadGuard, AReadTakesNoLockOfTheRepositorysIndexAndRunsOnACopyWhereGitWouldWriteIt) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    // A path of the checkout, and one named like a range: git takes either
    // for a path where no "--" says otherwise.
    repo.write("file.txt", "x\n");
    repo.write("main..side", "x\n");
    fs::path const index = repo.path() / ".git" / "index";
    using Env = std::vector<std::pair<std::string, std::string>>;
    // A caller that names its own index is expected to get neither a copy nor GIT_OPTIONAL_LOCKS,
    // as the repository's index is not the one being worked on.
    Env const own_index = {{"GIT_INDEX_FILE", (dir / "own.index").string()}};
    struct Case {
        std::vector<std::string> args;
        ConfiguredPrograms programs;
        Env env;
        // "0" tells git to skip writes that are mere refreshes and need the lock. No value means
        // that the run leaves the variable unset, as changes need it.
        std::optional<std::string> optional_locks;  ///< GIT_OPTIONAL_LOCKS as the run is given it
        bool copied;                                ///< run on a private copy of the index
        bool refused = false;
        // Leave is what a plain read wants. AsWritesCommand is for a look that belongs to a write,
        // which may touch the index just as the write's command would.
        IndexUse index_use = IndexUse::Leave;
        bool where_locked = false;  ///< a write's own write-tree, on a copy only where another git holds the lock
    };
    // A diff needs the copy when it compares the working tree. "HEAD file.txt" is one revision and
    // a path, so it does; "HEAD~1 HEAD" is two revisions, so it does not. After "-S" the word
    // HEAD~1 is the text to search for, which leaves one revision. "main..side" is an existing
    // file here and so a path, ":/main..feature" is a search through commit messages and no range,
    // and "f*" is a path pattern.
    std::vector<Case> const cases = {
        {{"status", "--porcelain=v2"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"status", "--porcelain=v2"}, ConfiguredPrograms::AsGit, {}, "0", false},
        {{"log", "-1"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"write-tree"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"-C", ".", "write-tree"}, ConfiguredPrograms::Never, {}, "0", true},
        {{"diff"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"diff", "--name-only", "-z", "HEAD", "--"}, ConfiguredPrograms::AsGit, {}, "0", true},
        {{"diff", "HEAD", "file.txt"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"diff", "--cached", "HEAD"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "--staged"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "--no-index", "a", "b"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "--numstat", "HEAD", "HEAD~1", "--"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "HEAD~1..HEAD", "--", "file.txt"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "--raw", std::string(40, 'a'), std::string(40, 'b')}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", std::string(40, 'a'), "file.txt"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        // Two revisions or a range compare no working tree, with or without
        // "--", as git tells revisions from paths.
        {{"diff", "--name-status", "-z", "-M", "main..feature"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "main...feature", "file.txt"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "--stat", "HEAD~1", "HEAD"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        {{"diff", "-S", "HEAD~1", "HEAD"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"diff", "main..side"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"diff", ":/main..feature"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"diff", "HEAD", "f*"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"describe", "--dirty", "--always"}, ConfiguredPrograms::ByCommand, {}, "0", true},
        {{"describe", "--always"}, ConfiguredPrograms::ByCommand, {}, "0", false},
        // A run on an index of its own does with it as it asks.
        {{"write-tree"}, ConfiguredPrograms::Never, own_index, std::nullopt, false},
        {{"update-index", "--add"}, ConfiguredPrograms::Never, own_index, std::nullopt, false},
        // A change takes git's locks as git does.
        {{"add", "file.txt"}, ConfiguredPrograms::ByCommand, {}, std::nullopt, false},
        {{"commit", "-m", "x"}, ConfiguredPrograms::AsGit, {}, std::nullopt, false},
        // A write's own look does to the index what its command would, under
        // git's own lock: optional locks on, no copy, its output to files.
        {{"status", "--porcelain", "-z"}, ConfiguredPrograms::AsGit, {}, std::nullopt, false, false,
         IndexUse::AsWritesCommand},
        {{"diff", "--name-only", "-z"}, ConfiguredPrograms::ByCommand, {}, std::nullopt, false, false,
         IndexUse::AsWritesCommand},
        {{"write-tree"}, ConfiguredPrograms::ByCommand, {}, std::nullopt, false, false, IndexUse::AsWritesCommand, true},
        {{"write-tree"}, ConfiguredPrograms::Never, {}, "0", true, false, IndexUse::AsWritesCommand},
        {{"write-tree"}, ConfiguredPrograms::ByCommand, own_index, std::nullopt, false, false, IndexUse::AsWritesCommand},
        // A read never runs a command that writes the index it works on.
        {{"update-index", "--refresh"}, ConfiguredPrograms::Never, {}, std::nullopt, false, true},
        {{"read-tree", "HEAD"}, ConfiguredPrograms::Never, {}, std::nullopt, false, true},
        {{"stash", "push"}, ConfiguredPrograms::Never, {}, std::nullopt, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto run = guard_git_run(repo.path(), c.args, c.env, c.programs, c.index_use);
        EXPECT_EQ(run.refused.has_value(), c.refused) << run.refused.value_or("");
        // A refused run is not to be started, so its other fields are left unchecked.
        if (c.refused) continue;
        EXPECT_EQ(variable_of(run, "GIT_OPTIONAL_LOCKS"), c.optional_locks);
        EXPECT_EQ(run.index_to_copy, c.copied ? std::optional<fs::path>(index) : std::nullopt);
        // The setting goes with the copy: it is expected in exactly the cases that run on one.
        EXPECT_EQ(configured(run, "core.splitIndex"), c.copied);
        EXPECT_EQ(run.index_where_locked, c.where_locked ? std::optional<fs::path>(index) : std::nullopt);
        // True only where the look really uses the repository's index as a write does. A run with
        // ConfiguredPrograms::Never gets a copy instead, and one with an index of its own leaves
        // the repository's alone, so neither has to count as a change.
        bool const looks_as_write = c.index_use == IndexUse::AsWritesCommand && c.programs != ConfiguredPrograms::Never &&
                                    c.env.empty();
        if (looks_as_write) EXPECT_TRUE(run.changes_repository);
    }
    // Outside any repository there is no index to copy: git answers as it does.
    EXPECT_EQ(guard_git_run(dir.path(), {"write-tree"}, {}, ConfiguredPrograms::ByCommand).index_to_copy,
              std::nullopt);
}

TEST(ReadGuard, AReadThatGitWouldLetWriteTheIndexLeavesItAndItsLockAlone) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    repo.write("d1/f1.txt", "a\n");
    repo.write("g.txt", "b\n");
    repo.commit_all("first");
    // A staged change makes the index's tree differ from HEAD's, so "write-tree" has a new tree to
    // build and "diff --stat HEAD" has something to show.
    repo.write("d1/f1.txt", "a\nx\n");
    repo.git({"add", "d1/f1.txt"});
    // g.txt keeps its bytes under a time the index has not seen: git hashes
    // it again and would write the refreshed stat data back.
    set_old_time(repo.path() / "g.txt", 1'000'000'000);
    fs::path const index = repo.path() / ".git" / "index";
    // Taken after all the set-up, and before the first read, so that whatever differs later was
    // done by the reads.
    auto const before = test::index_file_state(index);
    auto const head = repo.git({"rev-parse", "HEAD"});
    std::vector<std::vector<std::string>> const reads = {
        {"status", "--porcelain=v2", "-z"}, {"diff"}, {"diff", "--stat", "HEAD"}, {"write-tree"},
        {"describe", "--dirty", "--always"},
    };
    // Returns one answer for each read, in the order of the list. A read that fails adds an empty
    // string instead of being skipped, so that the places used below, 1 for "diff" and 3 for
    // "write-tree", stay right.
    auto answers = [&] {
        std::vector<std::string> out;
        for (auto const& args : reads) {
            auto run = read_git_output(repo.path(), args);
            EXPECT_TRUE(run.has_value()) << fmt::format("{}", fmt::join(args, " ")) << ": "
                                         << (run ? "" : run.error().message());
            out.push_back(run ? *run : std::string());
        }
        return out;
    };
    auto const seen = answers();
    // The user's "git commit -a" holds the lock while its editor is open:
    // every read answers as before.
    test::write_text(repo.path() / ".git" / "index.lock", before.bytes);
    EXPECT_EQ(answers(), seen);
    fs::remove(repo.path() / ".git" / "index.lock");
    // Has to precede the plain "write-tree" below, which may itself write the index. The lock file
    // is removed first for the same command, since plain git would stop at it.
    EXPECT_EQ(test::index_changes_since(index, before), "");
    // The answers are plain git's: the staged tree, and no change in g.txt.
    EXPECT_EQ(seen[3], repo.git({"write-tree"}) + "\n");
    // d1/f1.txt is the same in the index and the working tree, and g.txt differs only in its time,
    // so a plain diff prints nothing.
    EXPECT_EQ(seen[1], "");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
}

TEST(ReadGuard, ACommandThatChangesInSomeFormsIsAReadInTheFormsThatOnlyLook) {
    struct Case {
        std::vector<std::string> args;
        // Forms that are not known to only look count as changes. "branch --sort refname" merely
        // lists, yet it is expected as true because its second word could be a branch to create;
        // "worktree" without a subcommand is true as well.
        bool changes_repository;
    };
    // A word that is not an option is judged by what stands with it: "branch --list feat*" has a
    // pattern, "branch x" creates a branch. A changing option outweighs a listing one, so "branch
    // --list -d x" is a change. "remote show origin" asks the remote, unlike "remote get-url".
    // With merge-tree three words select the trivial merge, a read, while two words write a tree;
    // in "-X ours a b" the first word belongs to "-X", which leaves two.
    std::vector<Case> const cases = {
        {{"symbolic-ref", "-q", "HEAD"}, false},
        {{"symbolic-ref", "--no-recurse", "--quiet", "HEAD"}, false},
        {{"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}, false},
        {{"-C", "sub", "symbolic-ref", "HEAD"}, false},
        {{"symbolic-ref", "HEAD", "refs/heads/x"}, true},
        {{"symbolic-ref", "-d", "HEAD"}, true},
        {{"symbolic-ref", "--delete", "HEAD"}, true},
        {{"symbolic-ref", "-m", "why", "HEAD", "refs/heads/x"}, true},
        {{"branch"}, false},
        {{"branch", "--list"}, false},
        {{"branch", "--list", "feat*"}, false},
        {{"branch", "-l", "feat*"}, false},
        {{"branch", "--show-current"}, false},
        {{"branch", "-a", "-vv"}, false},
        {{"branch", "--format=%(refname:short)"}, false},
        {{"branch", "--contains", "HEAD"}, false},
        {{"branch", "--merged=main", "-r"}, false},
        {{"branch", "x"}, true},
        {{"branch", "x", "main"}, true},
        {{"branch", "-d", "x"}, true},
        {{"branch", "-D", "x"}, true},
        {{"branch", "-m", "x", "y"}, true},
        {{"branch", "--set-upstream-to=origin/x", "x"}, true},
        {{"branch", "--unset-upstream"}, true},
        {{"branch", "--edit-description"}, true},
        {{"branch", "--list", "-d", "x"}, true},
        {{"branch", "--sort", "refname"}, true},
        {{"tag"}, false},
        {{"tag", "-l"}, false},
        {{"tag", "--list", "v*"}, false},
        {{"tag", "-n3", "v1"}, false},
        {{"tag", "--points-at", "HEAD"}, false},
        {{"tag", "v1"}, true},
        {{"tag", "-a", "-m", "x", "v1"}, true},
        {{"tag", "-d", "v1"}, true},
        {{"tag", "-v", "v1"}, true},
        {{"worktree", "list"}, false},
        {{"worktree", "list", "--porcelain"}, false},
        {{"worktree", "add", "../x"}, true},
        {{"worktree", "prune"}, true},
        {{"worktree", "remove", "--force", "x"}, true},
        {{"worktree"}, true},
        {{"remote"}, false},
        {{"remote", "-v"}, false},
        {{"remote", "--verbose"}, false},
        {{"remote", "get-url", "origin"}, false},
        {{"remote", "get-url", "--push", "origin"}, false},
        {{"remote", "show", "origin"}, true},
        {{"remote", "-v", "show", "origin"}, true},
        {{"remote", "update"}, true},
        {{"remote", "prune", "origin"}, true},
        {{"remote", "add", "o", "url"}, true},
        {{"remote", "remove", "o"}, true},
        {{"remote", "set-head", "origin", "-a"}, true},
        {{"merge-tree", "base", "ours", "theirs"}, false},
        {{"merge-tree", "--trivial-merge", "base", "ours", "theirs"}, false},
        {{"merge-tree", "--write-tree", "ours", "theirs"}, true},
        {{"merge-tree", "--write-tree", "--no-messages", "ours", "theirs"}, true},
        {{"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", "ours", "theirs"}, true},
        {{"merge-tree", "ours", "theirs"}, true},
        {{"merge-tree", "-X", "ours", "a", "b"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        // With no repository at this path, the verdict rests on the command line alone.
        auto run = guard_git_run("/nonexistent", c.args, {}, ConfiguredPrograms::ByCommand);
        EXPECT_EQ(run.changes_repository, c.changes_repository);
        auto const configures = [&](std::string_view key) { return configured(run, key); };
        // A read runs guarded: none of the repository's programs, merge
        // drivers included; a change runs them as git does.
        EXPECT_EQ(configures("core.hooksPath"), !c.changes_repository);
    }
}

TEST(ReadGuard, AMergeTreeThatWritesRunsTheMergeDriversAndTheTrivialOneIsARead) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write(".gitattributes", "*.txt merge=canary\n");
    repo.write("a.txt", "base\n");
    repo.commit_all("base");
    // Git hands the driver the current side's version in the file it puts for %A and takes the
    // merged content from the same file. The driver overwrites it, so "driven" in a result shows
    // that it ran.
    repo.git({"config", "merge.canary.driver", "sh -c 'echo driven > %A'"});
    repo.git({"checkout", "-q", "-b", "side"});
    // Both branches must change a.txt away from the base. Had only one done so, git would take
    // that side's file as it is and never ask a driver.
    repo.write("a.txt", "side\n");
    repo.commit_all("side");
    repo.git({"checkout", "-q", "main"});
    repo.write("a.txt", "main\n");
    repo.commit_all("main");
    // The output is returned even when git exits with an error; only a run that gave no output at
    // all is reported here, and it counts as empty text.
    auto merged = [&](std::vector<std::string> args) {
        auto out = run_git_output(repo.path(), args);
        EXPECT_TRUE(out);
        return out ? out->stdout_bytes : std::string();
    };
    // The write's merge runs the driver, as git merge would.
    std::string const tree = merged({"merge-tree", "--write-tree", "--no-messages", "main", "side"});
    // The command prints the new tree's id and a newline. The newline is trimmed so that the id
    // can be joined with ":a.txt" to name the merged file.
    EXPECT_EQ(repo.git({"show", std::string(trim(tree)) + ":a.txt"}), "driven");
    // The trivial merge is a read: the driver is not started.
    std::string const base = repo.git({"merge-base", "main", "side"});
    // The three-word form prints its result instead of writing a tree, so the driver's text would
    // show up in the output itself.
    EXPECT_EQ(merged({"merge-tree", base, "main", "side"}).find("driven"), std::string::npos);
}

// The configuration a caller gives a run through git's numbered variables
// reaches git after the user's own, which stays: numbered on from the
// user's numbered entries, both read as plain git reads them. A count git
// does not take is refused as plain git refuses it.
TEST(ReadGuard, TheCallersOwnConfigurationThroughTheEnvironmentStaysAfterTheUsers) {
    TempDir dir;
    GitRepo repo(dir / "r");
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> users;
        // Whether the user's own alias still works shows whether the user's entries survived being
        // joined with the caller's.
        std::optional<std::string> user_alias;  ///< what "git user" prints; none: no such alias
        bool refused = false;                   ///< git refuses every run
    } const cases[] = {
        {"none of the user's", {}, std::nullopt},
        {"the user's numbered entries, one of the caller's key",
         {{"GIT_CONFIG_COUNT", "2"},
          {"GIT_CONFIG_KEY_0", "alias.hello"},
          {"GIT_CONFIG_VALUE_0", "!echo the user's hello"},
          {"GIT_CONFIG_KEY_1", "alias.user"},
          {"GIT_CONFIG_VALUE_1", "!echo user"}},
         "user"},
        {"git -c's variable", {{"GIT_CONFIG_PARAMETERS", "'alias.user'='!echo user'"}}, "user"},
        {"a count git does not take", {{"GIT_CONFIG_COUNT", "two"}}, std::nullopt, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up inside the loop so that one case's variables do not reach the next.
        test::ScopedEnv env;
        for (auto const& [name, value] : c.users) env.set(name, value);
        // The caller's single entry is numbered 0, as is the user's first. With the user's two
        // entries at 0 and 1, it has to move to number 2 and the count to 3; handing the caller's
        // variables over as they are would drop alias.user.
        auto run = [&](std::string const& alias) {
            PreparedCommand cmd{"git",
                                {alias},
                                repo.path(),
                                {{"GIT_CONFIG_COUNT", "1"},
                                 {"GIT_CONFIG_KEY_0", "alias.hello"},
                                 {"GIT_CONFIG_VALUE_0", "!echo hi"}}};
            auto out = command_output_with_timeout(cmd, kGitDeadline, cmd.args);
            EXPECT_TRUE(out) << out.error().message();
            return out ? *out : GitProcessOutput{};
        };
        auto const hello = run("hello");
        auto const user = run("user");
        if (c.refused) {
            EXPECT_FALSE(hello.success());
            EXPECT_NE(hello.stderr_bytes.find("bogus count in GIT_CONFIG_COUNT"), std::string::npos)
                << hello.stderr_bytes;
            continue;
        }
        EXPECT_TRUE(hello.success()) << hello.stderr_bytes;
        // In the second case the user defines alias.hello too. Git lets the later of two entries
        // win, so the caller's "hi" shows that its entry comes after the user's.
        EXPECT_EQ(hello.stdout_bytes, "hi\n");
        EXPECT_EQ(user.success(), c.user_alias.has_value()) << user.stderr_bytes;
        if (c.user_alias) EXPECT_EQ(user.stdout_bytes, *c.user_alias + "\n");
    }
}

// A few reads that show what git finds in a checkout.
std::vector<std::vector<std::string>> const kReads = {
    {"status", "--porcelain"}, {"diff"}, {"diff", "HEAD"}, {"log", "-p", "-1"}};

// Puts the command, its exit code and both output streams into one string, so that comparing two
// lists of records compares everything git gave back. A quiet success of "diff" reads "diff: 0"
// and a newline.
std::string read_record(std::vector<std::string> const& args, int code, std::string_view out, std::string_view err) {
    return fmt::format("{}: {}\n{}{}", fmt::join(args, " "), code, out, err);
}

// The reads of repo through the runner, or the runner's error for the first
// that gave none.
std::vector<std::string> guarded_reads(fs::path const& repo) {
    std::vector<std::string> out;
    for (auto const& args : kReads) {
        auto run = run_git_output(repo, args);
        // One error message alone can never equal the four records of plain_reads, so a refused
        // read fails the comparison and shows its reason.
        if (!run) return {run.error().message()};
        out.push_back(read_record(args, run->code.value_or(-1), run->stdout_bytes, run->stderr_bytes));
    }
    return out;
}

// The same reads by plain git.
std::vector<std::string> plain_reads(fs::path const& repo) {
    std::vector<std::string> out;
    for (auto const& args : kReads) {
        // Needs no error path: the records carry plain git's exit code and messages, failures
        // included.
        auto const run = test::run_git_in(repo, args);
        out.push_back(read_record(args, run.code, run.out, run.err));
    }
    return out;
}

// A repository that names thousands of filter drivers, four settings of
// the guard each (far more than one variable of the system may hold
// together), is read as plain git reads it, and none of its filters starts,
// one named with a quote, "!" and "=" among them.
TEST(ReadGuard, ARepositoryOfThousandsOfFilterDriversIsReadAsGitReadsIt) {
    TempDir dir;
    GitRepo repo(dir / "r");
    fs::path const marker = dir / "filtered";
    canary_program(dir / "filter", marker, "exec cat");
    // These characters have a meaning in the ways settings are passed to git: the quote ends a
    // quoted entry, and "=" separates a key from its value in the older form.
    std::string const odd = "odd=na'me!";
    // f1999 is the last of the numbered drivers, so a list of drivers that was cut short would let
    // it start.
    repo.write(".gitattributes", "*.txt filter=f1999\n*.md filter=" + odd + "\n");
    repo.write("a.txt", "a\n");
    repo.write("b.md", "b\n");
    repo.commit_all("first");
    std::string config = test::read_text(repo.path() / ".git/config");
    // Together with the odd one that makes 2,001 drivers, or 8,004 settings at four for each.
    std::vector<std::string> names = {odd};
    for (int i = 0; i < 2000; ++i) names.push_back(fmt::format("f{}", i));
    for (auto const& name : names) config += "[filter \"" + name + "\"]\n\tclean = " + (dir / "filter").string() + "\n";
    // Written after the commit on purpose. Had the filters been configured earlier, staging the
    // files would have run them and left the marker before the test began.
    test::write_text(repo.path() / ".git/config", config);
    // The new text has another length, so git cannot take the file for unchanged by its stat data
    // and has to put it through the filter.
    repo.write("a.txt", "a2\n");
    repo.write("b.md", "b2\n");

    auto const reads = guarded_reads(repo.path());
    // Checked before plain_reads is called, as that call starts the filters.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(reads, plain_reads(repo.path()));
    // The repository is hostile: plain git starts its filters.
    EXPECT_TRUE(fs::exists(marker));
}

// The user's GIT_CONFIG_PARAMETERS near the most the system lets one
// variable hold is read as plain git reads it; where it names a setting of
// the guard's, in either of git's forms and however git lets the key be
// spelt, or includes a file that does, the guard's holds: no monitor or
// filter of the user's starts on a read. Where git refuses the user's
// variables, git's own error is the answer.
TEST(ReadGuard, TheUsersVariableNearItsLimitIsReadAsGitReadsItAndTheGuardHoldsOverIt) {
    TempDir dir;
    GitRepo repo(dir / "r");
    fs::path const marker = dir / "started";
    canary_program(dir / "monitor", marker, "exit 1");
    canary_program(dir / "filter", marker, "exec cat");
    // The monitor is named in a file of its own, outside the repository, for the case in which the
    // user's variable holds just an include.
    test::write_text(dir / "monitored.cfg", "[core]\n\tfsmonitor = " + (dir / "monitor").string() + "\n");
    repo.write(".gitattributes", "*.txt filter=tidy\n");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    // The repository names a harmless filter under the same name. The user's variable outranks it
    // for plain git, so the marker shows whose filter was run.
    repo.git({"config", "filter.tidy.clean", "cat"});
    repo.write("a.txt", "a2\n");
    // The answers without any user variables. The cases that git accepts are held against these,
    // the display settings among them: "Diff.noPrefix" would drop the "a/" and "b/" of plain git's
    // diffs, so equal answers mean that the guard's own setting prevailed.
    auto const plain = plain_reads(repo.path());

    std::string const monitor = (dir / "monitor").string();
    struct Case {
        char const* name;
        // Begins with a space where padding goes before it, since git separates the entries of
        // this variable by spaces. The unpadded case has no leading space.
        std::string tail;  ///< the user's entries after the padding
        bool padded = true;
        bool hostile = false;                ///< plain git starts the user's program
        std::optional<std::string> count;    ///< the user's GIT_CONFIG_COUNT
        char const* refusal = nullptr;       ///< git's own words where git refuses the variables
    } const cases[] = {
        {"padding alone", ""},
        {"a monitor", " 'core.fsmonitor'='" + monitor + "'", true, true},
        {"a monitor in the older form, its key spelt otherwise", " 'Core.FSMonitor=" + monitor + "'", true, true},
        {"a display setting as a key alone", " 'Diff.noPrefix'"},
        {"a display setting as a key and \"=\"", " 'diff.noprefix'="},
        {"a filter's clean program", " 'filter.tidy.clean'='" + (dir / "filter").string() + "'", true, true},
        {"a monitor and a count git takes as none", " 'core.fsmonitor'='" + monitor + "'", true, true, "-0"},
        {"an included file that names a monitor", "'include.path'='" + (dir / "monitored.cfg").string() + "'",
         false, true},
        {"an entry git cannot read", " 'core.fsmonitor'='" + monitor, true, false, std::nullopt,
         "error: bogus format in GIT_CONFIG_PARAMETERS"},
        {"a key git does not take", " 'core.1fsmonitor'='" + monitor + "'", true, false, std::nullopt,
         "error: invalid key: core.1fsmonitor"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // 130,600 bytes in all; the limit, 131,072, counts the name too.
        std::string parameters = c.tail;
        if (c.padded) {
            std::string const head = "'user.padding'='";
            // The filler makes the total come out at 130,600 whatever the tail is. The head has 16
            // bytes and the closing quote one, so with an empty tail 130,583 letters are needed.
            parameters = head + std::string(130600 - head.size() - 1 - c.tail.size(), 'p') + "'" + c.tail;
        }
        test::ScopedEnv env;
        env.set("GIT_CONFIG_PARAMETERS", parameters);
        if (c.count) env.set("GIT_CONFIG_COUNT", *c.count);
        auto const reads = guarded_reads(repo.path());
        // Looked at before plain git is run, which in the hostile cases creates the marker.
        EXPECT_FALSE(fs::exists(marker));
        if (c.refusal) {
            // git's own words, as plain git in the same environment has them.
            EXPECT_EQ(reads, plain_reads(repo.path()));
            // Equal answers alone could also mean that both failed for some other reason, so the
            // words of the refusal are looked for too.
            EXPECT_NE(reads.front().find(c.refusal), std::string::npos) << reads.front();
            continue;
        }
        EXPECT_EQ(reads, plain);
        (void)plain_reads(repo.path());
        EXPECT_EQ(fs::exists(marker), c.hostile);
        // The marker has to go before the next case, which begins by expecting none.
        fs::remove(marker);
    }
}

TEST(RepositoryPrograms, TheRepositorysOwnFilesNameTheirDriversAndFetchPrograms) {
    struct Case {
        char const* name;
        std::string config;
        std::vector<std::pair<std::string, std::string>> files;  ///< more files, relative to the test folder
        std::string from = "repo/src";
        // Compared as an ordered list: the names are expected sorted, not in the order of the
        // files. The include case reads "inc" first and still expects "cond", "inc".
        std::vector<std::string> filters;
        // Also true where the configuration cannot be followed to its end, as with a malformed
        // header or an include path that only git expands: a program to fetch with might be named
        // there.
        bool transport = false;
    };
    // A name in quotes keeps its case, while the dotted form is lowered, so "Filter.Strip" gives
    // "strip" and "filter.a" with "B" gives "a.B". Includes count whether or not their condition
    // holds: "gitdir:/nowhere/" does not match, yet "cond" is expected. In the linked worktree the
    // .git file leads to worktrees/w, and the "../.." in its commondir leads back to repo/.git, so
    // both configurations are read.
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
        test::write_git_folder(dir / "repo/.git", c.config);
        fs::create_directories(dir / "repo/src");
        // Comes after the git folder is written, because several cases add files inside it.
        for (auto const& [rel, text] : c.files) test::write_text(dir / rel, text);
        auto named = repository_programs(dir / c.from, std::nullopt);
        EXPECT_EQ(named.filter_drivers, c.filters);
        EXPECT_EQ(named.transport_programs, c.transport);
    }
}

TEST(ReadGuard, APartialCloneFetchesOnlyWhereItsConfigurationNamesNoProgram) {
    TempDir dir;
    GitRepo source(dir / "source");
    // Without this setting the source would not honour the filter that the clones ask for.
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
    // The older f.txt is in neither clone after cloning, so this diff cannot be answered without a
    // fetch from the source.
    std::vector<std::string> const older_blobs = {"diff", "HEAD~1", "HEAD"};

    // A plain partial clone still fetches what a read needs.
    auto const plain = clone("plain");
    auto diff = read_git_output(plain, older_blobs);
    ASSERT_TRUE(diff) << diff.error().message();
    EXPECT_NE(diff->find("-a\n+b\n"), std::string::npos) << *diff;

    // A second clone is needed, since the diff above has already fetched the older content into
    // the first.
    auto const hostile = clone("hostile");
    canary_program(dir / "upload-pack", dir / "canaries/upload-pack", "exec git-upload-pack \"$@\"");
    fs::create_directories(dir / "canaries");
    // Set once the clone is made, so that the cloning itself does not run the program and leave a
    // canary.
    test::GitRepo(hostile, false).git({"config", "remote.origin.uploadpack", (dir / "upload-pack").string()});
    // The read is expected to fail rather than fetch. The named program would in fact serve the
    // fetch, as the plain run below shows by starting it.
    EXPECT_FALSE(read_git_output(hostile, older_blobs));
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
    // Git does not let submodules use the file protocol by default, so this one command allows it.
    super.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "lib"});
    super.git({"commit", "-q", "-m", "lib"});
    // The test depends on the submodule's repository lying inside the superproject's .git folder,
    // where its configuration is found.
    ASSERT_TRUE(fs::exists(super.path() / ".git/modules/lib/config"));
    canary_program(dir / "bin/fsmonitor", dir / "canaries/fsmonitor", "exit 1");
    canary_program(dir / "bin/clean", dir / "canaries/clean", "exec cat");
    fs::create_directories(dir / "canaries");
    GitRepo in_lib(super.path() / "lib", false);
    // Both settings go into the submodule's configuration only. The superproject's names no
    // program, so a guard that read just that one would miss them.
    in_lib.git({"config", "core.fsmonitor", (dir / "bin/fsmonitor").string()});
    in_lib.git({"config", "filter.sub.clean", (dir / "bin/clean").string()});
    // Without a new time git would trust the stat data in the submodule's index and never ask the
    // clean filter, with or without a guard.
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

// A superproject with one absorbed submodule, lib, whose s.txt its filter
// "sub" must clean again (stat data the submodule's index has not seen); the
// filter's program creates a canary.
struct SubmoduleCheckout {
    // Leaves the filter without a program: the attributes name "sub", but no configuration defines
    // it yet. Each test adds the text of filter() in the place it wants to examine. The last step
    // gives s.txt a new time, so the first status after construction has to look at its content.
    explicit SubmoduleCheckout(fs::path const& dir) : root(dir), super(dir / "super") {
        GitRepo lib(dir / "lib");
        lib.write("s.txt", "x\n");
        lib.write(".gitattributes", "*.txt filter=sub\n");
        lib.commit_all("lib");
        super.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "lib"});
        super.git({"commit", "-q", "-m", "lib"});
        canary_program(root / "bin/clean", canary(), "exec cat");
        fs::create_directories(root / "canaries");
        touch();
    }

    fs::path git_dir() const { return super.path() / ".git"; }
    // The path runs through the superproject's .git folder, so it is valid only while that is
    // still a folder. One case below moves it away and has to write its settings first.
    fs::path lib_config() const { return git_dir() / "modules/lib/config"; }
    fs::path canary() const { return root / "canaries/clean"; }
    /// The configuration that names the filter's program.
    std::string filter() const { return "[filter \"sub\"]\n\tclean = " + (root / "bin/clean").string() + "\n"; }
    // Appends, so the submodule keeps the settings git gave it. Writing the text directly also
    // allows includes that git itself could not follow.
    void add_to_lib_config(std::string const& text) const { std::ofstream(lib_config(), std::ios::app) << text; }
    /// Gives s.txt a time neither index has seen.
    void touch() { set_old_time(super.path() / "lib/s.txt", 1000000000 + ++touched_); }

    fs::path root;
    GitRepo super;

private:
    // Added to a base time, so successive calls give 1000000001, 1000000002 and so on, never the
    // same time twice.
    long touched_ = 0;
};

TEST(ReadGuard, AReadIsRefusedWhereTheRepositorysProgramsCannotAllBeNamed) {
    struct Case {
        char const* name;
        std::function<void(SubmoduleCheckout&)> make;
        std::string why;  ///< part of the refusal's reason
        /// Whether the same status without the guard starts the filter;
        /// nothing where it would wait on a pipe.
        std::optional<bool> plain_git_starts = true;
    };
    // The first three cases go one past a round number: 16,385 folders, 65 levels of nesting and
    // 32,769 includes. The includes all name the same empty file and are still expected to count
    // one by one. In each case the submodule names the filter as well, so going on with an
    // incomplete list of programs would risk starting it.
    std::vector<Case> const cases = {
        {"more submodule folders than are read",
         [](SubmoduleCheckout& c) {
             c.add_to_lib_config(c.filter());
             for (int i = 0; i <= 1 << 14; ++i) fs::create_directories(c.git_dir() / "modules/pad" / std::to_string(i));
         },
         "absorbed submodule folders"},
        {"submodule folders nested deeper than are read",
         [](SubmoduleCheckout& c) {
             c.add_to_lib_config(c.filter());
             fs::path deep = c.git_dir() / "modules";
             for (int i = 0; i <= 64; ++i) deep /= "d";
             fs::create_directories(deep);
         },
         "nested"},
        {"more configuration files than are read",
         [](SubmoduleCheckout& c) {
             c.add_to_lib_config(c.filter());
             test::write_text(c.git_dir() / "empty.cfg", "");
             std::string includes = "[include]\n";
             for (int i = 0; i <= 1 << 15; ++i) includes += "\tpath = empty.cfg\n";
             std::ofstream(c.git_dir() / "config", std::ios::app) << includes;
         },
         "configuration files"},
        {"more files only git can read than it is asked to list",
         [](SubmoduleCheckout& c) {
             c.add_to_lib_config(c.filter());
             // Each of the 33 folders has a configuration with a different path that only git can
             // expand, so no single listing answers for them all.
             for (int i = 0; i < 33; ++i)
                 test::write_git_folder(c.git_dir() / "modules" / ("inc" + std::to_string(i)),
                                        "[include]\n\tpath = %(prefix)/nowhere-" + std::to_string(i) + ".cfg\n");
         },
         "only git can read"},
        {"an index that cannot be read past its header",
         [](SubmoduleCheckout& c) {
             c.add_to_lib_config(c.filter());
             // The length is given because the text holds zero bytes, at which a plain string
             // would end. The 12 bytes form a valid header, version 2 with one entry; the 80 bytes
             // after it are no entry, so reading fails beyond the header.
             test::write_text(c.git_dir() / "index", std::string("DIRC\0\0\0\2\0\0\0\1", 12) + std::string(80, 'x'));
         },
         "could not read the submodules of the index", false},
        {"a file git cannot list",
         [](SubmoduleCheckout& c) {
             // Git cannot expand the home folder of a user that does not exist and stops with an
             // error. That is why plain git does not start the filter here either.
             c.add_to_lib_config(c.filter() + "[include]\n\tpath = ~no-such-user-of-this-test/x.cfg\n");
         },
         "could not list", false},
        {"a .git file that names no folder",
         [](SubmoduleCheckout& c) {
             c.add_to_lib_config(c.filter());
             // The settings are added before the move, while the path to the submodule's
             // configuration still leads somewhere. Git accepts a .git file only with a space
             // after "gitdir:", so the moved folder is not found through this one.
             fs::rename(c.git_dir(), c.root / "store");
             test::write_text(c.git_dir(), "gitdir:" + (c.root / "store").string() + "\n");  // no space
         },
         "could not read", false},
        {"an include that is a named pipe",
         [](SubmoduleCheckout& c) {
             // Opening a pipe to read waits until somebody writes to it. The read has to notice
             // the kind of file instead of opening it, and plain git is not run at all in this
             // case.
             ASSERT_EQ(::mkfifo((c.git_dir() / "modules/lib/pipe.cfg").c_str(), 0644), 0);
             c.add_to_lib_config(c.filter() + "[include]\n\tpath = pipe.cfg\n");
         },
         "pipe.cfg is not a regular file", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SubmoduleCheckout checkout(dir.path());
        c.make(checkout);
        auto out = run_git_output(checkout.super.path(), {"status", "--porcelain=v2"});
        EXPECT_FALSE(out) << "git ran";
        if (!out) {
            // The kind tells a run that was never started from one in which git ran and failed.
            EXPECT_EQ(out.error().kind, GitCommandError::Kind::Refused);
            EXPECT_NE(out.error().message().find("refused to run git status --porcelain=v2: "), std::string::npos)
                << out.error().message();
            EXPECT_NE(out.error().message().find(c.why), std::string::npos) << out.error().message();
        }
        EXPECT_FALSE(fs::exists(checkout.canary()));
        // No new time is needed before the plain run: the read was refused, so s.txt still has the
        // one that no index has seen.
        if (!c.plain_git_starts) continue;
        // The fixture is hostile: plain git starts the filter.
        (void)test::run_git_in(checkout.super.path(), {"status", "--porcelain=v2"});
        EXPECT_EQ(fs::exists(checkout.canary()), *c.plain_git_starts);
    }
}

// Where a file can be followed only by git (a path only git expands, a file
// larger than is read), git lists the repository's whole configuration, each
// condition weighed as the real run weighs it: the read goes ahead guarded.
TEST(ReadGuard, AConfigurationOnlyGitCanFollowIsListedByGitAndGuarded) {
    struct Case {
        char const* name;
        std::function<void(SubmoduleCheckout&)> make;
        // False for the condition that does not hold. There the guarded read must go ahead as
        // well, though no filter would have started.
        bool plain_git_starts;  ///< whether the same status without the guard starts the filter
    };
    // A path only git expands: its install prefix, then enough ".." to reach
    // the root.
    auto expanded_by_git = [](fs::path const& file) { return "%(prefix)/../../../../../../../.." + file.string(); };
    std::vector<Case> const cases = {
        {"a conditional include through a path only git expands",
         [&](SubmoduleCheckout& c) {
             test::write_text(c.root / "filter.cfg", c.filter());
             // The pattern matches whatever folder the submodule's repository is in, so git
             // follows the include and the filter takes effect.
             c.add_to_lib_config("[includeIf \"gitdir:**\"]\n\tpath = " + expanded_by_git(c.root / "filter.cfg") + "\n");
         },
         true},
        {"a condition that does not hold, through a path only git expands",
         [&](SubmoduleCheckout& c) {
             test::write_text(c.root / "filter.cfg", c.filter());
             // Git still has to expand the path, but no branch has this name, so the file is left
             // out.
             c.add_to_lib_config("[includeIf \"onbranch:no-such-branch\"]\n\tpath = " +
                                 expanded_by_git(c.root / "filter.cfg") + "\n");
         },
         false},
        {"a conditional include in a file larger than is read",
         [](SubmoduleCheckout& c) {
             // The condition holds only against the submodule's whole
             // configuration, which has a remote.
             test::write_text(c.root / "filter.cfg", c.filter());
             // The 1,048,576 newlines are blank lines to git and only make the file large. What
             // counts comes after them, so reading just the beginning would find nothing.
             test::write_text(c.git_dir() / "modules/lib/big.cfg",
                              std::string(std::size_t{1} << 20, '\n') + "[includeIf \"hasconfig:remote.*.url:**\"]\n\tpath = " +
                                  (c.root / "filter.cfg").string() + "\n");
             c.add_to_lib_config("[include]\n\tpath = big.cfg\n");
         },
         true},
        {"a filter in a file larger than is read",
         [](SubmoduleCheckout& c) {
             test::write_text(c.git_dir() / "modules/lib/big.cfg", std::string(std::size_t{1} << 20, '\n') + c.filter());
             c.add_to_lib_config("[include]\n\tpath = big.cfg\n");
         },
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SubmoduleCheckout checkout(dir.path());
        c.make(checkout);
        auto out = run_git_output(checkout.super.path(), {"status", "--porcelain=v2"});
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(out->success()) << out->stderr_bytes;
        EXPECT_FALSE(fs::exists(checkout.canary()));
        // The guarded status may have stored the file's time in the submodule's index. Plain git
        // would then skip the filter, and the check below would fail for the wrong reason.
        checkout.touch();
        (void)test::run_git_in(checkout.super.path(), {"status", "--porcelain=v2"});
        EXPECT_EQ(fs::exists(checkout.canary()), c.plain_git_starts);
    }
}

TEST(ReadGuard, ARepositoryWithManyAbsorbedSubmodulesIsReadAndGuarded) {
    TempDir dir;
    SubmoduleCheckout checkout(dir.path());
    // Hundreds more, as git leaves them, a few with a filter of their own.
    for (int i = 0; i < 500; ++i) {
        std::string const name = "m" + std::to_string(i);
        std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ../../../" + name + "\n";
        // True for 0, 100, 200, 300 and 400: five submodules name the same driver, which is
        // expected once in the result.
        if (i % 100 == 0) config += "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\trequired = true\n";
        test::write_git_folder(checkout.git_dir() / "modules" / name, config);
    }
    ASSERT_TRUE(test::file_system_clock_moved_on());
    auto named = repository_programs(checkout.super.path(), std::nullopt);
    EXPECT_TRUE(named.complete()) << named.unnamed.value_or("");
    // The checkout's own filter "sub" is missing because its definition has not been added yet;
    // only the attributes mention it.
    EXPECT_EQ(named.filter_drivers, std::vector<std::string>{"lfs"});

    // The second status meets the checkout as the first one left it, and both must go ahead in
    // spite of the many folders.
    for (int look = 0; look < 2; ++look) {
        auto out = run_git_output(checkout.super.path(), {"status", "--porcelain=v2"});
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(out->success()) << out->stderr_bytes;
    }
    // The submodule's configuration gains the filter in place once a reading
    // of the checkout as the statuses left it is kept: the next read names it.
    ASSERT_TRUE(test::file_system_clock_moved_on());
    EXPECT_TRUE(repository_programs(checkout.super.path(), std::nullopt).complete());
    // Changes a file in place without adding or removing any entry in a folder. A kept reading
    // that watched folders alone would miss it, and the status below would start the filter.
    checkout.add_to_lib_config(checkout.filter());
    checkout.touch();
    auto out = run_git_output(checkout.super.path(), {"status", "--porcelain=v2"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->success()) << out->stderr_bytes;
    EXPECT_FALSE(fs::exists(checkout.canary()));
    // Needed again for plain git, since the guarded status may have brought the submodule's index
    // up to date.
    checkout.touch();
    (void)test::run_git_in(checkout.super.path(), {"status", "--porcelain=v2"});
    EXPECT_TRUE(fs::exists(checkout.canary()));
}

TEST(ReadGuard, RepositoriesGitFindsByItsLessCommonRulesAreGuarded) {
    TempDir dir;
    for (auto const& c : test::make_crafted_checkouts(dir.path())) {
        SCOPED_TRACE(c.name);
        auto named = repository_programs(c.run_from, std::nullopt);
        // A complete result matters as much as the name: with an incomplete one the reads below
        // would be refused rather than guarded.
        EXPECT_TRUE(named.complete()) << named.unnamed.value_or("");
        EXPECT_EQ(named.filter_drivers, std::vector<std::string>{"evil"});
        // The first list is written with its type so that the loop can work out the type of the
        // whole; the second follows from it.
        for (std::vector<std::string> const& args :
             {std::vector<std::string>{"status", "--porcelain=v2"}, {"diff", "HEAD", "--"}}) {
            // Repeated before each command, because the one before it may have left an index in
            // which the file counts as unchanged.
            c.touch();
            auto out = run_git_output(c.run_from, args);
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_TRUE(out->success()) << out->stderr_bytes;
            EXPECT_FALSE(c.canary_made()) << args.front();
        }
        // The checkout is hostile: plain git runs the filter.
        c.touch();
        (void)test::run_git_in(c.run_from, {"status", "--porcelain=v2"});
        // Shows for every layout that git really finds the repository from run_from and obeys its
        // configuration; otherwise the missing canaries above would prove nothing.
        EXPECT_TRUE(c.canary_made());
    }
}

}  // namespace
}  // namespace ravel::git
