/*
 * Drives the running application over its command channel and checks what its Git views answer for
 * ordinary, crafted and unreadable repositories. A test prepares a repository on disk, starts a
 * Harness on the fixture's temporary folders, sends commands by name with JSON arguments and
 * compares the "ok" or "err" part of the reply. Two concerns run through the tests: a view reports
 * what plain git would see, and showing a repository runs none of the programs its configuration
 * names. The latter tests pair the canary check with a check on the answer, so a view that merely
 * failed would not pass. Each test ends by expecting exit code 0.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/canary_repo.h"
#include "support/crafted_checkouts.h"
#include "support/crafted_indexes.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/submodule_diff_checkout.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// The members' order matters: `repo` is built from `dir`, so `dir` must be declared first, and it
// is then destroyed last, after the repository that lives in it.
struct GitViewsBlackBox : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

TEST_F(GitViewsBlackBox, ViewsAnswerTheirRecords) {
    repo.write("a.txt", "a\n");
    repo.commit_all("first commit");
    repo.write("a.txt", "b\n");
    repo.write("new.txt", "n\n");
    Harness h(options());
    std::string const path = repo.path().string();

    auto status = h.call("get_git_status", {{"projectPath", path}});
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["is_git_repo"], true);
    EXPECT_EQ(status["ok"]["branch"], "main");
    // One modified tracked file (a.txt) and one untracked file (new.txt) make 2: untracked files
    // count.
    EXPECT_EQ(status["ok"]["uncommitted_changes"], 2);

    // A limit of 0 does not mean an empty log: the single commit is still expected.
    auto log = h.call("get_git_log", {{"projectPath", path}, {"maxCommits", 0}});
    ASSERT_EQ(log["ok"].size(), 1u);
    EXPECT_EQ(log["ok"][0]["message"], "first commit");

    auto diff = h.call("get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}});
    EXPECT_EQ(diff["ok"]["files"], 2);
    EXPECT_EQ(diff["ok"]["isGitRepo"], true);
    // The next view starts from this one's look, and sees an edit made since.
    repo.write("a.txt", "c\n");
    auto again = h.call("get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}});
    // The helper returns git's output without its last newline, so it is put back before
    // comparing. new.txt counts among the diff's files but is not in this text, as plain `git
    // diff` leaves untracked files out.
    EXPECT_EQ(again["ok"]["unstagedDiff"], repo.git({"diff"}) + "\n") << again.dump();
    // Between the two calls only a.txt's content changed, from "b" to "c", with the same set of
    // changed files and the same size. The snapshot must still differ, so it cannot rest on names,
    // counts or sizes alone.
    EXPECT_NE(again["ok"]["snapshotSha"], diff["ok"]["snapshotSha"]);

    auto changes = h.call("get_worktree_source_changes", {{"projectPath", path}});
    EXPECT_EQ(changes["ok"]["totalCount"], 2);
    EXPECT_EQ(changes["ok"]["sourceStateSha"].get<std::string>().size(), 64u);

    // The worktree is on "main" while the caller expects "feature". The mismatch is an error that
    // names the expected branch first and the one found second, rather than evidence about the
    // wrong branch.
    auto evidence = h.call("get_merge_handover_git_evidence", {{"worktreePath", path},
                                                               {"expectedSourceBranch", "feature"},
                                                               {"baseBranch", "main"},
                                                               {"maxCommits", 5}});
    EXPECT_EQ(evidence["err"], R"(The source worktree moved from "feature" to "main")");
    // Cancelling an operation id that was never started is a plain false, not an error.
    EXPECT_EQ(h.call("cancel_git_remote_operation", {{"operationId", "x"}})["ok"], false);
    EXPECT_EQ(h.call("get_conflict_state", {{"projectPath", path}})["ok"]["kind"], "none");
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(GitViewsBlackBox, AProjectsOwnGitConfigurationStartsNothingWhenItIsShown) {
    CanaryRepo canary(dir / "arrived");
    std::string const path = canary.path().string();
    Harness h(options());
    struct Call {
        char const* command;
        Json args;
    } const calls[] = {
        {"get_git_status", {{"projectPath", path}}},
        {"get_git_changes", {{"projectPath", path}}},
        {"git_build_signature", {{"dir", path}}},
        {"get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}}},
        {"get_git_log", {{"projectPath", path}, {"maxCommits", 5}}},
        {"get_worktree_source_changes", {{"projectPath", path}}},
    };
    for (auto const& c : calls) {
        SCOPED_TRACE(c.command);
        auto reply = h.call(c.command, c.args);
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
        EXPECT_EQ(canary.canaries(), std::vector<std::string>{});
        // Canaries are cleared after each command so that one command's canary is not blamed on
        // the next. The touch comes after the clear: git compares a file's content again, through
        // any configured filter, once its timestamps no longer match the index.
        canary.clear();
        canary.touch_unchanged_file();
    }
    auto status = h.call("get_git_status", {{"projectPath", path}});
    EXPECT_EQ(status["ok"]["uncommitted_changes"], 2);
    EXPECT_EQ(h.call("get_git_log", {{"projectPath", path}, {"maxCommits", 5}})["ok"].size(), 2u);
    EXPECT_EQ(h.close_and_wait(), 0);
    // The same status through plain git starts the project's programs.
    (void)run_git_in(canary.path(), {"status"});
    // This is the control for the loop above: it shows that the canaries do fire, without which
    // the empty lists would prove nothing. It has to come last, since it leaves canaries behind.
    EXPECT_NE(canary.canaries(), std::vector<std::string>{});
}

TEST_F(GitViewsBlackBox, ARepositoryGitFindsByALessCommonRuleStartsNothingWhenShown) {
    auto const checkouts = make_crafted_checkouts(dir / "crafted");
    Harness h(options());
    for (auto const& c : checkouts) {
        std::string const path = c.run_from.string();
        struct Call {
            char const* command;
            Json args;
        } const calls[] = {
            {"get_git_status", {{"projectPath", path}}},
            {"get_git_changes", {{"projectPath", path}}},
            {"get_git_change_diff", {{"projectPath", path}, {"path", c.diff_path}, {"area", "unstaged"}}},
            {"get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}}},
            {"git_build_signature", {{"dir", path}}},
        };
        for (auto const& call : calls) {
            SCOPED_TRACE(c.name + ": " + call.command);
            // Touched before the call, not after it as in the test above, so the first view of
            // each checkout also meets a freshly touched state.
            c.touch();
            auto reply = h.call(call.command, call.args);
            EXPECT_TRUE(reply.contains("ok")) << reply.dump();
            EXPECT_FALSE(c.canary_made());
        }
        // Rules out a hollow pass, in which no program ran only because the application did not
        // find the repository.
        EXPECT_EQ(h.call("get_git_status", {{"projectPath", path}})["ok"]["is_git_repo"], true) << c.name;
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Wherever "diff.submodule = diff" is set, the views of a superproject show a
// submodule's change without running the submodule's diff programs.
TEST_F(GitViewsBlackBox, ASubmodulesDiffProgramsStartNothingWhenTheSuperprojectIsShown) {
    for (auto where : {SubmoduleDiffSetting::IncludedFile, SubmoduleDiffSetting::GlobalConfig}) {
        SCOPED_TRACE(submodule_diff_setting_name(where));
        TempDir root;
        SubmoduleDiffCheckout checkout(root.path());
        checkout.ask_for_submodule_diffs(where);
        Harness::Options o = options();
        // Set in both cases, since the application's gits would otherwise not read the checkout's
        // own global configuration, and the GlobalConfig case would test nothing.
        o.env["GIT_CONFIG_GLOBAL"] = checkout.global_config().string();
        Harness h(o);
        std::string const path = checkout.super().path().string();
        auto diff = h.call("get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}});
        EXPECT_EQ(diff["ok"]["files"], 1) << diff.dump();
        EXPECT_FALSE(checkout.canary_made());
        auto change = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "lib"}, {"area", "unstaged"}});
        // "Subproject commit" is what git prints in its short submodule format, which names only
        // the commit ids. With "diff.submodule = diff" in force, git would go into the submodule
        // and diff its files instead.
        EXPECT_NE(change.dump().find("Subproject commit"), std::string::npos) << change.dump();
        EXPECT_FALSE(checkout.canary_made());
        EXPECT_EQ(h.close_and_wait(), 0);
    }
}

// An index whose last extension, one git need not understand, runs past its
// end is read by git whole, and by the views as git reads it.
TEST_F(GitViewsBlackBox, AnIndexGitReadsPastAnOddExtensionIsShown) {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.write("a.txt", "b\n");
    // An extension is a four-byte name, a big-endian size and its data. This one announces 4096
    // bytes but brings three ("abc"). Its name starts with a capital letter, which marks an
    // extension git may skip when it does not know it.
    write_text(repo.path() / ".git/index", index_with_bytes_after(read_text(repo.path() / ".git/index"), "ZZZZ" + index_be32(4096) + "abc"));
    Harness h(options());
    std::string const path = repo.path().string();
    auto status = h.call("get_git_status", {{"projectPath", path}});
    EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
    EXPECT_EQ(status["ok"]["uncommitted_changes"], 1) << status.dump();
    EXPECT_EQ(h.call("get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}})["ok"]["files"], 1);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A version-4 index whose submodule entries each repeat a path of 4,000
// bytes: a few bytes an entry, too many path bytes in all to read for them.
std::string index_of_repeated_gitlinks() {
    // The header: signature, version 4 and the entry count, which must match the loop below.
    std::string body = "DIRC" + index_be32(4) + index_be32(32768);
    for (std::uint32_t i = 0; i < 32768; ++i) {
        // The fixed part of an entry: 24 bytes of times, device and inode, the mode 0160000 that
        // marks a submodule, 12 bytes of owner, group and size, and a 20-byte object id. The zero
        // bytes are built by count because a string literal would end at the first one.
        body += std::string(24, '\0') + index_be32(0160000) + std::string(12, '\0') + std::string(20, '\x11');
        body += "\x0f\xff";
        // Version 4 stores a path as the number of bytes to drop from the end of the previous
        // path, then the bytes to add. The first entry drops 0 and adds 4,000; each later one
        // drops one "p" and adds one, giving the same path again. An entry thus takes 65 bytes,
        // about 2 MB in all, while the paths written out come to 32768 × 4000 = 131,072,000 bytes.
        body += i == 0 ? std::string(1, '\0') + std::string(4000, 'p') : std::string("\x01p");
        body += '\0';
    }
    return with_index_checksum(body);
}

// A repository whose configuration the read guard cannot read in full is
// shown as a repository with the guard's reason, never as a folder that is
// not one.
TEST_F(GitViewsBlackBox, ARepositoryTheReadGuardRefusesIsShownWithItsReason) {
    struct Case {
        char const* name;
        std::function<void(GitRepo&)> make;
    } const cases[] = {
        {"an include that is a named pipe",
         [](GitRepo& r) {
             // Opening a pipe for reading blocks until someone opens it for writing, which nothing
             // here does, so a reader that simply followed the include would hang. The include's
             // relative path is resolved from the folder of .git/config, hence the pipe's place.
             ASSERT_EQ(::mkfifo((r.path() / ".git/pipe.cfg").c_str(), 0644), 0);
             r.git({"config", "include.path", "pipe.cfg"});
         }},
        {"an index too large in its paths to read for its submodules",
         [](GitRepo& r) { write_text(r.path() / ".git/index", index_of_repeated_gitlinks()); }},
    };
    Harness h(options());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        GitRepo r(d / "p");
        r.write("a.txt", "a\n");
        r.commit_all("first");
        r.write("a.txt", "b\n");
        // Must follow the commit and the edit: once the include or the index is in place, plain
        // git could hang or fail on this repository. From here on it is only asked about through
        // the application.
        c.make(r);
        std::string const path = r.path().string();
        // The type is tested first, so a reply with no "refused" text counts as a failed check
        // instead of throwing.
        auto const reason = [](Json const& text) {
            return text.is_string() && text.get<std::string>().find("could not be read in full") != std::string::npos;
        };
        auto status = h.call("get_git_status", {{"projectPath", path}});
        EXPECT_EQ(status["ok"]["path_exists"], true) << status.dump();
        EXPECT_EQ(status["ok"]["is_git_repo"], true) << status.dump();
        EXPECT_TRUE(reason(status["ok"]["refused"])) << status.dump();
        auto branch = h.call("get_git_branch", {{"projectPath", path}});
        EXPECT_EQ(branch["ok"]["is_git_repo"], true) << branch.dump();
        EXPECT_TRUE(reason(branch["ok"]["refused"])) << branch.dump();
        auto diff = h.call("get_git_diff", {{"projectPath", path}, {"maxBytes", nullptr}});
        EXPECT_EQ(diff["ok"]["isGitRepo"], true) << diff.dump();
        EXPECT_TRUE(reason(diff["ok"]["refused"])) << diff.dump();
        auto changes = h.call("get_git_changes", {{"projectPath", path}});
        EXPECT_EQ(changes["ok"]["isGitRepo"], true) << changes.dump();
        EXPECT_TRUE(reason(changes["ok"]["refused"])) << changes.dump();
        // Unlike the four views above, this one has no "refused" field in its answer: the reason
        // arrives as the error's message, and its kind must not be "notARepo".
        auto change = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "a.txt"}, {"area", "unstaged"}});
        EXPECT_NE(change["err"]["kind"], "notARepo") << change.dump();
        EXPECT_TRUE(reason(change["err"]["message"])) << change.dump();
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(GitViewsBlackBox, ArgumentErrorsAndNonRepositories) {
    Harness h(options());
    // A key left out is an error, and so is a negative number below, where null is accepted for
    // `maxBytes` in other tests.
    EXPECT_EQ(h.call("get_git_log", {{"projectPath", "/"}})["err"],
              "invalid args `maxCommits` for command `get_git_log`: command get_git_log missing required key "
              "maxCommits");
    EXPECT_EQ(h.call("get_git_diff", {{"projectPath", "/"}, {"maxBytes", -1}})["err"],
              "invalid args `maxBytes` for command `get_git_diff`: invalid value: integer `-1`, expected u64");
    std::string plain = (dir / "plain").string();
    std::filesystem::create_directories(plain);
    auto status = h.call("get_git_status", {{"projectPath", plain}});
    // Compared as text, so the order of the keys and the explicit nulls are fixed too, and a plain
    // folder carries no "refused" key.
    EXPECT_EQ(status["ok"].dump(),
              R"({"path_exists":true,"is_git_repo":false,"branch":null,"uncommitted_changes":0,)"
              R"("last_commit_time":null,"last_push_time":null})");
    auto missing = h.call("get_worktree_source_changes_light", {{"projectPath", (dir / "missing").string()}});
    // A folder that does not exist is an error with the system's reason, whereas an existing
    // folder without a repository gets an ordinary answer, such as the empty branch list below.
    EXPECT_EQ(missing["err"],
              "git rev-parse --is-inside-work-tree gave no answer: failed to run git: No such file or directory (os "
              "error 2)");
    EXPECT_EQ(h.call("list_branches", {{"projectPath", plain}})["ok"], Json::array());
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
