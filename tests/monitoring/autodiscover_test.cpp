// Autodiscovery over a small project: repository, environment files,
// compose services, log directories and Render services of the same repo.
#include "monitoring/autodiscover.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "monitoring/git_check.h"
#include "support/endless_files.h"
#include "support/git_repo.h"
#include "support/origin_head_states.h"
#include "support/temp_dir.h"

namespace ravel::monitoring {
namespace {

TEST(NormalizeRepoUrl, HttpsAndScpFormsMeet) {
    EXPECT_EQ(normalize_repo_url(" https://GitHub.com/Owner/Repo/ "), "github.com/owner/repo");
    EXPECT_EQ(normalize_repo_url("git@github.com:owner/repo.git"), "github.com/owner/repo");
    EXPECT_EQ(normalize_repo_url("ssh://git@host/x.git.git"), "host/x");
}

TEST(Autodiscover, SuggestsWhatTheProjectTells) {
    test::TempDir dir;
    test::GitRepo repo(dir / "shop");
    repo.write(".env.local", "# API_URL=http://commented\nAPI_URL=\"https://api.example.com\"\nNAME=x\nurl_db=postgres://x\n");
    repo.write("package.json", R"({"homepage":"https://shop.example.com"})");
    repo.write("render.yaml", "services:\n  - type: web\n  - type: worker\n");
    repo.write("docker-compose.yml", "version: '3'\nservices:\n  web:\n    image: x\n  db:\n    image: y\nvolumes:\n  z:\n");
    repo.write("logs/app.log", "");
    repo.write("node_modules/pkg/x.log", "");
    repo.write("a/b/c/d/deep.log", "");
    repo.git({"remote", "add", "origin", "git@github.com:owner/shop.git"});
    repo.commit_all("init");

    std::vector<RenderService> services = {
        {"srv-1", "shop-staging", std::string("https://github.com/Owner/Shop"), std::string("main"), std::nullopt,
         std::string("https://staging.example.com")},
        {"srv-2", "other", std::string("https://github.com/owner/other"), std::nullopt, std::nullopt, std::nullopt},
    };
    auto report = autodiscover_impl(repo.path(), RenderLookup(services));
    ASSERT_TRUE(report.git_repo_url);
    EXPECT_EQ(report.git_repo_url->value, "git@github.com:owner/shop.git");
    ASSERT_TRUE(report.report_branch);
    EXPECT_EQ(report.report_branch->confidence, "guessed");
    ASSERT_EQ(report.env_urls.size(), 2u);
    EXPECT_EQ(report.env_urls[0].value, "https://api.example.com");
    EXPECT_EQ(report.env_urls[1].confidence, "guessed");
    std::vector<std::string> labels;
    for (auto const& s : report.sources) labels.push_back(s.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"docker compose logs web", "docker compose logs db",
                                                "Log files: logs/*.log", "Render: shop-staging"}));
    EXPECT_EQ(report.sources[0].config_json,
              R"({"program":"docker","args":["compose","logs","--since","{since}","web"]})");
    EXPECT_EQ(report.sources[3].environment, "staging");
    EXPECT_EQ(report.warnings, std::vector<std::string>{
                                   "render.yaml declares 2 service(s) \u2014 supply a Render API key to match them exactly"});

    auto failed = autodiscover_impl(repo.path(), RenderLookup(std::unexpected(std::string("auth: no"))));
    EXPECT_EQ(failed.warnings.back(), "Render lookup failed: auth: no");
    EXPECT_FALSE(git_check_impl(dir.path()).value().is_repo);
}

// Each state of a clone's origin/HEAD: the default branch is the one plain
// git resolves origin/HEAD to; one naming a branch "fetch --prune" removed
// after the remote renamed its default branch resolves to none, as where
// there is no origin/HEAD.
TEST(GitCheck, TheDefaultBranchIsTheOneOriginHeadResolvesTo) {
    using test::OriginHead;
    struct Case {
        char const* name;
        OriginHead head;
        std::optional<std::string> default_branch;
    } const cases[] = {
        {"origin/HEAD as cloned", OriginHead::Names, "main"},
        {"origin/HEAD naming a branch fetch --prune removed", OriginHead::Dangling, std::nullopt},
        {"no origin/HEAD", OriginHead::Absent, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto const clone = test::clone_with_origin_head(dir.path(), c.head);
        std::optional<std::string> by_git;
        if (clone.try_git({"rev-parse", "--verify", "--quiet", "refs/remotes/origin/HEAD^{commit}"}).code == 0)
            by_git = clone.git({"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}).substr(7);
        EXPECT_EQ(by_git, c.default_branch);
        auto const check = git_check_impl(clone.path());
        ASSERT_TRUE(check) << check.error();
        EXPECT_EQ(check->default_branch, by_git);
        EXPECT_EQ(check->current_branch, "main");
    }
}

// What autodiscovery shows, as one comparable text.
std::string report_text(AutodiscoverReport const& report) {
    std::string out;
    for (auto const& url : report.env_urls) out += fmt::format("url {} {} {}\n", url.value, url.source, url.confidence);
    for (auto const& source : report.sources) out += fmt::format("source {} {}\n", source.label, source.config_json);
    for (auto const& warning : report.warnings) out += "warning " + warning + "\n";
    return out;
}

// A crafted project's file that a whole read pays dearly for (a sparse 2 GiB
// file, a link to /dev/zero, a named pipe) is taken for an unreadable one, in
// a process that could not hold a tenth of the sparse file and without
// waiting on the pipe.
TEST(Autodiscover, CostlyFilesAreTakenForUnreadableOnes) {
    struct Case {
        char const* file;
        std::string head;
    };
    Case const cases[] = {
        {".env", "API_URL=https://api.example.com\n"},
        {"package.json", R"({"homepage":"https://shop.example.com"})"},
        {"render.yaml", "services:\n  - type: web\n"},
        {"docker-compose.yml", "services:\n  web:\n    image: x\n"},
    };
    auto const discovered = [](std::filesystem::path const& project) {
        return report_text(autodiscover_impl(project, std::nullopt));
    };
    for (auto const& c : cases) test::expect_costly_file_read_as_unreadable(c.file, c.head, discovered);
}

}  // namespace
}  // namespace ravel::monitoring
