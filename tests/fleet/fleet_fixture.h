// The fleet tests' repository: a project on main, its managed checkouts, and
// helpers to read refs and registrations back.
#pragma once

#include <filesystem>
#include <string>

#include "fleet/fleet_workspaces.h"
#include "worktree/worktree_fixture.h"

namespace ravel::test {

struct FleetFixture : StateFixture {
    std::string head_of(std::filesystem::path const& where, std::string const& rev = "HEAD") {
        return git_in(where, {"rev-parse", rev});
    }
    /// The owned branches still present in the repository.
    std::string owned_branches() {
        return repo->git({"for-each-ref", "--format=%(refname:short)", "refs/heads/zq/"});
    }
    /// The number of registered checkouts, the primary included.
    int registered_checkouts() {
        auto listing = repo->git({"worktree", "list", "--porcelain"});
        int count = 0;
        for (std::size_t at = 0; (at = listing.find("worktree ", at)) != std::string::npos; at += 9) ++count;
        return count;
    }
    /// An integration workspace at the project's HEAD.
    fleet::FleetIntegrationWorkspace workspace() {
        auto made = fleet::create_fleet_integration_workspace_inner(project(), head_of(project()));
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? *made : fleet::FleetIntegrationWorkspace{};
    }
    /// A worker checkout on branch with one commit writing file; returns its path.
    std::filesystem::path worker(std::string const& branch, std::string const& file, std::string const& text) {
        auto path = checkout(branch);
        write_text(path / file, text);
        git_in(path, {"add", "-A"});
        git_in(path, {"commit", "-q", "-m", "work on " + branch});
        return path;
    }
};

}  // namespace ravel::test
