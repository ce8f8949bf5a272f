// The directories the repository-writer tests place terminals in: a
// repository "repo" with a subdirectory "sub", a linked checkout "linked" of
// it, and an unrelated "repository" beside it whose name merely begins alike.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "support/git_repo.h"

namespace ravel::test {

inline void make_repository_layout(std::filesystem::path const& root) {
    GitRepo repo(root / "repo");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    ASSERT_EQ(run_git_in(repo.path(), {"worktree", "add", "-q", (root / "linked").string()}).code, 0);
    std::filesystem::create_directories(root / "repo" / "sub");
    std::filesystem::create_directories(root / "repository");
}

}  // namespace ravel::test
