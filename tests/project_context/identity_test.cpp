// A project's identity: a checkout is keyed by its repository, whatever
// path reaches it; a folder where git answers that there is no repository or
// no working tree (a bare repository, a repository's own folder) is a
// project outside git, keyed by its path; a git that refused in any other
// words leaves the project unidentified.
#include "project_context/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

namespace fs = std::filesystem;

// Four routes lead to one repository here: the main checkout, a linked worktree, a symlink and a
// subfolder. The project key has to survive a change of checkout, while the workspace key has to
// tell two checkouts apart.
TEST(ProjectContextIdentity, KeysFollowTheRepositoryNotThePath) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("app/main.rs", "fn main() {}\n");
    repo.commit_all("first");
    // A linked worktree has its own folder but shares the main checkout's common git directory,
    // which is what goes into the project key. The commit made above gives the new branch
    // something to point at.
    repo.git({"worktree", "add", "-q", "-b", "side", (dir / "linked").string()});
    fs::create_directory_symlink(dir / "repo", dir / "alias");

    auto main = identity::describe((dir / "repo").string(), std::nullopt);
    auto linked = identity::describe((dir / "linked").string(), std::nullopt);
    auto aliased = identity::describe((dir / "alias").string(), std::nullopt);
    // Project and workspace are given separately: the project is app in the main checkout, the
    // workspace is app in the linked one. The workspace path must come from the second argument.
    auto sub = identity::describe((dir / "repo" / "app").string(), (dir / "linked" / "app").string());
    ASSERT_TRUE(main && linked && aliased && sub);
    EXPECT_TRUE(main->is_git_repository);
    EXPECT_EQ(main->project_key, linked->project_key);  // one repository, one project
    EXPECT_NE(main->workspace_key, linked->workspace_key);
    EXPECT_EQ(*aliased, *main);
    EXPECT_NE(sub->project_key, main->project_key);
    EXPECT_EQ(sub->workspace_path, fs::canonical(dir / "linked" / "app").string());
    // At the root of the checkout the second hashed part is the empty string, so the key differs
    // from a hash of the git directory alone. SHA-256 gives 32 bytes, hence 64 hex characters.
    EXPECT_EQ(main->project_key, identity::sha256_hex({*main->git_common_dir, ""}));
    EXPECT_EQ(main->project_key.size(), 64u);

    fs::create_directories(dir / "plain");
    auto plain = identity::describe((dir / "plain").string(), std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->is_git_repository);
    EXPECT_EQ(plain->project_key, plain->workspace_key);

    auto empty = identity::describe("", std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "project context identity error: empty path cannot be identified");
    auto missing = identity::describe((dir / "nope").string(), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_class, ErrorClass::Identity);
    EXPECT_TRUE(missing.error().message.starts_with("project context identity error: path could not be resolved: "));
    // A trailing slash is dropped so that two spellings of a folder agree, but the root keeps its
    // slash, as it would otherwise become an empty path.
    EXPECT_EQ(identity::strip_verbatim_prefix("/a/b/"), "/a/b");
    EXPECT_EQ(identity::strip_verbatim_prefix("/"), "/");
}

TEST(ProjectContextIdentity, AFolderWithNoWorkingTreeIsAProjectOutsideGit) {
    test::TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.git({"clone", "-q", "--bare", repo.path().string(), (dir / "bare.git").string()});
    repo.git({"init", "-q", "--bare", (dir / "empty.git").string()});
    fs::create_directories(dir / "plain");

    struct Row {
        char const* what;
        fs::path project;
        bool git;
    };
    Row const rows[] = {
        {"a bare repository", dir / "bare.git", false},
        {"a bare repository without a commit", dir / "empty.git", false},
        {"a repository's own folder", repo.path() / ".git", false},
        {"a folder inside a repository's own folder", repo.path() / ".git/refs", false},
        {"a folder of no repository", dir / "plain", false},
        {"a checkout", repo.path(), true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto const described = identity::describe(row.project.string(), std::nullopt);
        // gtest streams the message only when the expectation fails, so error() is not touched on
        // a value. EXPECT with continue, rather than ASSERT, lets the remaining rows run after a
        // failure.
        EXPECT_TRUE(described) << described.error().message;
        if (!described) continue;
        EXPECT_EQ(described->is_git_repository, row.git);
        std::string const path = fs::canonical(row.project).string();
        EXPECT_EQ(described->project_path, path);
        // Outside git the key hashes one part, the canonical path, unlike the two parts used for a
        // checkout.
        if (!row.git) EXPECT_EQ(described->project_key, identity::sha256_hex({path}));
    }

    // A repository whose configuration git cannot read gave no answer: it
    // is not taken for a folder outside git.
    repo.git({"init", "-q", "--bare", (dir / "broken.git").string()});
    test::write_text(dir / "broken.git/config", "[core\n");
    auto const broken = identity::describe((dir / "broken.git").string(), std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().error_class, ErrorClass::Identity);
    EXPECT_NE(broken.error().message.find("bad config line 1"), std::string::npos) << broken.error().message;
}

}  // namespace
}  // namespace ravel::project_context
