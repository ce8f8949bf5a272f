// The Changes panel's writes and the guarded git writes on folders that
// answer as poorer file systems do (the preloaded fs personality: renameat2
// flags refused with EINVAL as on NFS, 9p and sshfs; hard links refused with
// EPERM as on rclone and s3fs), and beside the user's own git: wherever git
// can write, the application writes, a discard a crash cut short ends with
// the user's text or the index's, and git's index lock held by the user's
// commit holds the discard off.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fs_personality.h"
#include "support/fuse_volume.h"
#include "support/git_interposer.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/killed_write.h"
#include "support/reviewed_merge.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace stdfs = std::filesystem;

struct PoorerFileSystems : ::testing::Test {
    TempDir dir;
    stdfs::path const volume = dir / "volume";  // the folder that answers as the poorer file system
    GitRepo repo{volume / "repo"};

    PoorerFileSystems() {
        repo.write("a.txt", "one\n");
        repo.write("d.txt", "dee\n");
        repo.write("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
        repo.commit_all("first");
    }

    Harness::Options options(std::string const& traits) const {
        Harness::Options o{.data_dir = dir / "data", .home = dir / "home",
                           .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}};
        if (!traits.empty())
            for (auto const& [name, value] : FsPersonality{volume, traits}.env()) o.env[name] = value;
        return o;
    }

    std::string path() const { return repo.path().string(); }

    Json discard(Harness& h, std::string const& file) const {
        auto preview = h.call("discard_git_path_preview", {{"projectPath", path()}, {"path", file}});
        EXPECT_TRUE(preview.contains("ok")) << preview.dump();
        return h.call("discard_git_path", {{"projectPath", path()},
                                           {"path", file},
                                           {"confirmedUntrackedDelete", true},
                                           {"expectedProof", preview["ok"]["proof"]},
                                           {"expectedTargetIdentity", preview["ok"]["targetIdentity"]}});
    }

    // The entries of the checkout's top folder, .git aside.
    std::vector<std::string> top_entries() const {
        std::vector<std::string> names;
        for (auto const& e : stdfs::directory_iterator(repo.path()))
            if (e.path().filename() != ".git") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A modified, a deleted, an added and an untracked file, where no renameat2
// flag is answered: each discard works as git's restore and rm do there.
TEST_F(PoorerFileSystems, EveryKindOfDiscardWorksWithoutRenameFlags) {
    repo.write("a.txt", "changed\n");
    stdfs::remove(repo.path() / "d.txt");
    repo.write("n.txt", "staged\n");
    repo.git({"add", "n.txt"});
    repo.write("n.txt", "staged and more\n");
    repo.write("u.txt", "untracked\n");
    Harness h(options("no-rename-flags"));
    struct Case {
        char const* file;
        std::optional<std::string> after;  // none: gone
    };
    Case const cases[] = {{"a.txt", "one\n"}, {"d.txt", "dee\n"}, {"n.txt", "staged\n"}, {"u.txt", std::nullopt}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        auto done = discard(h, c.file);
        ASSERT_TRUE(done.contains("ok")) << done.dump();
        EXPECT_EQ(done["ok"]["message"], fmt::format("Discarded changes in {}.", c.file));
        if (c.after) {
            EXPECT_EQ(read_text(repo.path() / c.file), *c.after);
        } else {
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo.path() / c.file)));
        }
    }
    EXPECT_EQ(top_entries(), (std::vector<std::string>{"a.txt", "d.txt", "f.txt", "n.txt"}));
    EXPECT_FALSE(stdfs::exists(repo.path() / ".git" / "index.lock"));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  n.txt");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Neither renameat2 flags nor hard links: the hunk staged under git's index
// lock, a commit on a branch with commits and the undo of a merge (both under
// the checkout's HEAD lock) work as git's own commands do there.
TEST_F(PoorerFileSystems, TheHunkTheCommitAndTheUndoOfAMergeWorkWithoutFlagsOrLinks) {
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    Harness h(options("no-rename-flags,no-hard-links"));
    auto diff = h.call("get_git_change_diff", {{"projectPath", path()}, {"path", "f.txt"}, {"area", "unstaged"}});
    ASSERT_EQ(diff["ok"]["hunks"].size(), 2u) << diff.dump();
    auto staged = h.call("stage_git_hunk", {{"projectPath", path()}, {"path", "f.txt"},
                                            {"hunkId", diff["ok"]["hunks"][0]["id"]},
                                            {"expectedProof", diff["ok"]["proof"]}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    EXPECT_EQ(staged["ok"]["message"], "Staged one hunk in f.txt.");
    EXPECT_EQ(repo.git({"show", ":f.txt"}), "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12");

    auto commit = h.call("git_commit", {{"projectPath", path()}, {"message", "second"}});
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    EXPECT_EQ(commit["ok"]["message"], "Committed on \"main\". Nothing was merged.");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "second");

    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "t\n");
    repo.commit_all("topic");
    repo.git({"switch", "-q", "main"});
    repo.write("m.txt", "m\n");
    repo.commit_all("main moves on");
    auto preview = h.call("merge_branch_preview", {{"projectPath", path()}, {"source", "topic"}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    auto merged = h.call("merge_branch_guarded", reviewed_merge_args(preview["ok"], path(), "topic"));
    ASSERT_TRUE(merged.contains("ok")) << merged.dump();
    auto undone = h.call("undo_git_op_guarded", {{"projectPath", path()}, {"token", merged["ok"]["undo"]}});
    ASSERT_TRUE(undone.contains("ok")) << undone.dump();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), preview["ok"]["targetSha"].get<std::string>());
    EXPECT_FALSE(stdfs::exists(repo.path() / ".git" / "HEAD.lock"));
    EXPECT_FALSE(stdfs::exists(repo.path() / ".git" / "index.lock"));
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The user's "git commit -a" waits in its editor, holding git's index lock:
// the discard refuses as git's restore does, the lock stays, and the commit
// then takes the user's change.
TEST_F(PoorerFileSystems, TheUsersCommitWaitingInItsEditorHoldsOffTheDiscard) {
    repo.write("a.txt", "the user's change\n");
    auto const started = dir / "editor-started";
    auto const release = dir / "editor-release";
    auto const editor = dir / "editor.sh";
    write_text(editor, fmt::format("#!/bin/sh\n: > '{}'\nwhile [ ! -e '{}' ]; do sleep 0.05; done\n", started.string(),
                                   release.string()));
    stdfs::permissions(editor, stdfs::perms::owner_all);
    std::thread user([&] { repo.git({"-c", "core.editor=" + editor.string(), "commit", "-a", "-e", "-m", "user's"}); });
    bool const waiting = eventually([&] { return stdfs::exists(started); }, std::chrono::seconds(60));
    {
        Harness h(options(""));
        auto refused = waiting ? discard(h, "a.txt") : Json();
        EXPECT_EQ(refused["err"]["message"], "Couldn't discard the selected working-tree changes.") << refused.dump();
        EXPECT_EQ(read_text(repo.path() / "a.txt"), "the user's change\n");
        EXPECT_TRUE(stdfs::exists(repo.path() / ".git" / "index.lock"));
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    write_text(release, "");
    user.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(repo.git({"show", "HEAD:a.txt"}), "the user's change");
}

// Killed at its set-aside step where no renameat2 flag is answered (the file
// moved to its private place, the index's version waiting beside it): the
// next start ends with the index's version, and nothing of the discard or of
// its index lock is left.
TEST_F(PoorerFileSystems, ADiscardKilledAtItsSetAsideEndsWholeAfterTheNextStart) {
    repo.write("a.txt", "reviewed\n");
    auto const pid_file = dir / "app.pid";
    auto const killed = dir / "killed";
    auto const bin = dir / "bin";
    stdfs::create_directories(bin);
    // The first judge of what left the name (a hash-object of a file in the
    // private folder) kills the application and runs no git.
    write_text(bin / "git", fmt::format("#!/bin/sh\n"
                                        "case \"$*\" in *hash-object*ravelthorn-discard*)\n"
                                        "  if [ ! -e '{}' ]; then : > '{}'; {}; exit 1; fi;;\n"
                                        "esac\n"
                                        "exec '{}' \"$@\"\n",
                                        killed.string(), killed.string(), kill_process_in(pid_file),
                                        real_git(std::getenv("PATH") ? std::getenv("PATH") : "")));
    stdfs::permissions(bin / "git", stdfs::perms::owner_all);
    auto killing = options("no-rename-flags");
    killing.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    {
        Harness h(killing);
        write_text(pid_file, std::to_string(h.pid()));
        auto preview = h.call("discard_git_path_preview", {{"projectPath", path()}, {"path", "a.txt"}});
        ASSERT_TRUE(preview.contains("ok")) << preview.dump();
        h.send_line(Json{{"id", 900},
                         {"cmd", "discard_git_path"},
                         {"args",
                          {{"projectPath", path()},
                           {"path", "a.txt"},
                           {"confirmedUntrackedDelete", false},
                           {"expectedProof", preview["ok"]["proof"]}}}}
                        .dump());
        ASSERT_TRUE(eventually([&] { return stdfs::exists(killed); }, std::chrono::seconds(60)))
            << "the discard never reached its set-aside";
        EXPECT_NE(h.signal_and_wait(SIGKILL), 0);
    }
    EXPECT_FALSE(stdfs::exists(repo.path() / "a.txt"));  // it waits in the private folder
    Harness h(options("no-rename-flags"));
    auto changes = h.call("get_git_changes", {{"projectPath", path()}});
    ASSERT_TRUE(changes.contains("ok")) << changes.dump();
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "one\n");
    EXPECT_EQ(top_entries(), (std::vector<std::string>{"a.txt", "d.txt", "f.txt"}));
    EXPECT_FALSE(stdfs::exists(repo.path() / ".git" / "index.lock"));
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A real mount that refuses renameat2 flags and hard links (a FUSE folder, as
// rclone or s3fs mount one): a discard of a tracked and of an untracked file,
// a hunk and a commit work as git itself works there.
TEST(PoorerFileSystemMount, TheChangesPanelAndTheCommitWorkOnAFuseFolderWithoutFlagsOrLinks) {
    TempDir dir;
    FuseVolume volume(dir / "backing", dir / "mount");
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    GitRepo repo(volume.path() / "repo");
    repo.write("a.txt", "one\n");
    repo.write("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
    repo.commit_all("first");
    repo.write("a.txt", "changed\n");
    repo.write("u.txt", "untracked\n");
    repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n");
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    std::string const path = repo.path().string();
    for (std::string const file : {"a.txt", "u.txt"}) {
        SCOPED_TRACE(file);
        auto preview = h.call("discard_git_path_preview", {{"projectPath", path}, {"path", file}});
        ASSERT_TRUE(preview.contains("ok")) << preview.dump();
        auto done = h.call("discard_git_path", {{"projectPath", path},
                                                {"path", file},
                                                {"confirmedUntrackedDelete", true},
                                                {"expectedProof", preview["ok"]["proof"]},
                                                {"expectedTargetIdentity", preview["ok"]["targetIdentity"]}});
        ASSERT_TRUE(done.contains("ok")) << done.dump();
    }
    EXPECT_EQ(read_text(repo.path() / "a.txt"), "one\n");
    EXPECT_FALSE(stdfs::exists(repo.path() / "u.txt"));

    auto diff = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", "unstaged"}});
    ASSERT_EQ(diff["ok"]["hunks"].size(), 2u) << diff.dump();
    auto staged = h.call("stage_git_hunk", {{"projectPath", path}, {"path", "f.txt"},
                                            {"hunkId", diff["ok"]["hunks"][0]["id"]},
                                            {"expectedProof", diff["ok"]["proof"]}});
    ASSERT_TRUE(staged.contains("ok")) << staged.dump();
    auto commit = h.call("git_commit", {{"projectPath", path}, {"message", "second"}});
    ASSERT_TRUE(commit.contains("ok")) << commit.dump();
    EXPECT_EQ(repo.git({"show", "HEAD:f.txt"}), "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
