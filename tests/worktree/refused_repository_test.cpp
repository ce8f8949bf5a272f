// The worktree operations in a project git refuses (another user's, not in
// safe.directory) answer with git's own words and remedy, and in a folder
// that is no repository as they always did.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "core/text.h"
#include "support/other_owner.h"
#include "worktree/cleanup_rules.h"
#include "worktree/worktree_reattach.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_removal.h"
#include "worktree_fixture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// What an operation answered: a git write's error, or a plain text.
struct Answer {
    bool failed = false;
    std::optional<git::GitErrorKind> kind;  ///< none for a plain text
    std::string message;
    // Git's own words for a git write's error; left empty for a plain text.
    std::string raw;
};

template <class T>
Answer answer_of(std::expected<T, git::GitOpError> const& r) {
    // Success gives the default Answer, whose `failed` is false, so a case that wrongly succeeds
    // is caught by the check on `failed`.
    if (r) return {};
    return {true, r.error().kind, r.error().message, r.error().raw};
}
// Overload for operations whose error is only a string: `kind` stays empty, and the checks below
// use that to tell the two sorts apart.
template <class T>
Answer answer_of(std::expected<T, std::string> const& r) {
    if (r) return {};
    return {true, std::nullopt, r.error(), ""};
}

struct RefusedProjectWorktrees : WorktreeFixture {};

// Runs one table of operations twice, first in a plain folder and then in the project once it
// belongs to another user. The order matters: the second half changes the project's owner, after
// which git refuses ordinary commands there.
TEST_F(RefusedProjectWorktrees, EachOperationAnswersWithGitsWordsOrAsBefore) {
    // Made while git still accepts the project; the re-attachment and removal cases need a
    // checkout that really exists.
    fs::path const managed = checkout("session");
    ASSERT_FALSE(managed.empty());
    fs::create_directories(dir / "plain");
    struct Case {
        char const* name;
        // Takes the folder to work in as an argument, so the same operation can be pointed at the
        // plain folder and at the refused project.
        std::function<Answer(fs::path const& project)> run;
        char const* no_repo;  ///< what a folder that is no repository is answered
    } const cases[] = {
        {"a new isolated checkout",
         [](fs::path const& p) { return answer_of(worktree::create_worktree(p, "fresh", std::nullopt)); },
         "This folder is not a Git repository."},
        {"a new isolated checkout at a session's start",
         [](fs::path const& p) {
             // The admission callback returns a default `expected<void>`, which is success, so the
             // refusal has to come from the look at the repository and not from admission.
             return answer_of(worktree::create_worktree_checked_with_admission(
                 p, "started", std::nullopt, false, worktree::SourcePrecondition{},
                 [] { return std::expected<void, std::string>(); }));
         },
         "This folder is not a Git repository."},
        {"the re-attachment of a session's checkout",
         [&](fs::path const& p) { return answer_of(worktree::reattach_worktree(p, managed, "session")); },
         "This folder is not a Git repository."},
        {"the removal of a session's checkout",
         [&](fs::path const& p) { return answer_of(worktree::remove_worktree(p, managed, false)); },
         "This folder is not a Git repository."},
        {"the registry of its checkouts",
         [](fs::path const& p) { return answer_of(worktree::list_worktrees_checked(p)); },
         "Cannot inspect the worktree registry outside a Git repository"},
        {"the uncommitted paths of a workspace",
         [](fs::path const& p) { return answer_of(worktree::workspace_dirty_paths(p)); },
         "The workspace is not a Git repository."},
    };
    // This half needs no special rights, so it is checked on every machine before the test may
    // return early.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const none = c.run(dir / "plain");
        EXPECT_TRUE(none.failed);
        EXPECT_EQ(none.message, c.no_repo);
        if (none.kind) EXPECT_EQ(*none.kind, git::GitErrorKind::NotARepo);
    }

    // The user id is tested first, so no change of owner is even tried without root. Returning
    // here instead of marking the test skipped lets the first half still count as a result.
    if (::geteuid() != 0 || !give_to_another_user(project())) {
        std::cout << "[ skipped ] the refused project: only root can give a repository to another user\n";
        return;
    }
    // Git's message is taken from a real run and used as the expected text, so its exact wording,
    // which differs between git versions and paths, is not fixed here. The search below makes sure
    // that it is the ownership refusal and no other failure.
    auto const status = run_git_in(project(), {"status"});
    ASSERT_NE(status.code, 0);
    std::string const words(trim(status.err));
    ASSERT_NE(words.find("detected dubious ownership"), std::string::npos) << words;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const refused = c.run(project());
        EXPECT_TRUE(refused.failed);
        // A plain-text operation passes on git's words alone; a git write adds that nothing was
        // changed and keeps the bare words in `raw`.
        if (!refused.kind) {
            EXPECT_EQ(refused.message, words);
            continue;
        }
        // Not NotARepo: there is a repository here, and git's remedy would be lost if it were
        // reported as absent.
        EXPECT_EQ(refused.kind, git::GitErrorKind::Unknown);
        EXPECT_EQ(refused.message, words + "\nNothing was changed.");
        EXPECT_EQ(refused.raw, words);
    }
    // The checkout and its branch are as they were.
    EXPECT_TRUE(fs::exists(managed / "a.txt"));
    // The project still belongs to the other user, so the exception is given to this one command
    // to let git list the registry.
    EXPECT_NE(run_git_in(project(), {"-c", "safe.directory=*", "worktree", "list", "--porcelain"}).out.find(managed.string()),
              std::string::npos);
}

}  // namespace
}  // namespace ravel::test
