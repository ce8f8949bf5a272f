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
#include "support/private_write_folders.h"
#include "support/temp_dir.h"

namespace ravel::test {

struct GitWriteFixture : ::testing::Test {
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::filesystem::path path = repo.path();
    // Private indexes go to the temporary folder: a folder of this test's
    // own, so counting them is not disturbed by tests running beside it.
    PrivateWriteFolders folders{dir.path()};

    void SetUp() override {
        repo.write("a.txt", "one\ntwo\nthree\n");
        repo.commit_all("first");
    }

    /// The records of interrupted writes left in the data folder.
    std::size_t write_records() const { return folders.write_records(); }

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
