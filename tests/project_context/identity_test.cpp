// A project's identity in folders where git answers that there is no
// working tree: a bare repository, one without a commit, a repository's own
// folder and a folder inside it are projects outside git, keyed by their
// path, as git's answer says; a git that refused in any other words leaves
// the project unidentified.
#include "project_context/identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

namespace fs = std::filesystem;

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
        EXPECT_TRUE(described) << described.error().message;
        if (!described) continue;
        EXPECT_EQ(described->is_git_repository, row.git);
        std::string const path = fs::canonical(row.project).string();
        EXPECT_EQ(described->project_path, path);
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
