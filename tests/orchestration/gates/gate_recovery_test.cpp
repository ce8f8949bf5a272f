#include "orchestration/gates/gate_recovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "orchestration/gates/gate_fixture.h"
#include "orchestration/store/command_executions.h"
#include "orchestration/store/review_executions.h"
#include "support/scoped_env.h"

namespace ravel::orchestration::test {
namespace {

class GateRecoveryTest : public GateFixture {
protected:
    // A reserved execution of a fresh grant, as a crash leaves it.
    void reserve(std::string const& execution_id) {
        auto input = approved("echo " + execution_id);
        CommandGateRequest const request{run.id,   "check",          1,         "check",          head,
                                         input.approval_id, worktree, input.command, input.timeout_ms, execution_id};
        auto reserved = authorize_orchestration_command_execution(*db, request);
        ASSERT_TRUE(reserved && reserved->reserved_request_hash);
    }
    std::string error_of(std::string const& execution_id) {
        return scalar(fmt::format("SELECT error_message FROM orchestration_command_executions WHERE execution_id = '{}'",
                                  execution_id));
    }
};

TEST_F(GateRecoveryTest, FailsOnlyTheCommandExecutionsWhoseProcessesAreProvenGone) {
    auto no_cleanup = [](ReviewSnapshotCleanup const&) -> std::expected<void, std::string> { return {}; };
    auto proof = [](std::string const& id) -> std::expected<void, std::string> {
        if (id == "alive") return std::unexpected(std::string("group 42 is alive"));
        if (id == "broken") throw std::runtime_error("proof crashed");
        return {};
    };
    auto nothing = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
        *state, proof, proof, no_cleanup);
    EXPECT_EQ(nothing.recovered_commands + nothing.retained_commands + nothing.messages.size(), 0u);

    for (std::string id : {"gone", "alive", "broken"}) reserve(id);
    auto report = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
        *state, proof, proof, no_cleanup);
    EXPECT_EQ(report.recovered_commands, 1u);
    EXPECT_EQ(report.retained_commands, 2u);
    std::vector<std::string> const want = {
        "command execution alive retained without mutation because group 42 is alive",
        "command execution broken retained because its PID proof task failed: proof crashed",
    };
    std::vector<std::string> got = report.messages;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(execution_status("gone"), "failed");
    EXPECT_EQ(error_of("gone"),
              "command execution was interrupted by an application restart after its exact process was proven absent");
    EXPECT_EQ(execution_status("alive"), "reserved");
    EXPECT_EQ(execution_status("broken"), "reserved");
}

// A private review a dead instance left reserved, with its snapshot made in
// the data folder's private stand-in for a temporary folder it judged open
// to others; this start judges TMPDIR private and looks there first.
class LeftReviewSnapshotTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        ravel::test::isolate_git_config();
        repo = std::make_unique<ravel::test::GitRepo>(dir_ / "project");
        repo->write("a.txt", "one\n");
        head = repo->commit_all("one");
        run = start(start_input()).run;
        ASSERT_TRUE(transition_orchestration_run(*db, {run.id, OrchestrationRunStatus::Running, std::nullopt}, clock));
        exec("UPDATE orchestration_step_attempts SET status = 'verifying', budget_admitted_at = 1 WHERE node_id = "
             "'build'");
        for (auto const& folder : {dir_ / "data", stand_in, tmp}) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 0700);
        }
        env.set("TMPDIR", tmp.string()).set("RAVELTHORN_APP_DATA_DIR", (dir_ / "data").string());
        state = std::make_shared<AppState>(db);
    }

    // Reserves the review of head by session (target distinguishes the
    // rows), with its snapshot made in the stand-in and its path recorded or
    // not.
    std::string reserve(std::string const& session, std::string const& target, std::string const& snapshot,
                        bool recorded) {
        exec(fmt::format("INSERT INTO orchestration_managed_sessions (session_id, run_id, step_id, attempt, purpose, "
                         "created_at) VALUES ('{}', '{}', 'build', 1, 'private_review', 1)",
                         session, run.id));
        auto reserved = authorize_orchestration_review_execution(
            *db, {run.id, "build", 1, "review", head, target, "main"}, session, clock,
            recorded ? std::optional<std::string_view>(snapshot) : std::nullopt);
        EXPECT_TRUE(reserved && reserved->reserved_execution_id) << (reserved ? "" : reserved.error().message());
        return reserved && reserved->reserved_execution_id ? *reserved->reserved_execution_id : "";
    }
    bool registered(std::string const& snapshot) {
        return repo->git({"worktree", "list", "--porcelain"}).find(snapshot) != std::string::npos;
    }
    std::string review_status(std::string const& execution_id) {
        return scalar(fmt::format("SELECT status FROM orchestration_review_executions WHERE execution_id = '{}'",
                                  execution_id));
    }

    std::filesystem::path const stand_in = dir_ / "data" / "temporary";
    std::filesystem::path const tmp = dir_ / "tmp";
    ravel::test::ScopedEnv env;
    std::unique_ptr<ravel::test::GitRepo> repo;
    std::string head;
    OrchestrationRun run;
    std::shared_ptr<AppState> state;
};

// The snapshot is removed where it was made and its registration dropped,
// whatever this start judges of TMPDIR: by the path its review recorded, or,
// for a review reserved before paths were recorded, where git has it
// registered. Where it stands in a folder others may now write, nothing is
// counted as cleaned: the review stays reserved and the report says why.
TEST_F(LeftReviewSnapshotTest, IsRemovedWhereItWasMadeOrTheReviewStaysReservedWithTheReason) {
    struct Row {
        char const* name;
        char const* session;
        bool recorded;
        bool opened_since;  // the stand-in made open to others' writes after the snapshot was made
    };
    Row const rows[] = {
        {"its path recorded with the review", "0f8fad5b-d9cb-469f-a165-70867728950e", true, false},
        {"a review reserved before paths were recorded", "1f8fad5b-d9cb-469f-a165-70867728950e", false, false},
        {"made where others may now write", "2f8fad5b-d9cb-469f-a165-70867728950e", true, true},
    };
    auto const gone = [](std::string const&) -> std::expected<void, std::string> { return {}; };
    int target = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::string const project = std::filesystem::canonical(repo->path()).string();
        ReviewSnapshotCleanup const made{project, review_snapshot_path_in(row.session, stand_in).value(), head};
        ASSERT_TRUE(create_review_snapshot_in(made, head, stand_in));
        std::string const execution = reserve(row.session, "tgt" + std::to_string(++target), made.snapshot_path,
                                              row.recorded);
        if (row.opened_since) ::chmod(stand_in.c_str(), 0777);

        auto report = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
            *state, gone, gone, cleanup_review_snapshot);
        if (row.opened_since) {
            ::chmod(stand_in.c_str(), 0700);
            EXPECT_EQ(report.recovered_reviews, 0u);
            EXPECT_EQ(report.retained_reviews, 1u);
            EXPECT_EQ(report.messages,
                      std::vector<std::string>{fmt::format(
                          "private review {} retained because snapshot cleanup failed: Cannot prepare review snapshot "
                          "root: {} is open to other users' writes without the sticky bit",
                          execution, stand_in.string())});
            EXPECT_EQ(review_status(execution), "reserved");
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(made.snapshot_path) / "a.txt"));
            EXPECT_TRUE(registered(made.snapshot_path));
            ASSERT_TRUE(cleanup_review_snapshot(made));  // the next start, with the folder private again
        } else {
            EXPECT_EQ(report.recovered_reviews, 1u);
            EXPECT_EQ(report.retained_reviews, 0u);
            EXPECT_TRUE(report.messages.empty()) << report.messages.front();
            EXPECT_EQ(review_status(execution), "failed");
        }
        EXPECT_FALSE(std::filesystem::exists(made.snapshot_path));
        EXPECT_FALSE(registered(made.snapshot_path));
    }
}

// The user's own checkout made at a left review's snapshot path since its
// instance died (on a new branch, or detached at the very commit of the
// snapshot), with an edit and an untracked file: the start leaves it whole
// and registered, keeps the review reserved with what stands there and
// counts nothing recovered. Once the user has removed it, a later start
// recovers the review.
TEST_F(LeftReviewSnapshotTest, AUsersCheckoutAtItsPathIsLeftWholeAndTheReviewStaysReserved) {
    repo->write("README.md", "hello\n");
    head = repo->commit_all("readme");
    struct Row {
        char const* name;
        char const* session;
        std::vector<std::string> add;  // how the user makes the checkout again
        std::string what;
    };
    Row const rows[] = {
        {"a new branch", "3f8fad5b-d9cb-469f-a165-70867728950e", {"-b", "mine"}, "a checkout of branch mine"},
        {"detached at HEAD", "4f8fad5b-d9cb-469f-a165-70867728950e", {"--detach"},
         fmt::format("a detached checkout at {} that carries no mark of the snapshot the review made", head)},
    };
    std::string const project = std::filesystem::canonical(repo->path()).string();
    auto const gone = [](std::string const&) -> std::expected<void, std::string> { return {}; };
    int target = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ReviewSnapshotCleanup const made{project, review_snapshot_path_in(row.session, stand_in).value(), head};
        std::filesystem::path const at(made.snapshot_path);
        ASSERT_TRUE(create_review_snapshot_in(made, head, stand_in));
        std::string const execution = reserve(row.session, "tgt" + std::to_string(++target), made.snapshot_path, true);
        repo->git({"worktree", "remove", "--force", made.snapshot_path});
        std::vector<std::string> args{"worktree", "add", "-q"};
        args.insert(args.end(), row.add.begin(), row.add.end());
        args.insert(args.end(), {made.snapshot_path, "HEAD"});
        repo->git(args);
        ravel::test::write_text(at / "README.md", "mine\n");
        ravel::test::write_text(at / "work.txt", "work\n");

        auto report = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
            *state, gone, gone, cleanup_review_snapshot);
        EXPECT_EQ(report.recovered_reviews, 0u);
        EXPECT_EQ(report.retained_reviews, 1u);
        EXPECT_EQ(report.messages,
                  std::vector<std::string>{fmt::format(
                      "private review {} retained because snapshot cleanup failed: Review snapshot {} is {}; it is "
                      "left as it stands",
                      execution, made.snapshot_path, row.what)});
        EXPECT_EQ(review_status(execution), "reserved");
        EXPECT_EQ(ravel::test::read_text(at / "README.md"), "mine\n");
        EXPECT_EQ(ravel::test::read_text(at / "work.txt"), "work\n");
        EXPECT_TRUE(registered(made.snapshot_path));

        repo->git({"worktree", "remove", "--force", made.snapshot_path});
        auto later = recover_interrupted_orchestration_effects_at_startup_with_process_absence_proofs(
            *state, gone, gone, cleanup_review_snapshot);
        EXPECT_EQ(later.recovered_reviews, 1u);
        EXPECT_TRUE(later.messages.empty()) << later.messages.front();
        EXPECT_EQ(review_status(execution), "failed");
    }
}

}  // namespace
}  // namespace ravel::orchestration::test
