// The user's everyday acts on a checkout a killed write left behind, done
// alike in the application's checkout and in plain git's twin (the same
// command cut at the same point), and what the tests of the recoveries
// compare afterwards: the hook that cuts a write where its git runs it, the
// locks a killed git leaves, removed as git's refusal tells the user to, what
// the user's next `git commit -a` (or `git commit`) records, the index's own
// flags, and that nothing of a recovery's own is left in the git folder or
// the journal.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git/write_intent.h"
#include "support/checkout_state.h"
#include "support/git_repo.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::test {

/// A test of a recovery against the user's acts, in folders of its own.
struct UsersActsTest : ::testing::Test {
    TempDir dir;
    PrivateWriteFolders folders{dir.path()};
};

/// One act of the user's, done the same way in a checkout and its twin:
/// after the cut, and (where given) what the user had done before the write.
struct UsersAct {
    std::string name;
    std::function<void(GitRepo const&)> act;
    std::function<void(GitRepo const&)> before = {};
};

namespace users_acts {

inline void append(GitRepo const& r, std::string const& path, std::string const& more = "mine\n") {
    r.write(path, read_text(r.path() / path) + more);
}

inline UsersAct nothing() {
    return {"nothing", [](GitRepo const&) {}};
}
/// An edit of a file, left unstaged.
inline UsersAct edit(std::string path) {
    return {"an edit of " + path, [path](GitRepo const& r) { append(r, path); }};
}
/// An edit of a file, staged (`git add`).
inline UsersAct stage_edit(std::string path) {
    return {"git add of an edit of " + path, [path](GitRepo const& r) {
                append(r, path);
                r.git({"add", "--", path});
            }};
}
/// What `git add -p` leaves: one edit of a file staged, a second one not.
inline UsersAct stage_in_part(std::string path) {
    return {"git add -p of an edit of " + path, [path](GitRepo const& r) {
                append(r, path, "staged\n");
                r.git({"add", "--", path});
                append(r, path, "not staged\n");
            }};
}
/// A new file written and staged.
inline UsersAct stage_new(std::string path) {
    return {"a new file " + path + " staged", [path](GitRepo const& r) {
                r.write(path, "new of mine\n");
                r.git({"add", "--", path});
            }};
}
/// A new file written and marked with `git add -N`.
inline UsersAct mark_intent(std::string path) {
    return {"git add -N of a new file " + path, [path](GitRepo const& r) {
                r.write(path, "new of mine\n");
                r.git({"add", "-N", "--", path});
            }};
}
/// An edit of a file, then `git commit -a`.
inline UsersAct commit_all(std::string path) {
    return {"git commit -a of an edit of " + path, [path](GitRepo const& r) {
                append(r, path);
                r.git({"commit", "-q", "-a", "-m", "mine"});
            }};
}
/// `git switch -c elsewhere`.
inline UsersAct switch_away() {
    return {"git switch -c elsewhere", [](GitRepo const& r) { r.git({"switch", "-q", "-c", "elsewhere"}); }};
}
/// `git checkout --detach`: HEAD detached where it stands.
inline UsersAct detach() {
    return {"git checkout --detach", [](GitRepo const& r) { r.git({"checkout", "-q", "--detach"}); }};
}
/// `git checkout --detach && git branch -D branch`: HEAD detached where it
/// stands, and the branch it named deleted.
inline UsersAct detach_and_delete(std::string branch = "main") {
    return {"git checkout --detach && git branch -D " + branch, [branch](GitRepo const& r) {
                r.git({"checkout", "-q", "--detach"});
                r.git({"branch", "-q", "-D", branch});
            }};
}
/// `git switch -c mine && git branch -f branch HEAD~1`: a new name for HEAD
/// where it stands, and the branch taken back to the commit before.
inline UsersAct rename_and_take_back(std::string branch = "main") {
    return {"git switch -c mine && git branch -f " + branch + " HEAD~1", [branch](GitRepo const& r) {
                r.git({"switch", "-q", "-c", "mine"});
                r.git({"branch", "-f", branch, "HEAD~1"});
            }};
}
/// `git checkout --detach && git branch -f branch HEAD~1`: HEAD detached
/// where it stands, and the branch taken back to the commit before.
inline UsersAct detach_and_take_back(std::string branch = "main") {
    return {"git checkout --detach && git branch -f " + branch + " HEAD~1", [branch](GitRepo const& r) {
                r.git({"checkout", "-q", "--detach"});
                r.git({"branch", "-f", branch, "HEAD~1"});
            }};
}
/// `git checkout HEAD~1 -- path`: one file taken back to the commit before,
/// in the index and the files.
inline UsersAct restore_from_parent(std::string path) {
    return {"git checkout HEAD~1 -- " + path,
            [path](GitRepo const& r) { r.git({"checkout", "HEAD~1", "--", path}); }};
}
/// `git reset --soft HEAD~1`: the branch taken back, the index and the files
/// kept.
inline UsersAct reset_soft() {
    return {"git reset --soft HEAD~1", [](GitRepo const& r) { r.git({"reset", "-q", "--soft", "HEAD~1"}); }};
}
/// The acts given, one after the other, as one.
inline UsersAct then(UsersAct first, UsersAct second) {
    return {first.name + " && " + second.name, [first, second](GitRepo const& r) {
                first.act(r);
                second.act(r);
            }};
}
/// An edit of a file, then `git stash`.
inline UsersAct stash(std::string path) {
    return {"git stash of an edit of " + path, [path](GitRepo const& r) {
                append(r, path);
                r.git({"stash", "-q"});
            }};
}
/// `git stash` of whatever the checkout holds.
inline UsersAct stash_as_is() {
    return {"git stash", [](GitRepo const& r) { r.git({"stash", "-q"}); }};
}
/// `git checkout -- path`: the file as the index holds it.
inline UsersAct checkout_path(std::string path) {
    return {"git checkout -- " + path, [path](GitRepo const& r) { r.git({"checkout", "--", path}); }};
}
/// `git update-index --assume-unchanged path`, the file not edited.
inline UsersAct assume_unchanged(std::string path) {
    return {"git update-index --assume-unchanged " + path,
            [path](GitRepo const& r) { r.git({"update-index", "--assume-unchanged", "--", path}); }};
}
/// `git update-index --skip-worktree path`, the file not edited.
inline UsersAct skip_worktree(std::string path) {
    return {"git update-index --skip-worktree " + path,
            [path](GitRepo const& r) { r.git({"update-index", "--skip-worktree", "--", path}); }};
}
/// `git update-index --<flag> path` (flag "assume-unchanged" or
/// "skip-worktree"), its edit staged first where staged: a mark the user had
/// given before the write.
inline std::function<void(GitRepo const&)> flagged_before(std::string path, std::string flag, bool staged = false) {
    return [path, flag, staged](GitRepo const& r) {
        if (staged) r.git({"add", "--", path});
        r.git({"update-index", "--" + flag, "--", path});
    };
}
/// The user had marked path with flag before the write (flagged_before) and
/// clears the mark after the cut (`git update-index --no-<flag>`).
inline UsersAct clear_flag(std::string path, std::string flag, bool staged = false) {
    return {fmt::format("git update-index --no-{0} of {1}, marked {0} before the write", flag, path),
            [path, flag](GitRepo const& r) { r.git({"update-index", "--no-" + flag, "--", path}); },
            flagged_before(path, flag, staged)};
}
/// The user had marked path with flag before the write and does nothing
/// after the cut.
inline UsersAct keep_flag(std::string path, std::string flag, bool staged = false) {
    return {fmt::format("nothing, {} marked {} before the write", path, flag), [](GitRepo const&) {},
            flagged_before(path, flag, staged)};
}
/// `git mv path to`.
inline UsersAct rename(std::string path, std::string to) {
    return {"git mv " + path + " " + to, [path, to](GitRepo const& r) { r.git({"mv", "--", path, to}); }};
}
/// `git rm --cached path`: the file kept, out of the index.
inline UsersAct remove_cached(std::string path) {
    return {"git rm --cached " + path, [path](GitRepo const& r) { r.git({"rm", "-q", "--cached", "--", path}); }};
}
/// `chmod +x path`, git's core.fileMode on (as `git init` sets it here).
inline UsersAct make_executable(std::string path) {
    return {"chmod +x " + path, [path](GitRepo const& r) {
                r.git({"config", "core.fileMode", "true"});
                namespace fs = std::filesystem;
                fs::permissions(r.path() / path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                                fs::perm_options::add);
            }};
}
/// A link in the file's place.
inline UsersAct link_in_place(std::string path) {
    return {"a link in the place of " + path, [path](GitRepo const& r) {
                std::filesystem::remove(r.path() / path);
                std::filesystem::create_symlink("elsewhere", r.path() / path);
            }};
}

}  // namespace users_acts

/// The index's own flags of every entry, as a checkout is compared with
/// plain git's twin by them: `git ls-files -v` (H, S for skip-worktree, a
/// lower-case letter for assume-unchanged) and the intent-to-add entries
/// (`git add -N`), which git's comparison with the files lists as added.
inline std::string index_flags(GitRepo const& r) {
    return r.git({"ls-files", "-v"}) + "\nintent-to-add:\n" +
           r.git({"diff-files", "--name-only", "--no-renames", "--diff-filter=A"});
}

/// What the user's next `git commit` records of the index as it stands (no
/// `-a`): the paths it names, renames found as git log finds them (R100 for
/// an entry moved whole), and its tree.
inline std::map<std::string, std::string> next_commit(GitRepo const& r) {
    r.git({"commit", "-q", "--allow-empty", "-m", "next as staged"});
    return {{"paths of the next git commit", r.git({"show", "-M", "--name-status", "--format=", "HEAD"})},
            {"tree of the next git commit", r.git({"rev-parse", "HEAD^{tree}"})}};
}

/// Removes the locks a killed git (or a killed write of the application's)
/// left in a checkout, as git's refusal tells the user to once no git runs:
/// index.lock, HEAD.lock and the branches' ref locks.
inline void remove_stale_locks(GitRepo const& r) {
    namespace fs = std::filesystem;
    fs::path const git_dir = r.path() / ".git";
    for (char const* lock : {"index.lock", "HEAD.lock"}) fs::remove(git_dir / lock);
    if (fs::exists(git_dir / "refs"))
        for (auto const& entry : fs::recursive_directory_iterator(git_dir / "refs"))
            if (entry.path().extension() == ".lock") fs::remove(entry.path());
}

/// A hook script that kills the process whose pid pid_file holds (the
/// application's writer), then the hook's own process group where it is not
/// the test's (the git the writer started), as a start ends a gone
/// instance's git. With when, only where the hook's first argument is that
/// (a reference-transaction's state).
inline std::string killing_hook(std::filesystem::path const& pid_file, std::string_view when = {}) {
    std::string const guard = when.empty() ? std::string() : fmt::format("[ \"$1\" = {} ] || exit 0\n", when);
    return fmt::format("{0}kill -KILL \"$(cat '{1}')\"\n"
                       "read -r _ _ _ _ group _ < /proc/$$/stat\n"
                       "[ \"$group\" != \"{2}\" ] && kill -KILL \"-$group\"\n"
                       "exit 0\n",
                       guard, pid_file.string(), ::getpgrp());
}

/// A hook script that kills the git running it (plain git's twin cut at the
/// same point); with when, only in that state.
inline std::string twin_killing_hook(std::string_view when = {}) {
    std::string const guard = when.empty() ? std::string() : fmt::format("[ \"$1\" = {} ] || exit 0\n", when);
    return guard + "kill -KILL $PPID\nexit 0\n";
}

/// What the user's next `git commit -a` records and leaves out: the tree it
/// commits, git's status after it, and the files. The commit is made in the
/// checkout given (a copy, where the caller still wants the checkout).
inline std::map<std::string, std::string> next_commit_all(GitRepo const& r) {
    r.git({"commit", "-q", "-a", "--allow-empty", "-m", "next"});
    return {{"tree of the next git commit -a", r.git({"rev-parse", "HEAD^{tree}"})},
            {"status after it", r.git({"status", "--porcelain", "--untracked-files=all"})},
            {"files", files_of(r.path())}};
}

/// Nothing of a recovery's own stays: no record in the journal, no lock of
/// the application's or private index in the git folder.
inline void expect_nothing_of_its_own(GitRepo const& r, PrivateWriteFolders const& folders) {
    namespace fs = std::filesystem;
    EXPECT_EQ(folders.write_records(), 0u);
    for (auto const& entry : fs::directory_iterator(r.path() / ".git")) {
        std::string const name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".index.") || name.ends_with(".lock")) << entry.path();
    }
}

/// What a start's recovery of a write cut short in r comes to: settled at
/// once (nothing failed or left for later), one line of its own naming the
/// write and saying said (never "settled" alone), nothing of its own left,
/// and a second start that finds nothing to do and changes nothing.
inline void expect_settled_once(GitRepo const& r, PrivateWriteFolders const& folders,
                                std::function<git::IntentRecoveryReport()> const& start, std::string const& write,
                                std::string const& said, std::string const& branch = "main") {
    {
        WarningCapture const log(WarningCapture::From::Information);
        auto const report = start();
        EXPECT_EQ(report.failed + report.later, 0u) << report.describe();
        EXPECT_NE(log.text().find(write), std::string::npos) << log.text();
        EXPECT_NE(log.text().find(said), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find(": settled\n"), std::string::npos) << log.text();
    }
    expect_nothing_of_its_own(r, folders);
    auto const settled = checkout_state(r, branch);
    EXPECT_EQ(start().settled, 0u);
    EXPECT_EQ(checkout_state(r, branch), settled);
}

}  // namespace ravel::test
