// GitRepo: a real git repository in a test directory, driven through the git
// command line with a fixed identity and no user or system configuration.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/subprocess.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// Keeps the machine's git configuration out of every git the test process
/// starts (the code under test included).
inline void isolate_git_config() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test Author", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "author@example.com", 1);
}

/// The outcome of one git run.
struct GitOutcome {
    int code = -1;
    std::string out;
    std::string err;
};

/// Runs git in dir (any exit code).
inline GitOutcome run_git_in(std::filesystem::path const& dir, std::vector<std::string> args,
                             std::string input = {}) {
    isolate_git_config();
    SpawnOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = run_with_deadline(o, std::chrono::seconds(120), std::move(input));
    if (!r) return {};
    return GitOutcome{r->status.code.value_or(-1), r->stdout_text, r->stderr_text};
}

/// A repository at a path (created with "git init -b main" unless it exists).
class GitRepo {
public:
    explicit GitRepo(std::filesystem::path dir, bool init = true) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        if (init) git({"init", "-q", "-b", "main"});
    }

    std::filesystem::path const& path() const { return dir_; }

    /// Runs git and expects success; returns standard output without its
    /// final newline.
    std::string git(std::vector<std::string> args, std::string input = {}) const {
        auto r = run_git_in(dir_, args, std::move(input));
        EXPECT_EQ(r.code, 0) << "git failed: " << r.err;
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    GitOutcome try_git(std::vector<std::string> args) const { return run_git_in(dir_, std::move(args)); }

    void write(std::filesystem::path const& rel, std::string const& text) const { write_text(dir_ / rel, text); }

    /// Stages everything and commits; returns the new commit id.
    std::string commit_all(std::string const& message) const {
        git({"add", "-A"});
        git({"commit", "-q", "--allow-empty", "-m", message});
        return git({"rev-parse", "HEAD"});
    }

private:
    std::filesystem::path dir_;
};

}  // namespace ravel::test
