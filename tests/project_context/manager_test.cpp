/*
 * These tests drive a ProjectContextManager through its public calls: cached configuration, prompt
 * compilation, session leases and delivery records. A loader in the fixture supplies the
 * configuration and counts its reads, so a test changes the stored copy and then invalidates the
 * cache to make the manager see it. Compilation and activation both bind a session to a project.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "project_context/manager.h"
#include "support/temp_dir.h"

namespace ravel::project_context {
namespace {

namespace fs = std::filesystem;

struct ManagerTest : ::testing::Test {
    test::TempDir dir;
    int reads = 0;
    ProjectContextConfig stored;
    // The loader captures this and reads the members above, so they must stay declared before the
    // manager: members are built in order and destroyed in reverse.
    ProjectContextManager manager{[this]() -> std::optional<ProjectContextConfig> {
        ++reads;
        return stored;
    }};
    void SetUp() override { fs::create_directories(dir / "project"); }
};

// The limits show at both ends: 100 is raised to 2000 and 20000 lowered to 12000 for the automatic
// budget, and 60000 is lowered to 50000 for the combined one. Two getters share one read.
TEST_F(ManagerTest, ConfigurationIsClampedAndCachedUntilInvalidated) {
    stored.automatic_context_budget_chars = 100;
    stored.combined_context_budget_chars = 60000;
    EXPECT_EQ(manager.automatic_context_budget_chars(), 2000u);
    EXPECT_EQ(manager.combined_context_budget_chars(), 50000u);
    EXPECT_EQ(reads, 1);
    manager.invalidate_config_cache();
    // Changing the value after the invalidation still works, because the loader runs at the next
    // getter and not inside the invalidating call.
    stored.automatic_context_budget_chars = 20000;
    EXPECT_EQ(manager.automatic_context_budget_chars(), 12000u);
    EXPECT_EQ(reads, 2);
}

// The cases follow the order of the checks: the switch, the task text, the scope, then coverage.
// Each request passes the earlier checks, so its reason identifies the one that stopped it.
TEST_F(ManagerTest, CompileAbstainsWithTheReasonOfItsFirstRefusal) {
    PromptCompileRequest request{"s1", "codex", (dir / "project").string(), (dir / "project").string(), {}, "fix it"};
    auto reason = [&](PromptCompileRequest const& r) {
        auto result = manager.compile_for_prompt(r);
        // std::get throws if the result is any other alternative, so a compile that did not
        // abstain fails the test.
        return std::get<CompileAbstained>(result).reason;
    };
    EXPECT_EQ(reason(request), "disabled");
    stored.enabled = true;
    // The first compile cached the disabled configuration; without this call the next one would
    // still answer "disabled".
    manager.invalidate_config_cache();
    EXPECT_EQ(reason(PromptCompileRequest{"s1", "codex", request.project_path, "", {}, "   "}), "empty_task");
    EXPECT_EQ(reason(PromptCompileRequest{"s1", "codex", " ", "", {}, "fix it"}), "scope_unresolved");
    EXPECT_EQ(reason(PromptCompileRequest{"s1", "codex", (dir / "gone").string(), "", {}, "fix it"}),
              "scope_unresolved");
    EXPECT_EQ(reason(request), "no_coverage");  // no project store yet; the session is bound all the same
    EXPECT_TRUE(manager.session_descriptor("s1"));
    auto t = manager.telemetry();
    EXPECT_EQ(t.compilations, 2u);  // the early refusals are not recorded
    EXPECT_EQ(t.last_abstention, "no_coverage");
}

TEST_F(ManagerTest, SessionLeasesAreSharedPerWorkspace) {
    std::string const project = (dir / "project").string();
    auto a = manager.activate_session("a", project, std::nullopt);
    // An empty workspace string has the same effect as none: both sessions land on one workspace
    // key and count as two holders.
    auto b = manager.activate_session("b", project, std::string());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->lease_acquired);
    EXPECT_TRUE(b->lease_acquired);
    auto const& d = a->descriptor;
    EXPECT_EQ(manager.lifecycle().holders(d.project_key, d.workspace_key), 2u);
    auto again = manager.activate_session("a", project, std::nullopt);
    ASSERT_TRUE(again);
    // Activating the same session again succeeds without taking a second hold, which is why one
    // release of "a" below brings the count from 2 to 1.
    EXPECT_FALSE(again->lease_acquired);
    fs::create_directories(dir / "elsewhere");
    // A bound session cannot move to another project; the call fails instead of rebinding it.
    auto moved = manager.activate_session("a", (dir / "elsewhere").string(), std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().error_class, ErrorClass::Identity);
    auto blank = manager.activate_session(" ", project, std::nullopt);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().error_class, ErrorClass::InvalidPath);

    EXPECT_TRUE(manager.release_session("a"));
    EXPECT_EQ(manager.lifecycle().holders(d.project_key, d.workspace_key), 1u);
    EXPECT_TRUE(manager.release_session("b"));
    EXPECT_EQ(manager.lifecycle().holders(d.project_key, d.workspace_key), 0u);
    EXPECT_FALSE(manager.release_session("never"));
}

TEST_F(ManagerTest, BootstrapMarksAndPacketsAreBounded) {
    // Eviction goes by byte order, so the numbers are padded to two digits. Without padding "s9"
    // would sort after "s64". The 65 marks force out one entry.
    for (int i = 0; i < 65; ++i) manager.mark_bootstrap_delivered(fmt::format("s{:02}", i));
    EXPECT_FALSE(manager.bootstrap_was_delivered("s00"));  // the byte-wise smallest went
    EXPECT_TRUE(manager.bootstrap_was_delivered("s64"));
    manager.mark_bootstrap_delivered("  ");
    EXPECT_FALSE(manager.bootstrap_was_delivered("  "));

    manager.record_automatic_delivery("s1", {Citation{"c1", {}, {}, {}, {}}}, 0);
    EXPECT_EQ(manager.telemetry().automatic_deliveries, 0u);  // nothing delivered, nothing recorded
    for (int i = 0; i < 9; ++i) manager.record_automatic_delivery("s1", {Citation{"c" + std::to_string(i), {}, {}, {}, {}}}, 10);
    auto t = manager.telemetry();
    EXPECT_EQ(t.automatic_deliveries, 9u);
    EXPECT_EQ(t.automatic_chars, 90u);
}

}  // namespace
}  // namespace ravel::project_context
