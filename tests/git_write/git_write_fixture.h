// Repositories for the git write tests: a committed checkout on "main", with
// helpers for feature branches, conflicts, linked worktrees and hooks.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "git/git_operation.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {

struct GitWriteFixture : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::filesystem::path path = repo.path();
    std::optional<std::string> saved_tmpdir_;
    std::optional<std::string> saved_data_dir_;

    void SetUp() override {
        // Private indexes go to the temporary folder: a folder of this test's
        // own, so counting them is not disturbed by tests running beside it.
        if (char const* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
        std::filesystem::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        // The records of writes of several steps stay out of the real data folder.
        if (char const* old = std::getenv("RAVELTHORN_APP_DATA_DIR")) saved_data_dir_ = old;
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        repo.write("a.txt", "one\ntwo\nthree\n");
        repo.commit_all("first");
    }
    void TearDown() override {
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        if (saved_data_dir_)
            ::setenv("RAVELTHORN_APP_DATA_DIR", saved_data_dir_->c_str(), 1);
        else
            ::unsetenv("RAVELTHORN_APP_DATA_DIR");
    }

    /// The records of interrupted writes left in the data folder.
    std::size_t write_records() const {
        auto folder = dir / "data" / "git-write-intents";
        if (!std::filesystem::exists(folder)) return 0;
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
    }

    std::string head() const { return repo.git({"rev-parse", "HEAD"}); }
    std::string branch() const { return repo.git({"symbolic-ref", "--short", "HEAD"}); }
    std::string status() const { return repo.git({"status", "--porcelain"}); }

    /// A branch from HEAD with one commit that writes file; back on main after.
    std::string feature(std::string const& name, std::string const& file, std::string const& text) {
        repo.git({"switch", "-q", "-c", name});
        repo.write(file, text);
        auto sha = repo.commit_all(name + " work");
        repo.git({"switch", "-q", "main"});
        return sha;
    }

    /// An executable hook script.
    void hook(std::string const& name, std::string const& body) {
        auto p = path / ".git" / "hooks" / name;
        std::filesystem::create_directories(p.parent_path());
        write_text(p, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }
};

/// The error of an outcome, or a failure when it succeeded.
template <class T>
git::GitOpError error_of(std::expected<T, git::GitOpError> const& r) {
    if (r) {
        ADD_FAILURE() << "expected an error";
        return {};
    }
    return r.error();
}

}  // namespace ravel::test
