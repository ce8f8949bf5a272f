/*
 * Tests how file writes by Team members are approved or denied, using a real git repository and
 * rows in the run's database. The fixture commits a base, stores a run with two claimed tasks and
 * records that commit as the base; the tests then ask for approval as one member or another. Write
 * approval works from the stored rows even while the run is not live, whereas notes, pauses and
 * member lookup need a live run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/team_control.h"
#include "support/git_repo.h"
#include "team/effects/team_codex_link.h"
#include "team/effects/team_effects_fixture.h"

namespace ravel::team_effects::test {
namespace {

// A Team run over a real repository: w1 holds task A ("src/**"), w2 task B
// ("docs/**"), both at assignment generation 1, the base recorded at HEAD.
struct CodexLink : TeamEffectsFixture {
    std::unique_ptr<ravel::test::GitRepo> repo;
    std::unique_ptr<TeamCodexLink> link;
    std::string head;

    void SetUp() override {
        TeamEffectsFixture::SetUp();
        repo = std::make_unique<ravel::test::GitRepo>(dir / "repo");
        repo->write("README.md", "hello\n");
        head = repo->commit_all("base");
        // Resolves symlinks once, so the absolute paths that write builds share the same prefix as
        // the stored workspace.
        workspace = std::filesystem::canonical(repo->path()).string();
        store_run();
        // Names follow from the label: A gives task run:A and claim c-A. The claim's generation
        // matches the task's assignment_generation, both 1.
        for (auto [task, member, glob] : {std::tuple{"A", "w1", "src/**"}, {"B", "w2", "docs/**"}}) {
            sql(fmt::format("INSERT INTO team_tasks (id, run_id, label, title, status, assigned_session_id, "
                            "assignment_generation, created_at, updated_at) VALUES ('run:{0}', 'run', '{0}', '{0}', "
                            "'assigned', '{1}', 1, 0, 0);",
                            task, member));
            sql(fmt::format("INSERT INTO team_claims (id, run_id, task_id, session_id, path_glob, generation, status, "
                            "created_at) VALUES ('c-{0}', 'run', 'run:{0}', '{1}', '{2}', 1, 'active', 0);",
                            task, member, glob));
        }
        // Comes after the commit because it records that commit's id; later writes compare HEAD
        // with it.
        ASSERT_TRUE(storage::advance_team_base(db(), "run", head, "[]", team::now_ms()));
        link = std::make_unique<TeamCodexLink>(state, teams);
    }

    // An empty result means the link has no say over this session, which differs from an answer
    // with allowed set to false.
    std::optional<TeamFileApproval> write(std::string const& member, std::string const& rel) {
        return link->strict_team_file_approval(member, {workspace + "/" + rel});
    }
};

TEST_F(CodexLink, StrictWritesAreAnsweredFromTheDurableClaims) {
    struct Case {
        char const* member;
        char const* path;
        bool allowed;
        std::string reason;
    };
    for (auto const& c : {
             Case{"w1", "src/a.cpp", true, "Every file is inside this worker's active Team claim"},
             Case{"w1", "SRC/a.cpp", false, "`SRC/a.cpp` is not claimed in STRICT mode"},
             Case{"w1", "docs/x.md", false, "`docs/x.md` belongs to Team member w2 (task run:B)"},
         }) {
        SCOPED_TRACE(fmt::format("{} {}", c.member, c.path));
        auto answer = write(c.member, c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->allowed, c.allowed);
        EXPECT_EQ(answer->reason, c.reason);
        EXPECT_EQ(answer->run_id, "run");
    }
    // The first write validated w1's lease at the recorded base.
    EXPECT_EQ(scalar("SELECT state || '/' || base_generation FROM team_write_leases WHERE session_id = 'w1'"),
              "validated/1");
    // Sessions outside any Team are left to the ordinary rules.
    EXPECT_FALSE(link->strict_team_file_approval("lead", {workspace + "/src/a.cpp"}));
}

TEST_F(CodexLink, AMovedHeadFailsAFirstWriteAsAStaleBase) {
    repo->write("src/late.cpp", "x\n");
    std::string const moved = repo->commit_all("late");
    auto answer = write("w2", "docs/x.md");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->allowed);
    EXPECT_EQ(answer->reason, fmt::format("STALE_BASE: HEAD moved from {} to {} after planning", head, moved));
    EXPECT_EQ(scalar("SELECT state FROM team_write_leases WHERE session_id = 'w2'"), "invalid");
    // w1 has not written yet: its first write meets the moved HEAD as well.
    EXPECT_FALSE(write("w1", "src/a.cpp")->allowed);
}

TEST_F(CodexLink, AdvisoryRunsAllowAnyWriteInsideTheWorkspace) {
    sql("UPDATE team_runs SET mode = 'advisory';");
    auto inside = write("w1", "docs/y.md");
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->allowed) << inside->reason;
    // The file lies beside the repository, not in it, so it is denied even in advisory mode.
    auto outside = link->strict_team_file_approval("w1", {(dir / "elsewhere.txt").string()});
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->allowed);
}

TEST_F(CodexLink, LiveRunQuestionsGoThroughTheRegistry) {
    // The run is stored but not yet live, so all three calls come back empty or false. The same
    // calls succeed after go_live.
    EXPECT_FALSE(link->run_id_for_member("w1"));
    EXPECT_FALSE(link->pause_run_for_stale_base("run"));
    EXPECT_FALSE(link->queue_member_note("run", "w1", "fix the claims"));
    go_live();
    EXPECT_EQ(link->run_id_for_member("w1"), "run");
    EXPECT_TRUE(link->queue_member_note("run", "w1", "fix the claims"));
    // A note is accepted only for a worker of the run; lead is refused although the run is live.
    EXPECT_FALSE(link->queue_member_note("run", "lead", "not a worker"));
    auto paused = link->pause_run_for_stale_base("run");
    ASSERT_TRUE(paused);
    EXPECT_EQ((*paused)["paused"], true);
    // The note accepted for w1 above is no longer waiting once the run has been paused.
    teams->with_run("run", [](team::RunRuntime& r) { EXPECT_TRUE(r.member_notes.empty()); });
}

}  // namespace
}  // namespace ravel::team_effects::test
