#include <gtest/gtest.h>

#include "agents/codex/rollout.h"
#include "fake_cli/fake_cli_support.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex::rollout {
namespace {

namespace fs = std::filesystem;

TEST(CodexRollout, TheHomeIsCodexHomeElseTheUsersDotCodex) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    env.set("CODEX_HOME", "/srv/codex").set("HOME", (dir / "home").string());
    EXPECT_EQ(codex_home(), fs::path("/srv/codex"));
    env.unset("CODEX_HOME");
    EXPECT_EQ(codex_home(), dir / "home" / ".codex");
}

TEST(CodexRollout, FindsTheThreadsFileAndAnswersFalseOnlyWhenSure) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().string());
    // No sessions directory at all: certainly no rollout.
    EXPECT_FALSE(rollout_exists("abc"));

    ravel::test::write_text(dir / "sessions/2025/01/02/rollout-2025-01-02T10-00-00-abc.jsonl", "{}\n");
    ravel::test::write_text(dir / "sessions/2025/01/02/rollout-2025-01-02T10-00-00-xyz.jsonl.bak", "{}\n");
    fs::create_directories(dir / "sessions/2025/x-def.jsonl");
    fs::create_directories(dir / "other");
    ravel::test::write_text(dir / "other/rollout-ghi.jsonl", "{}\n");
    fs::create_directory_symlink(dir / "other", dir / "sessions/linked");

    struct Case {
        char const* thread_id;
        bool exists;
    };
    Case const cases[] = {
        {" thr_abc ", true},   // trimmed, the prefix removed once
        {"abc", true},
        {"thr_thr_abc", false},  // only one prefix is removed
        {"xyz", false},          // the name must end with the suffix
        {"def", false},          // a directory of that name is walked, never matched
        {"ghi", false},          // links are not followed
        {"", true},              // nothing to look for: assumed present
        {"thr_", true},
        {"  ", true},
    };
    for (auto const& c : cases) EXPECT_EQ(rollout_exists(c.thread_id), c.exists) << '"' << c.thread_id << '"';
}

TEST(CodexRollout, ASessionsPathThatCannotBeListedCountsAsPresent) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().string());
    ravel::test::write_text(dir / "sessions", "not a directory");
    EXPECT_TRUE(rollout_exists("abc"));
}

}  // namespace
}  // namespace ravel::agents::codex::rollout
