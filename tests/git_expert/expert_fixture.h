// Repositories for the advanced Git panel's tests: a committed checkout on
// "main" with a bare remote named origin, and helpers for stopped history
// operations.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "git/git_operation.h"
#include "git_expert/expert_frame.h"
#include "support/git_repo.h"
#include "support/private_home.h"
#include "support/private_write_folders.h"
#include "support/temp_dir.h"

namespace ravel::test {

struct ExpertFixture : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::filesystem::path path = repo.path();
    PrivateWriteFolders folders{dir.path()};

    void SetUp() override {
        repo.write("a.txt", "one\ntwo\nthree\n");
        repo.commit_all("first");
    }

    /// The records of interrupted writes left in the data folder.
    std::size_t write_records() const { return folders.write_records(); }

    std::string head() const { return repo.git({"rev-parse", "HEAD"}); }

    /// The current state proof, as a listing would hand it to the front end.
    git_changes::GitStateProof proof() const {
        auto snap = git_expert::snapshot(path);
        EXPECT_TRUE(snap) << (snap ? "" : snap.error().message);
        return snap ? snap->proof : git_changes::GitStateProof{};
    }

    /// A bare repository named origin that holds main.
    std::filesystem::path add_origin() {
        auto bare = dir / "origin.git";
        GitRepo remote(bare, false);
        remote.git({"init", "-q", "--bare", "-b", "main"});
        repo.git({"remote", "add", "origin", bare.string()});
        repo.git({"push", "-q", "origin", "main"});
        repo.git({"fetch", "-q", "origin"});
        return bare;
    }

    /// A branch "side" and main that change file differently, main checked out.
    void diverge(std::string const& file = "c.txt") {
        repo.write(file, "base\n");
        repo.commit_all("base");
        repo.git({"switch", "-q", "-c", "side"});
        repo.write(file, "side\n");
        repo.commit_all("side change");
        repo.git({"switch", "-q", "main"});
        repo.write(file, "main\n");
        repo.commit_all("main change");
    }

    /// count empty commits on top of branch (one fast-import); the new tip.
    std::string empty_commits(std::string const& branch, int count) {
        std::string parent = repo.git({"rev-parse", branch});
        std::string stream;
        for (int i = 0; i < count; ++i) {
            stream += "commit refs/heads/" + branch + "\nmark :" + std::to_string(i + 1) +
                      "\ncommitter Test Author <author@example.com> 1700000000 +0000\ndata 2\nc\n";
            stream += i == 0 ? "from " + parent + "\n\n" : "from :" + std::to_string(i) + "\n\n";
        }
        repo.git({"fast-import", "--quiet"}, stream);
        return repo.git({"rev-parse", branch});
    }

    /// Admission that lets every write through.
    static git_expert::WriteAdmission allow() { return {}; }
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
