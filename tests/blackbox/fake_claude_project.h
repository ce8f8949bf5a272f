// A black-box fixture: a temporary home with the fake claude CLI on its PATH,
// a one-commit git project, and harness options that record the CLI's calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_cli/fake_cli_support.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// A project with one commit and the fake claude CLI installed in the home.
struct FakeClaudeProjectTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<GitRepo> repo;

    void SetUp() override {
        isolate_git_config();
        install_fake_claude(dir / "home/.local/bin");
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("README.md", "hello\n");
        repo->commit_all("first");
    }

    /// Data, home and the product's private folder inside the test folder;
    /// the fake CLI records its calls below "records".
    Harness::Options options() {
        return {
            .data_dir = dir / "data",
            .home = dir / "home",
            .env = {{"FAKE_CLAUDE_RECORD", (dir / "records").string()}, {"RAVELTHORN_HOME", (dir / "rh").string()}}};
    }
};

}  // namespace ravel::test
