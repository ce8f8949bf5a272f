/*
 * Checks which filter drivers repository_programs names for a repository, its absorbed submodules
 * and its included files, and that a repeated call notices what changed on disk in between. The
 * first two tests read a repository, change its files and read again; a result kept from before
 * must not hide the change. The last one builds a linked worktree by hand and expects a refusal,
 * which shows as an incomplete result whose unnamed text gives the cause.
 */
#include "git/repository_programs.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/absorbed_submodules.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The name becomes the section's subsection, so "lib" gives [filter "lib"] with a clean command.
// The command is never the point here, only the driver's name.
std::string filter_named(std::string const& name) { return "[filter \"" + name + "\"]\n\tclean = x\n"; }

// A repository whose configuration includes a file not yet there, with two
// absorbed submodules, one of them under a name with a slash.
struct ReadRepository {
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    fs::path git_dir = dir / "repo/.git";

    // The include's relative path is taken from the folder of the config that holds it, so it
    // means .git/extra.cfg. Git skips an include that does not exist, so the reading still counts
    // as complete.
    ReadRepository() {
        test::write_git_folder(git_dir, "[include]\n\tpath = extra.cfg\n");
        fs::create_directories(dir / "repo/src");
        test::write_git_folder(git_dir / "modules/lib", filter_named("lib"));
        test::write_git_folder(git_dir / "modules/group/a", filter_named("a"));
    }

    // Asks from repo/src, so the repository has to be found from a folder below its top. An
    // incomplete reading fails the test but still returns the names it has.
    std::vector<std::string> filters() const {
        auto named = repository_programs(dir / "repo/src", std::nullopt);
        EXPECT_TRUE(named.complete()) << named.unnamed.value_or("");
        return named.filter_drivers;
    }
};

TEST(RepositoryPrograms, AKeptReadingGivesWayToWhatChangedSince) {
    // change receives the .git folder and makes one edit there; added is the driver that edit
    // brings in.
    struct Case {
        char const* name;
        std::function<void(fs::path const& git_dir)> change;
        std::string added;
    };
    std::vector<Case> const cases = {
        {"a submodule's configuration written in place",
         [](fs::path const& g) { std::ofstream(g / "modules/lib/config", std::ios::app) << filter_named("late"); },
         "late"},
        {"a submodule absorbed",
         [](fs::path const& g) { test::write_git_folder(g / "modules/new", filter_named("new")); }, "new"},
        {"a submodule under a name with a slash",
         [](fs::path const& g) { test::write_git_folder(g / "modules/group/b", filter_named("b")); }, "b"},
        {"a nested submodule",
         [](fs::path const& g) { test::write_git_folder(g / "modules/lib/modules/inner", filter_named("inner")); },
         "inner"},
        {"a submodule's worktree configuration",
         [](fs::path const& g) { test::write_text(g / "modules/lib/config.worktree", filter_named("wt")); }, "wt"},
        {"the repository's worktree configuration",
         [](fs::path const& g) { test::write_text(g / "config.worktree", filter_named("top-wt")); }, "top-wt"},
        {"an included file made", [](fs::path const& g) { test::write_text(g / "extra.cfg", filter_named("inc")); },
         "inc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadRepository repo;
        // File times have a limited resolution: a change in the same tick as the set-up could look
        // like no change at all.
        ASSERT_TRUE(test::file_system_clock_moved_on());
        // "a" comes from modules/group/a and "lib" from modules/lib. The repository's own config
        // names no driver.
        std::vector<std::string> const before = {"a", "lib"};
        EXPECT_EQ(repo.filters(), before);
        // Read again, from the reading kept by the first.
        EXPECT_EQ(repo.filters(), before);
        c.change(repo.git_dir);
        auto after = repo.filters();
        // Looks only for the new name, because its place in the list differs by case: "b" would
        // sort between "a" and "lib", "wt" after both.
        EXPECT_NE(std::find(after.begin(), after.end(), c.added), after.end());
    }
}

TEST(RepositoryPrograms, ARefusedReadingGivesWayOnceItsCauseIsGone) {
    ReadRepository repo;
    // An include git would wait on: refused at once, and again from the
    // kept reading.
    ASSERT_EQ(::mkfifo((repo.git_dir / "pipe.cfg").c_str(), 0644), 0);
    std::string const config = "[include]\n\tpath = pipe.cfg\n";
    // Replaces the whole config, so the include of extra.cfg is gone and the pipe is the only
    // include left.
    test::write_text(repo.git_dir / "config", config);
    ASSERT_TRUE(test::file_system_clock_moved_on());
    for (int look = 0; look < 2; ++look) {
        auto named = repository_programs(repo.dir / "repo/src", std::nullopt);
        ASSERT_FALSE(named.complete());
        EXPECT_NE(named.unnamed->find("is not a regular file"), std::string::npos) << *named.unnamed;
    }
    // The pipe stays on disk; only the include that named it goes. That alone must be enough to
    // end the refusal.
    test::write_text(repo.git_dir / "config", filter_named("top"));
    // "top" comes last although it is in the repository's own config: the names are in
    // alphabetical order, not in the order of the folders.
    EXPECT_EQ(repo.filters(), (std::vector<std::string>{"a", "lib", "top"}));
}

// A linked worktree's "commondir" that git refuses to read (an empty file, a
// named pipe it would wait on) or that names a path longer than any can be
// leaves its common configuration unread: the reading is refused.
TEST(RepositoryPrograms, ACommonFolderGitCannotReadRefusesTheReading) {
    struct Case {
        char const* name;
        std::function<void(fs::path const& commondir)> make;
    } const cases[] = {
        {"an empty file", [](fs::path const& f) { test::write_text(f, ""); }},
        {"a named pipe", [](fs::path const& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
        {"a path longer than a path can be",
         [](fs::path const& f) { test::write_text(f, std::string(PATH_MAX + 1, 'a') + "\n"); }},
        {"a NUL past the longest path",
         [](fs::path const& f) { test::write_text(f, "../.." + std::string(PATH_MAX, '\n') + std::string(1, '\0')); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::write_git_folder(dir / "repo/.git", filter_named("main"));
        // The relative gitdir is taken from the folder of the .git file, so from wt it leads to
        // repo/.git/worktrees/w.
        test::write_text(dir / "wt/.git", "gitdir: ../repo/.git/worktrees/w\n");
        test::write_text(dir / "repo/.git/worktrees/w/HEAD", "ref: refs/heads/w\n");
        // In the last case the text begins with ../.., which from worktrees/w is the right common
        // folder, repo/.git. The reading must be refused all the same for what follows: PATH_MAX
        // newlines and a NUL.
        c.make(dir / "repo/.git/worktrees/w/commondir");
        auto named = repository_programs(dir / "wt", std::nullopt);
        ASSERT_FALSE(named.complete());
        EXPECT_NE(named.unnamed->find("commondir as git reads it"), std::string::npos) << *named.unnamed;
    }
}

}  // namespace
}  // namespace ravel::git
