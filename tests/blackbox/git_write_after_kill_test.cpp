// The application killed while one of its git writes waits in a hook or a
// filter: git lives on and finishes the write as it would alone, and the
// next start finds the write done.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/harness.h"
#include "support/process_probe.h"
#include "support/reviewed_merge.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for a loaded machine: each wait ends as soon as its event comes.
constexpr auto kEventDeadline = 60s;

struct KilledDuringGitWrite : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    fs::path const held = dir / "held";
    fs::path const release = dir / "release";

    Harness::Options options() {
        return {.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }

    // A failed test leaves no git waiting.
    ~KilledDuringGitWrite() override { write_text(release, ""); }

    // A program that, the first time it runs, writes its process group (the
    // group of the git the application started) into `held`, and waits
    // until `release` exists (at most a few minutes); as a filter it then
    // passes its input on unchanged.
    // A program that holds the git that starts it until released; with
    // only_in, only a git whose command line holds that word (another one,
    // a write's own look before it, goes on at once).
    fs::path holding_program(std::string const& name, bool filter, std::string const& only_in = {}) {
        auto const program = dir / name;
        std::string const pass = filter ? "exec cat" : "exit 0";
        // git starts a filter through the shell: the git is the parent or
        // the parent's parent.
        std::string const only =
            only_in.empty()
                ? std::string()
                : fmt::format("p=$PPID; mine=\n"
                              "for _ in 1 2; do\n"
                              "  tr '\\0' ' ' < /proc/$p/cmdline | grep -q -- ' {} ' && mine=1\n"
                              "  read -r _ _ _ p _ < /proc/$p/stat\n"
                              "done\n"
                              "[ -n \"$mine\" ] || {}\n",
                              only_in, pass);
        write_text(program, fmt::format("#!/bin/sh\n"
                                        "{3}"
                                        "if [ ! -e '{0}' ]; then\n"
                                        "  read -r _ _ _ _ group _ < /proc/$$/stat\n"
                                        "  echo \"$group\" > '{0}.new' && mv '{0}.new' '{0}'\n"
                                        "fi\n"
                                        "n=0\n"
                                        "while [ ! -e '{1}' ] && [ $n -lt 3000 ]; do sleep 0.05; n=$((n + 1)); done\n"
                                        "{2}",
                                        held.string(), release.string(), filter ? "exec cat\n" : "", only));
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }

    void install_hook(std::string const& hook) {
        auto const hooks = repo.path() / ".git" / "hooks";
        fs::create_directories(hooks);
        fs::copy_file(holding_program("hold-hook", false), hooks / hook);
    }

    void install_filter(std::string const& kind, std::string const& only_in = {}) {
        repo.git({"config", "filter.hold." + kind, "'" + holding_program("hold-filter", true, only_in).string() + "'"});
    }

    // Once the write waits in its hook or filter, kills the application
    // alone; its git, whose group is set, must live on.
    void kill_while_held(Harness& h, pid_t& group) {
        ASSERT_TRUE(eventually([&] { return fs::exists(held); }, kEventDeadline)) << "the write never reached git";
        group = static_cast<pid_t>(std::atol(read_text(held).c_str()));
        h.signal_and_wait(SIGKILL);
        ASSERT_GT(group, 0);
        EXPECT_TRUE(process_group_runs(group)) << "git did not outlive the application";
    }

    // Lets the held git go on and waits until its whole group has exited.
    void let_git_finish(pid_t group) {
        write_text(release, "");
        ASSERT_TRUE(eventually([&] { return !process_group_runs(group); }, kEventDeadline)) << "git never finished";
    }

    // Sends an application the write request makes (without waiting for its
    // answer), kills the application once its git is held, and lets that git
    // finish.
    void kill_while_writing(std::function<Json(Harness&)> const& request) {
        pid_t group = 0;
        {
            Harness h(options());
            send(h, request(h));
            ASSERT_NO_FATAL_FAILURE(kill_while_held(h, group));
        }
        ASSERT_NO_FATAL_FAILURE(let_git_finish(group));
    }

    // 5,000 files of 50 folders, each changed on the branch "topic"; its tip.
    std::string five_thousand_files_on_topic() {
        make_large_repo(repo.path(), 50, 100);
        std::string stream = "commit refs/heads/topic\ncommitter Test Author <author@example.com> 1700000100 +0000\n"
                             "data 5\ntopic\nfrom refs/heads/main^0\n";
        for (int d = 0; d < 50; ++d)
            for (int f = 0; f < 100; ++f) {
                std::string const data = fmt::format("topic {} {}\n", d, f);
                stream += fmt::format("M 100644 inline d{:03}/f{:03}.txt\ndata {}\n{}\n", d, f, data.size(), data);
            }
        repo.git({"fast-import", "--quiet"}, stream + "\n");
        return repo.git({"rev-parse", "topic"});
    }

    bool merge_in_progress() { return repo.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code == 0; }

    Json merge_call(Harness& h, std::string const& source) {
        std::string const path = repo.path().string();
        auto preview = h.call("merge_branch_preview", {{"projectPath", path}, {"source", source}});
        EXPECT_TRUE(preview.contains("ok")) << preview.dump();
        return {{"cmd", "merge_branch_guarded"}, {"args", reviewed_merge_args(preview["ok"], path, source)}};
    }

    Json call(Harness& h, Json const& request) { return h.call(request["cmd"], request["args"]); }

    void send(Harness& h, Json request) {
        request["id"] = 9999;
        h.send_line(request.dump());
    }
};

// A clean merge held in its prepare-commit-msg hook, before its commit: with
// a hook around its commit the merge is git merge's own, so git, which lives
// on, makes it once the hook lets it go; after the restart the merge is
// there, with no merge in progress, and the next merge goes through.
TEST_F(KilledDuringGitWrite, ACleanMergeHeldInItsHookEndsMadeByGit) {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "t\n");
    std::string const topic = repo.commit_all("topic");
    repo.git({"switch", "-q", "-c", "later", "main"});
    repo.write("l.txt", "l\n");
    repo.commit_all("later");
    repo.git({"switch", "-q", "main"});
    std::string const before = repo.git({"rev-parse", "HEAD"});
    install_hook("prepare-commit-msg");

    ASSERT_NO_FATAL_FAILURE(kill_while_writing([&](Harness& h) { return merge_call(h, "topic"); }));

    EXPECT_FALSE(merge_in_progress());
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), before);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), topic);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");

    Harness h(options());
    auto merged = call(h, merge_call(h, "later"));
    EXPECT_EQ(merged["ok"]["message"], "Merged \"later\" into \"main\".") << merged.dump();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^1^2"}), topic);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A clean merge of five thousand files, held while its two-tree read writes
// them: the application is killed, its git lives on and finishes, and after
// the restart the checkout holds the whole merge (the branch, the index and
// every file), with nothing staged that the user never made.
TEST_F(KilledDuringGitWrite, ACleanMergeOfFiveThousandFilesKilledWhileItsFilesAreWrittenEndsWhole) {
    std::string const topic = five_thousand_files_on_topic();
    // The read stops at the file in the middle, half of the files written.
    repo.write(".gitattributes", "d025/f050.txt filter=hold\n");
    std::string const before = repo.commit_all("attributes");
    install_filter("smudge");

    ASSERT_NO_FATAL_FAILURE(kill_while_writing([&](Harness& h) { return merge_call(h, "topic"); }));

    Harness h(options());
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), before);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), topic);
    std::string const status = repo.git({"status", "--porcelain"});
    EXPECT_EQ(status.substr(0, 400), "");
    EXPECT_EQ(repo.git({"write-tree"}), repo.git({"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(read_text(repo.path() / "d049/f099.txt"), "topic 49 99\n");
    EXPECT_FALSE(merge_in_progress());
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "HEAD.lock"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The same merge, with the next start coming while the killed instance's git
// still writes the files and never lets go: the start waits for that git
// until its deadline, ends its group, and only then settles the move, which
// ends wholly before or wholly after it, with nothing of the killed instance
// left running.
TEST_F(KilledDuringGitWrite, AMergeOfFiveThousandFilesWhoseGitOutlivesTheNextStartEndsWhole) {
    std::string const topic = five_thousand_files_on_topic();
    repo.write(".gitattributes", "d025/f050.txt filter=hold\n");
    std::string const before = repo.commit_all("attributes");
    install_filter("smudge");

    pid_t group = 0;
    {
        Harness h(options());
        send(h, merge_call(h, "topic"));
        ASSERT_NO_FATAL_FAILURE(kill_while_held(h, group));
    }
    // The held git is never let go: only the next start can end it, once its
    // deadline (a minute for the files' read) has passed.
    Harness::Options restart = options();
    restart.wait_ready = false;
    Harness h(restart);
    ASSERT_TRUE(eventually([&] { return h.stderr_text().find("Git runs of an earlier run:") != std::string::npos; },
                           3min))
        << h.stderr_text();
    EXPECT_NE(h.stderr_text().find("ended_at_deadline: 1"), std::string::npos) << h.stderr_text();
    // The settling read that follows runs the filter too, which no longer
    // holds it.
    write_text(release, "");
    ASSERT_TRUE(h.wait_for([](Json const& j) { return j.contains("ready"); }, kEventDeadline)) << h.stderr_text();
    EXPECT_FALSE(process_group_runs(group)) << "a git of the killed instance outlived the start";
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    std::string const head = repo.git({"rev-parse", "HEAD"});
    EXPECT_EQ(repo.git({"status", "--porcelain"}).substr(0, 400), "");
    EXPECT_EQ(repo.git({"write-tree"}), repo.git({"rev-parse", "HEAD^{tree}"}));
    // Wholly before (the branch, index and files as they were) or wholly
    // after (the merge's): the clean status and the index's tree say the
    // rest.
    if (head != before) {
        EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), before);
        EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), topic);
    }
    EXPECT_EQ(read_text(repo.path() / "d049/f099.txt"),
              head == before ? repo.git({"show", before + ":d049/f099.txt"}) + "\n" : "topic 49 99\n");
    EXPECT_FALSE(merge_in_progress());
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "index.lock"));
    EXPECT_FALSE(fs::exists(repo.path() / ".git" / "HEAD.lock"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A conflicting merge held while it writes the working files: after the
// restart it is a whole conflicted merge (MERGE_HEAD, the index's stages,
// the markers) that the conflict resolver aborts. Its messages are longer
// than a pipe's buffer, so git writes them while it still works.
TEST_F(KilledDuringGitWrite, AConflictingMergeEndsAsAWholeConflict) {
    constexpr int kFiles = 100;
    auto file = [](int i) { return fmt::format("file-whose-long-name-makes-the-merge-messages-long-{:03}.txt", i); };
    repo.write(".gitattributes", "*.txt filter=hold\n");
    for (int i = 0; i < kFiles; ++i) repo.write(file(i), "base\n");
    repo.commit_all("base");
    repo.git({"switch", "-q", "-c", "topic"});
    for (int i = 0; i < kFiles; ++i) repo.write(file(i), "theirs\n");
    std::string const topic = repo.commit_all("theirs");
    repo.git({"switch", "-q", "main"});
    for (int i = 0; i < kFiles; ++i) repo.write(file(i), "ours\n");
    std::string const before = repo.commit_all("ours");
    install_filter("smudge");

    ASSERT_NO_FATAL_FAILURE(kill_while_writing([&](Harness& h) { return merge_call(h, "topic"); }));

    ASSERT_TRUE(merge_in_progress());
    EXPECT_EQ(repo.git({"rev-parse", "MERGE_HEAD"}), topic);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), before);
    std::string const unmerged = repo.git({"ls-files", "-u"});
    EXPECT_EQ(std::count(unmerged.begin(), unmerged.end(), '\n') + 1, 3 * kFiles);
    EXPECT_NE(read_text(repo.path() / file(kFiles - 1)).find("<<<<<<< HEAD"), std::string::npos);

    Harness h(options());
    std::string const path = repo.path().string();
    auto state = h.call("get_merge_conflict_state", {{"projectPath", path}});
    ASSERT_EQ(state["ok"]["conflictedFiles"].size(), std::size_t{kFiles}) << state.dump();
    auto aborted = h.call("abort_merge_guarded", {{"projectPath", path}, {"expectedProof", state["ok"]["proof"]}});
    EXPECT_EQ(aborted["ok"]["message"], "Merge aborted \u2014 the pre-merge checkout was restored.") << aborted.dump();
    EXPECT_FALSE(merge_in_progress());
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A stash held while git reads the changed file: after the restart the stash
// is recorded and the working tree reset, so the change exists once, and
// popping it brings it back.
TEST_F(KilledDuringGitWrite, AStashEndsRecordedWithTheTreeReset) {
    repo.write(".gitattributes", "a.txt filter=hold\n");
    repo.write("a.txt", "one\n");
    repo.commit_all("first");
    // Held in the stash's own git: the stash's refresh of the index before
    // it reads the file too, and goes on.
    install_filter("clean", "stash");
    repo.write("a.txt", "two\n");
    std::string const path = repo.path().string();

    ASSERT_NO_FATAL_FAILURE(kill_while_writing([&](Harness& h) -> Json {
        Json proof = h.call("list_git_tags", {{"projectPath", path}})["ok"]["proof"];
        return {{"cmd", "create_git_stash"},
                {"args", {{"projectPath", path}, {"message", "wip"}, {"includeUntracked", false}, {"expectedProof", proof}}}};
    }));

    EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On main: wip");
    EXPECT_EQ(repo.git({"show", "stash@{0}:a.txt"}), "two");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "one\n");

    Harness h(options());
    auto listed = h.call("list_git_stashes", {{"projectPath", path}});
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    Json proof = h.call("list_git_tags", {{"projectPath", path}})["ok"]["proof"];
    auto popped = h.call("pop_git_stash", {{"projectPath", path}, {"stashOid", listed["ok"][0]["oid"]},
                                           {"expectedProof", proof}});
    EXPECT_EQ(popped["ok"]["message"], "Popped the reviewed stash.") << popped.dump();
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "two\n");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
