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
#include "support/temp_dir.h"

namespace ravel::test {

struct ExpertFixture : ::testing::Test {
    PrivateRavelthornHome home;  // the repository write lock stays out of the real home
    TempDir dir;
    GitRepo repo{dir / "project"};
    std::filesystem::path path = repo.path();
    std::optional<std::string> saved_tmpdir_;
    std::optional<std::string> saved_data_dir_;

    void SetUp() override {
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
