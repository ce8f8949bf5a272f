// The gate in front of each wave, on a real repository: every change since
// the checkpoint must be explained by finished earlier work (and is then
// committed as the next checkpoint), or in a scans-only run stay out of the
// work still to come.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/git_repo.h"
#include "team/effects/team_effects_fixture.h"
#include "team/effects/team_run_wave.h"

namespace ravel::team_effects::test {
namespace {

// Fills just the four fields that the path cases vary; the rest of the state keeps its defaults.
team::TaskState task(std::string label, std::vector<std::string> files, std::uint64_t wave, team::TaskStatus status) {
    team::TaskState t;
    t.label = std::move(label);
    t.files = std::move(files);
    t.wave_index = wave;
    t.status = status;
    return t;
}

TEST(WaveDirtyPaths, OnlyFinishedEarlierWorkExplainsAChange) {
    team::TeamSnapshot board;
    board.tasks = {task("A", {"docs/**"}, 0, team::TaskStatus::Done),
                   task("B", {"src/**"}, 0, team::TaskStatus::InProgress),
                   task("C", {"app/**"}, 1, team::TaskStatus::Todo)};
    struct Case {
        char const* what;
        std::vector<std::string> dirty;
        bool scans_only;
        std::vector<std::string> kept;
    } const cases[] = {
        {"inside a done earlier task", {"docs/a.md"}, false, {}},
        {"inside an unfinished earlier task", {"src/x.c"}, false, {"src/x.c"}},
        {"inside this wave's own task", {"app/y.c"}, false, {"app/y.c"}},
        {"a rename with either side explained", {"old.md -> docs/new.md", "docs/o.md -> elsewhere.md"}, false, {}},
        {"sorted and unique", {"z", "a", "z"}, false, {"a", "z"}},
        {"scans-only: outside the work to come", {"docs/a.md", "README"}, true, {}},
        {"scans-only: inside the work to come", {"app/y.c", "src/x.c", "README"}, true, {"app/y.c"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(unexplained_wave_dirty_paths(board, 1, c.dirty, c.scans_only), c.kept) << c.what;
}

struct WaveAdmission : TeamEffectsFixture {
    std::unique_ptr<ravel::test::GitRepo> repo;
    std::string head;

    void SetUp() override {
        TeamEffectsFixture::SetUp();
        repo = std::make_unique<ravel::test::GitRepo>(dir / "repo");
        repo->write("README.md", "hello\n");
        head = repo->commit_all("base");
        // Resolves symlinks in the temporary path, so the run works with the repository's real
        // location.
        workspace = std::filesystem::canonical(repo->path()).string();
    }
    // The live run: wave 0 done ("docs/**"), wave 1 waiting ("src/**").
    void live(std::string const& config) {
        store_run("run", config);
        go_live();
        for (auto id : {"lead", "w1", "w2"}) agent(id);
        teams->with_run("run", [](team::RunRuntime& r) {
            // A gives the gate a finished scope that can explain changes, and B, still without an
            // owner, gives wave 1 a task to hand out.
            r.coordinator.restore_task("A", "A", "", {"docs/**"}, {}, 0, team::TaskStatus::Done, "w1", "did A", 1);
            r.coordinator.restore_task("B", "B", "", {"src/**"}, {}, 1, team::TaskStatus::Todo, std::nullopt,
                                       std::nullopt, 0);
        });
    }
    // The doubled braces are fmt's escape for literal ones, so this yields
    // {"checkpointSha":"<head>"}.
    std::string checkpoint_config() const { return fmt::format(R"({{"checkpointSha":"{}"}})", head); }
    // Reads the database and not the live run, so a match shows that the SHA was persisted. The
    // query names no run and therefore suits tests with a single run row.
    std::string stored_checkpoint() {
        return scalar("SELECT json_extract(config_json, '$.checkpointSha') FROM team_runs");
    }
};

TEST_F(WaveAdmission, ExplainedChangesBecomeTheNextCheckpoint) {
    live(checkpoint_config());
    // A name git quotes in its plain listing must still be explained.
    repo->write("docs/caf\xC3\xA9 \"notes\".md", "done\n");
    auto admitted = admit_team_wave(app, "run", 1);
    ASSERT_TRUE(admitted) << admitted.error();
    std::string const sha = repo->git({"rev-parse", "HEAD"});
    EXPECT_NE(sha, head);
    // The commit subject counts waves from one, so index 1 reads "wave 2", while the event payload
    // below keeps the index.
    EXPECT_EQ(repo->git({"log", "-1", "--format=%s"}), "Ravelthorn Team checkpoint \xC2\xB7 wave 2");
    EXPECT_EQ(repo->git({"status", "--porcelain"}), "");
    // The stored SHA has to move along with the commit. A later admission compares HEAD with it,
    // and the gate's own commit would otherwise look like a stale checkpoint.
    EXPECT_EQ(stored_checkpoint(), sha);
    EXPECT_EQ(scalar("SELECT base_head || '/' || base_generation FROM team_run_control"), sha + "/1");
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'checkpoint_created'"),
              fmt::format(R"({{"wave":1,"sha":"{}","created":true,"dirtyPaths":1,"baseGeneration":1}})", sha));

    // A clean checkout records its HEAD without a commit and still advances.
    teams->with_run("run", [](team::RunRuntime& r) { r.coordinator.task_mut("B")->status = team::TaskStatus::Todo; });
    ASSERT_TRUE(admit_team_wave(app, "run", 1));
    EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), sha);
    // The generation counts admissions and not commits: the SHA is unchanged, yet it goes from 1
    // to 2.
    EXPECT_EQ(scalar("SELECT base_generation FROM team_run_control"), "2");
}

TEST_F(WaveAdmission, RefusalsLeaveTheCheckoutAlone) {
    struct Case {
        char const* what;
        // Called in the loop after live() has rebuilt the run, because the busy case needs w2's
        // agent to exist.
        std::function<void()> arrange;
        // Empty where the message holds SHAs known only while the case runs; the loop then builds
        // it from head and before.
        std::string error;
    } const cases[] = {
        {"a change of the waiting wave's own task", [&] { repo->write("src/early.c", "x\n"); },
         "Wave 2: found dirty paths outside completed earlier task scopes: src/early.c"},
        {"HEAD moved past the checkpoint",
         [&] {
             repo->write("other.txt", "x\n");
             // Committing leaves the tree clean, so the refusal comes from the moved HEAD and not
             // from a dirty path.
             repo->commit_all("moved");
         },
         ""},
        {"a busy member", [&] { agent_of("w2").idle = false; }, "Two still has an active turn"},
    };
    for (auto const& c : cases) {
        sql("DELETE FROM team_runs; DELETE FROM team_members;");
        // The reset drops the commit of the moved-HEAD case, and the clean below removes untracked
        // files such as src/early.c, which a reset leaves in place.
        repo->git({"reset", "-q", "--hard", head});
        repo->git({"clean", "-qfd"});
        live(checkpoint_config());
        c.arrange();
        // Taken after arrange(), so the moved-HEAD case is held to its own new commit and not to
        // the base.
        std::string const before = repo->git({"rev-parse", "HEAD"});
        auto admitted = admit_team_wave(app, "run", 1);
        ASSERT_FALSE(admitted) << c.what;
        std::string const expected =
            c.error.empty() ? fmt::format("Team checkpoint is stale: expected HEAD {}, found {}", head, before) : c.error;
        EXPECT_EQ(admitted.error(), expected) << c.what;
        EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), before) << c.what;
        // Counting rows above generation 0 accepts both a missing control row and one that has not
        // advanced.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_run_control WHERE base_generation > 0"), "0") << c.what;
    }
    // An unreadable configuration is the default one: no checkpoint to hold.
    sql("DELETE FROM team_runs; DELETE FROM team_members;");
    repo->git({"reset", "-q", "--hard", head});
    live("not json");
    auto unsafe = admit_team_wave(app, "run", 1);
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(), "Team run has no durable checkpoint SHA; wave admission is unsafe");
    // A wave with nothing left to hand out passes untouched.
    teams->with_run("run", [](team::RunRuntime& r) { r.coordinator.task_mut("B")->status = team::TaskStatus::Assigned; });
    EXPECT_TRUE(admit_team_wave(app, "run", 1));
}

TEST_F(WaveAdmission, AScansOnlyRunKeepsItsDirtyBaseOutOfTheWorkToCome) {
    live(fmt::format(R"({{"scansOnly":true,"checkpointSha":"{}"}})", head));
    repo->write("notes/user.txt", "uncommitted\n");
    agent_of("w1").idle = false;  // scans-only runs take no idle proof
    auto admitted = admit_team_wave(app, "run", 1);
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(scalar("SELECT base_dirty_paths_json FROM team_run_control"), R"(["notes/user.txt"])");
    EXPECT_EQ(scalar("SELECT payload_json FROM team_events WHERE kind = 'wave_scan_admitted'"),
              R"({"wave":1,"dirtyPaths":1,"baseGeneration":1})");

    teams->with_run("run", [](team::RunRuntime& r) { r.coordinator.task_mut("B")->status = team::TaskStatus::Todo; });
    repo->write("src/mine.c", "x\n");
    auto overlapping = admit_team_wave(app, "run", 1);
    ASSERT_FALSE(overlapping);
    EXPECT_EQ(overlapping.error(), "Wave 2 overlaps unexplained dirty paths: src/mine.c");
}

}  // namespace
}  // namespace ravel::team_effects::test
