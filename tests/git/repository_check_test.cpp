#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "core/text.h"
#include "git/repository_check.h"
#include "support/git_repo.h"
#include "support/no_new_files.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

enum class Found { WorkTree, NoWorkTree, RefusedByGit, RefusedByGuard, Unchecked };

// Gives the folder and everything in it to the user nobody; false where
// this process may not.
bool give_to_another_user(std::filesystem::path const& root) {
    if (::geteuid() != 0) return false;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return false;
    return ::lchown(root.c_str(), 65534, 65534) == 0;
}

// Each kind of folder as git finds it: a work tree, no work tree, or a
// repository git (or the read guard) will not read, whose reason is git's
// own words as plain git prints them; and a work tree where git cannot be
// started, which is none of these.
TEST(RepositoryCheck, AFolderIsToldAsGitFindsIt) {
    struct Case {
        char const* name;
        // Makes the folder in dir and answers the folder to check (empty
        // when it cannot be made here).
        std::function<std::filesystem::path(std::filesystem::path const&)> make;
        Found found;
    } const cases[] = {
        {"a work tree", [](auto const& d) { return GitRepo(d / "r").path(); }, Found::WorkTree},
        {"a folder in a work tree",
         [](auto const& d) {
             GitRepo r(d / "r");
             std::filesystem::create_directories(r.path() / "sub");
             return r.path() / "sub";
         },
         Found::WorkTree},
        {"a folder that is not there", [](auto const& d) { return d / "missing"; }, Found::NoWorkTree},
        {"a work tree where git cannot be started", [](auto const& d) { return GitRepo(d / "r").path(); },
         Found::Unchecked},
        {"a folder in no repository",
         [](auto const& d) {
             std::filesystem::create_directories(d / "plain");
             return d / "plain";
         },
         Found::NoWorkTree},
        {"a bare repository",
         [](auto const& d) {
             (void)test::run_git_in(d, {"init", "-q", "--bare", "bare.git"});
             return d / "bare.git";
         },
         Found::NoWorkTree},
        {"a repository's own folder", [](auto const& d) { return GitRepo(d / "r").path() / ".git"; },
         Found::NoWorkTree},
        {"a repository of a format this git does not know",
         [](auto const& d) {
             GitRepo r(d / "r");
             r.git({"config", "core.repositoryformatversion", "9"});
             return r.path();
         },
         Found::RefusedByGit},
        {"a repository with an extension this git does not know",
         [](auto const& d) {
             GitRepo r(d / "r");
             r.git({"config", "core.repositoryformatversion", "1"});
             r.git({"config", "extensions.nosuchextension", "true"});
             return r.path();
         },
         Found::RefusedByGit},
        {"a repository of another user, not in safe.directory",
         [](auto const& d) {
             GitRepo r(d / "r");
             r.write("a.txt", "a\n");
             r.commit_all("first");
             return give_to_another_user(r.path()) ? r.path() : std::filesystem::path();
         },
         Found::RefusedByGit},
        {"a repository whose configuration includes a named pipe",
         [](auto const& d) {
             GitRepo r(d / "r");
             ::mkfifo((r.path() / ".git/pipe.cfg").c_str(), 0644);
             r.git({"config", "include.path", "pipe.cfg"});
             return r.path();
         },
         Found::RefusedByGuard},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto const folder = c.make(dir.path());
        if (folder.empty()) {
            std::cout << "[ skipped ] " << c.name << ": only root can give a folder to another user\n";
            continue;
        }
        std::optional<test::NoNewFiles> no_git;
        if (c.found == Found::Unchecked) no_git.emplace();
        auto const check = check_work_tree(folder);
        no_git.reset();
        EXPECT_EQ(check.inside, c.found != Found::NoWorkTree && c.found != Found::Unchecked);
        EXPECT_EQ(check.readable(), c.found == Found::WorkTree);
        EXPECT_EQ(check.failed.has_value(), c.found == Found::Unchecked) << check.failed.value_or("");
        switch (c.found) {
            case Found::Unchecked:
                EXPECT_EQ(check.refused, std::nullopt);
                EXPECT_EQ(check.failed, "Couldn't check " + folder.string() +
                                            " with git: failed to run git: Too many open files (os error 24)");
                break;
            case Found::WorkTree:
            case Found::NoWorkTree: EXPECT_EQ(check.refused, std::nullopt); break;
            case Found::RefusedByGit: {
                // Plain git refuses with the same words (plain git would
                // wait for the named pipe of the guard's case).
                auto const plain = test::run_git_in(folder, {"rev-parse", "--is-inside-work-tree"});
                EXPECT_NE(plain.code, 0);
                EXPECT_EQ(check.refused, std::string(trim(plain.err)));
                break;
            }
            case Found::RefusedByGuard:
                ASSERT_TRUE(check.refused);
                EXPECT_NE(check.refused->find("could not be read in full"), std::string::npos) << *check.refused;
                break;
        }
        // A write refuses a folder that is no work tree it reads: with the
        // reason where there is one, never as a folder that is no repository.
        if (c.found == Found::WorkTree) continue;
        auto const refusal = not_a_work_tree(check).error();
        if (auto const why = check.refused ? check.refused : check.failed) {
            EXPECT_EQ(refusal.kind, GitErrorKind::Unknown);
            EXPECT_EQ(refusal.message, *why + "\nNothing was changed.");
            EXPECT_EQ(refusal.raw, *why);
        } else {
            EXPECT_EQ(refusal.kind, GitErrorKind::NotARepo);
            EXPECT_EQ(refusal.message, "This folder is not a Git repository.");
        }
    }
}

}  // namespace
}  // namespace ravel::git
