// A clone whose refs/remotes/origin/HEAD is in each state a user's clone
// holds it: as cloned, dangling as "git fetch --prune" leaves it once the
// remote's default branch was renamed, or not there.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/git_repo.h"

namespace ravel::test {

/// What a clone's origin/HEAD is.
enum class OriginHead {
    Names,     ///< as cloned: origin/main, which is there
    Dangling,  ///< origin/main, which fetch --prune removed after the remote renamed main to trunk
    Absent,    ///< removed ("git remote set-head origin -d")
};

/// A repository at dir/"remote" with one commit on main, and its clone at
/// dir/"clone" whose main has one commit more, with origin/HEAD as head says.
inline GitRepo clone_with_origin_head(std::filesystem::path const& dir, OriginHead head) {
    GitRepo remote(dir / "remote");
    remote.write("a.txt", "a\n");
    remote.commit_all("first");
    auto cloned = run_git_in(dir, {"clone", "-q", (dir / "remote").string(), (dir / "clone").string()});
    EXPECT_EQ(cloned.code, 0) << cloned.err;
    GitRepo clone(dir / "clone", false);
    clone.write("b.txt", "b\n");
    clone.commit_all("second");
    if (head == OriginHead::Dangling) {
        remote.git({"branch", "-m", "main", "trunk"});
        auto fetched = clone.try_git({"fetch", "-q", "--prune"});
        EXPECT_EQ(fetched.code, 0) << fetched.err;
        EXPECT_EQ(clone.git({"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/main");
        EXPECT_NE(clone.try_git({"rev-parse", "--verify", "--quiet", "refs/remotes/origin/main"}).code, 0);
    } else if (head == OriginHead::Absent) {
        clone.git({"remote", "set-head", "origin", "-d"});
    }
    return clone;
}

}  // namespace ravel::test
