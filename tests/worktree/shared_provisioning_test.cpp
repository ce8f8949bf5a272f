/*
 * Runs the sharing of a project's installed dependencies and environment files with a linked
 * worktree against real git repositories in a temporary directory. The fixture commits a small
 * project and adds a second checkout of it, then each test changes one side or the other and
 * compares the reported outcome with what is on disk. Steps within a test build on each other: a
 * link left by one call is what the next call finds, so their order matters.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "worktree/shared_provisioning.h"

namespace ravel::worktree {
namespace {

using test::GitRepo;
using test::TempDir;
using test::write_text;

struct ProvisioningTest : ::testing::Test {
    // Declared first so that it is destroyed last, after the repository object that lives inside
    // it.
    TempDir dir;
    std::unique_ptr<GitRepo> repo;
    std::filesystem::path checkout;
    void SetUp() override {
        repo = std::make_unique<GitRepo>(dir / "project");
        // The .env* pattern also matches .envrc, and the negated line takes that one name back out
        // of the ignored set.
        repo->write(".gitignore", "node_modules/\n.env*\n!.envrc\nconfig/.env.test\n");
        repo->write("package.json", "{\n  \"name\": \"x\"\n}\n");
        repo->write("yarn.lock", "lock\n");
        // Committing before the worktree is added gives both sides the same package.json and
        // yarn.lock, the matching state that linking requires.
        repo->commit_all("base");
        checkout = dir / "checkout";
        repo->git({"worktree", "add", "-q", "-b", "s", checkout.string()});
    }
};

TEST_F(ProvisioningTest, LinksDependenciesAndEnvironmentFiles) {
    // These are ignored by git and made after the checkout, so only provisioning can bring them
    // across.
    std::filesystem::create_directories(repo->path() / "node_modules" / "pkg");
    repo->write(".env", "A=1");
    repo->write(".env.local", "B=2");
    repo->write("config/.env.test", "C=3");
    repo->write(".envrc", "not an env file");
    EXPECT_EQ(provision_shared_dependencies(repo->path(), checkout), DependencyReuse::Linked);
    EXPECT_EQ(std::filesystem::read_symlink(checkout / "node_modules"), repo->path() / "node_modules");
    EXPECT_TRUE(has_shared_dependencies(repo->path(), checkout));
    EXPECT_EQ(discover_primary_env_files(repo->path()).value(), (std::vector<std::string>{".env", ".env.local", "config/.env.test"}));
    auto first = prepare_shared_env_files(repo->path(), checkout, discover_primary_env_files(repo->path()).value());
    for (auto const& [name, outcome] : first) EXPECT_EQ(outcome, EnvProvision::Linked) << name;
    EXPECT_EQ(test::read_text(checkout / "config" / ".env.test"), "C=3");
    // An entry inside the checkout counts, but the checkout root does not. Nor does a path that
    // starts with the checkout and climbs out through "..", here ending at the project's own .env.
    EXPECT_TRUE(managed_shared_env_entry(repo->path(), checkout, checkout / ".env"));
    EXPECT_FALSE(managed_shared_env_entry(repo->path(), checkout, checkout));
    EXPECT_FALSE(managed_shared_env_entry(repo->path(), checkout, checkout / ".." / "project" / ".env"));

    // A second run finds everything in place.
    EXPECT_EQ(provision_shared_dependencies(repo->path(), checkout), DependencyReuse::AlreadyLinked);
    for (auto const& [name, outcome] : prepare_shared_env_files(repo->path(), checkout, discover_primary_env_files(repo->path()).value()))
        EXPECT_EQ(outcome, EnvProvision::AlreadyPresent) << name;

    // Verification detaches only the managed link.
    ASSERT_TRUE(detach_shared_dependencies_for_verification(repo->path(), checkout));
    // The link is gone while the folder it pointed to keeps its contents.
    EXPECT_FALSE(std::filesystem::exists(checkout / "node_modules"));
    EXPECT_TRUE(std::filesystem::exists(repo->path() / "node_modules" / "pkg"));
    // A link at the expected place with another target is not the one provisioning made, so it is
    // refused rather than removed.
    std::filesystem::create_directory_symlink(dir.path(), checkout / "node_modules");
    EXPECT_EQ(detach_shared_dependencies_for_verification(repo->path(), checkout).error(),
              "Refusing to remove an unowned verification dependency link at " + (checkout / "node_modules").string() +
                  ".");
}

TEST_F(ProvisioningTest, DependenciesAreSharedOnlyWhenManifestsMatch) {
    EXPECT_EQ(provision_shared_dependencies(repo->path(), checkout), DependencyReuse::NoInstalledDependencies);
    std::filesystem::create_directories(repo->path() / "node_modules");
    write_text(checkout / "package.json", "{\r\n  \"name\": \"x\"\r\n}\r\n");  // line endings only
    EXPECT_EQ(provision_shared_dependencies(repo->path(), checkout), DependencyReuse::Linked);
    // This removes the link and not its target, so the project still has dependencies and the next
    // result comes from the lockfile alone.
    std::filesystem::remove(checkout / "node_modules");
    write_text(checkout / "yarn.lock", "other\n");
    EXPECT_EQ(provision_shared_dependencies(repo->path(), checkout), DependencyReuse::LockfileMismatch);
    write_text(checkout / "yarn.lock", "lock\n");
    // With yarn.lock matching again, a lockfile that exists on one side only is still a mismatch.
    write_text(repo->path() / "bun.lockb", "b\n");
    EXPECT_EQ(provision_shared_dependencies(repo->path(), checkout), DependencyReuse::LockfileMismatch);
    std::filesystem::remove(repo->path() / "bun.lockb");
    // A dangling link looks absent to exists(), yet it must count as present and be left alone.
    std::filesystem::create_symlink(dir / "nowhere", checkout / "node_modules");
    EXPECT_EQ(provision_shared_dependencies(repo->path(), checkout), DependencyReuse::WorktreeDependenciesExist);
    EXPECT_TRUE(std::filesystem::is_symlink(checkout / "node_modules"));
}

// Names git would quote in a plain listing, or that a trim would turn into
// another name, are found (or passed over) by their real bytes.
TEST_F(ProvisioningTest, EnvironmentFilesAreFoundByTheirRealNames) {
    // The committed .env* pattern does not match a name that begins with a space, so this broader
    // one is needed to make " .env" ignored too.
    write_text(repo->path() / ".git" / "info" / "exclude", "*env*\n*.log\n");
    repo->write(" .env", "not .env");
    repo->write("caf\u00e9 dir/.env.test", "A=1");
    repo->write("tab\tdir/keep.txt", "tracked");
    repo->commit_all("odd folders");
    repo->write("tab\tdir/.env", "B=2");
    repo->write("odd-\xff.log", "not UTF-8");
    EXPECT_EQ(discover_primary_env_files(repo->path()).value(),
              (std::vector<std::string>{"caf\u00e9 dir/.env.test", "tab\tdir/.env"}));
    // The checkout predates the "odd folders" commit, so neither parent directory exists there
    // until provisioning creates it.
    for (auto const& [name, outcome] :
         prepare_shared_env_files(repo->path(), checkout, discover_primary_env_files(repo->path()).value()))
        EXPECT_EQ(outcome, EnvProvision::Linked) << name;
    EXPECT_EQ(test::read_text(checkout / "tab\tdir" / ".env"), "B=2");
    EXPECT_FALSE(std::filesystem::exists(checkout / ".env"));
}

TEST_F(ProvisioningTest, EnvironmentEdgeCases) {
    std::filesystem::create_directories(repo->path() / ".env");  // a directory, not a file
    // The name is passed in directly, without discovery, so the preparation step has to notice the
    // directory itself.
    auto out = prepare_shared_env_files(repo->path(), checkout, {".env"});
    EXPECT_EQ(out[0].second, EnvProvision::Failed);
    // Forty names, .env.n100 to .env.n139, exceed the limit of 32 that discovery returns.
    for (int i = 0; i < 40; ++i) repo->write(".env.n" + std::to_string(100 + i), "x");
    auto names = discover_primary_env_files(repo->path()).value();
    EXPECT_EQ(names.size(), 32u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_TRUE(discover_primary_env_files(dir / "missing").value().empty());
    // A match is .env alone or .env followed by a dot and more, so .envrc and .env-old fail.
    for (auto [name, env] : {std::pair{".env", true}, {".env.local", true}, {".envrc", false}, {"app.env", false},
                             {".env-old", false}})
        EXPECT_EQ(is_env_file_name(name), env) << name;
    write_text(dir / "crlf.txt", "a\r\nb\r\n");
    write_text(dir / "lf.txt", "a\nb\n");
    EXPECT_TRUE(same_text_file_contents(dir / "crlf.txt", dir / "lf.txt"));
    EXPECT_FALSE(same_text_file_contents(dir / "crlf.txt", dir / "missing.txt"));
    auto dep = effective_dependency_worktree_path(repo->path(), checkout);
    ASSERT_TRUE(dep);
    EXPECT_EQ(*dep, std::filesystem::canonical(checkout));
}

}  // namespace
}  // namespace ravel::worktree
