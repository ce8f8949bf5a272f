// Review gates through the running application with the fake `claude` as
// the private reviewer: it reads the nonce from its one prompt and ends its
// turn with the verdict lines. Killed while a reviewer runs, the next start
// leaves no reviewer alive, fails the review once for its unattested usage,
// settles its marker and removes its snapshot; a checkout of the user's made
// at the snapshot's path since stays whole, and the review reserved.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "blackbox/fake_claude_project.h"
#include "core/app_info.h"
#include "orchestration/plan_fixture.h"
#include "storage/storage_test_support.h"
#include "support/v2_plan_compiler.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;
// Drives review gates end to end: a saved plan is started as a run, its build attempt is planted
// directly in the database, and the gate call then makes the application launch a scripted
// reviewer process. The fixture prepares two diverged branches and a writer worktree, and the
// tests judge the outcome from the reply, database rows, /proc, the snapshot directory and the
// log. Order matters: the scenario must be on disk before the application starts, and start_run
// must finish before the gate is called. The restart tests first run kill_while_the_reviewer_runs,
// then open a second harness on the same data directory so that startup recovery meets the
// interrupted review.
constexpr std::uint64_t kReviewTimeoutMs = 20'000;
constexpr char kRunId[] = "run-review";

// Reads the process state from /proc. The command name sits in parentheses and may itself hold
// spaces or a ')', so the search is for the last ')': in "42 (a) b) S 1" the state is the S two
// characters after it. A zombie (Z) counts as gone, since it has exited and only waits to be
// reaped; a missing stat file counts as gone too.
bool process_alive(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    auto const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct ReviewGateThroughTheApp : FakeClaudeProjectTest {
    std::string source, target;
    fs::path writer_dir;

    // Leaves writer and main each one commit past their common base, changing different files,
    // with source and target holding the two tips that gate_args later names.
    void SetUp() override {
        FakeClaudeProjectTest::SetUp();
        repo->git({"checkout", "-q", "-b", "writer"});
        repo->write("a.txt", "writer\n");
        source = repo->commit_all("writer");
        repo->git({"checkout", "-q", "main"});
        repo->write("b.txt", "main\n");
        target = repo->commit_all("main");
        writer_dir = dir / "wt";
        // This works only because main was checked out again above: git refuses to add a worktree
        // for a branch that is checked out elsewhere.
        repo->git({"worktree", "add", "-q", writer_dir.string(), "writer"});
        // Resolving symlinks needs an existing path, so this follows the worktree add.
        writer_dir = fs::canonical(writer_dir);
        fs::create_directories(dir / "tmp");
    }

    Harness::Options reviewer_options(std::vector<Json> const& scenario) {
        Harness::Options o = options();
        // The reviewer runs as a managed session, which passes the fake no
        // variables of its own: its scenario and records lie beside it.
        write_scenario(fake_claude_path().string() + ".scenario.jsonl", scenario);
        fs::create_directories(records());
        // Snapshots land under this directory, which is where snapshot_root looks for them.
        o.env["TMPDIR"] = (dir / "tmp").string();
        return o;
    }
    fs::path fake_claude_path() const { return dir / "home/.local/bin/claude"; }
    fs::path records() const { return fake_claude_path().string() + ".records"; }
    fs::path db_path() const { return dir / "data/ravelthorn.db"; }
    // Gives empty text while no log exists, so a test can poll it from the moment the application
    // starts.
    std::string log_text() const {
        fs::path const log = dir / "home/.local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log";
        return fs::exists(log) ? read_text(log) : std::string();
    }
    // Only the tmp part is canonicalized, as SetUp created it; the reviews directory below may not
    // exist yet.
    fs::path snapshot_root() const { return fs::canonical(dir / "tmp") / "ravelthorn-orchestration-reviews"; }
    // Text values come back in SQL quotes and numbers bare, hence comparisons with "'failed'" but
    // "0".
    std::string column(std::string const& sql) { return scalar(db_path(), sql); }

    /// Starts the run and plants the writer's finished attempt.
    void start_run(Harness& h) {
        // A failed assertion in here returns from this helper only, so callers must check
        // HasFatalFailure before going on.
        Json definition = plan_fixture_definition();
        // The review node gets the same timeout that gate_args sends with the call.
        for (Json& node : definition["nodes"])
            if (node["id"] == "review") node["timeoutMs"] = kReviewTimeoutMs;
        auto saved = h.call("orchestration_save_definition",
                            {{"input", {{"id", "def-release"}, {"name", "Release"}, {"plan", definition}}}});
        ASSERT_TRUE(saved.contains("ok")) << dump_json(saved);
        V2PlanBinding binding;
        binding.project_path = fs::canonical(repo->path()).string();
        Json plan = compile_v2_plan(definition, binding);
        auto started = h.call("orchestration_start_run",
                              {{"input",
                                {{"id", kRunId},
                                 {"requestHash", std::string(64, 'e')},
                                 {"definitionId", plan["definitionId"]},
                                 {"projectPath", binding.project_path},
                                 {"objective", binding.objective},
                                 {"plan", plan},
                                 {"policy", plan["policy"]},
                                 {"budget", plan["budget"]},
                                 {"baseSha", *binding.base_sha}}}});
        ASSERT_TRUE(started.contains("ok")) << dump_json(started);
        exec(db_path(), fmt::format("UPDATE orchestration_runs SET status = 'running', started_at = {} WHERE id = '{}'",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count(),
                                    kRunId));
        // The attempt is matched by node alone, which is enough while the database holds a single
        // run. It must be in place before the gate call, which names step build, attempt 1.
        exec(db_path(), fmt::format("UPDATE orchestration_step_attempts SET status = 'verifying', budget_admitted_at = 1, "
                                    "worktree_path = '{}', branch = 'writer' WHERE node_id = 'build'",
                                    writer_dir.string()));
    }

    /// A reviewer that hangs once prompted.
    std::vector<Json> const hanging = {Json{{"auto_control", "success"}},
                                       Json{{"expect", "user"}, {"timeout_ms", 20000}}, Json{{"hang", true}}};

    /// Runs the review gate with the hanging reviewer and kills the
    /// application once the reviewer has its prompt: the reviewer's pid and
    /// the review's session id.
    void kill_while_the_reviewer_runs(pid_t& reviewer, std::string& session_id) {
        {
            // The enclosing block destroys this harness before the function returns, so the caller
            // can start another on the same data.
            Harness h(reviewer_options(hanging));
            start_run(h);
            if (HasFatalFailure()) return;
            // Sent without waiting for a reply, because the reviewer hangs and a blocking call
            // would hold up the kill. The id 900 lets the assertion below find the reply if the
            // gate ended early.
            h.send_line(
                dump_json(Json{{"id", 900}, {"cmd", "orchestration_execute_review_gate"}, {"args", gate_args()}}));
            // The attestation marker in stdin tells the prompted reviewer from other runs of the
            // fake, and shows that the prompt has arrived.
            auto prompted = wait_for_fake_run(
                records(),
                [](FakeRun const& run) {
                    for (auto const& line : run.stdin_lines)
                        if (line.find("RAVELTHORN_REVIEW_ATTESTATION") != std::string::npos) return true;
                    return false;
                },
                std::chrono::seconds(30));
            ASSERT_TRUE(prompted) << dump_json(h.wait_for([](Json const& line) { return line.value("id", 0) == 900; },
                                                          std::chrono::seconds(1))
                                                   .value_or(Json()));
            reviewer = prompted->pid;
            // The pid and session id are taken before the kill, as they are what the caller later
            // checks the recovery against.
            session_id = column("SELECT session_id FROM orchestration_review_executions");
            EXPECT_NE(column("SELECT dispatched_at IS NOT NULL FROM orchestration_review_executions"), "0");
            // Without this, finding the reviewer gone after the restart would prove nothing.
            ASSERT_TRUE(process_alive(reviewer));
            // SIGKILL cannot be caught, so the application gets no chance to settle the session or
            // remove the snapshot itself.
            h.signal_and_wait(SIGKILL);
        }
        // On an empty string the substr below would throw, since its start lies past the end.
        ASSERT_FALSE(session_id.empty());
        session_id = session_id.substr(1, session_id.size() - 2);  // unquoted
        // The snapshot directory is named after the session id and outlives the kill.
        EXPECT_TRUE(fs::exists(snapshot_root() / session_id));
    }

    Json gate_args() const {
        return {{"input",
                 {{"runId", kRunId},
                  {"stepId", "build"},
                  {"attempt", 1},
                  {"gateId", "review"},
                  {"sourceSha", source},
                  {"targetSha", target},
                  {"targetBranch", "main"},
                  {"timeoutMs", kReviewTimeoutMs}}}};
    }
};

// A reviewer that ends its turn with the given text. The nonce is known only from the prompt, so
// it is captured there as 32 hex digits and put in wherever the text says ${nonce}.
std::vector<Json> answering(std::string const& text) {
    return {Json{{"auto_control", "success"}},
            Json{{"expect", "user"},
                 {"capture", {{"nonce", "RAVELTHORN_REVIEW_ATTESTATION ([0-9a-f]{32}): PASS"}}},
                 {"timeout_ms", 20000}},
            Json{{"emit_init", {{"permissionMode", "dontAsk"}}}},
            Json{{"emit_turn", {{"text", text}}}}};
}

TEST_F(ReviewGateThroughTheApp, TheFakeReviewersVerdictIsStoredAndItsProcessAndSnapshotAreGone) {
    struct Case {
        std::string name;
        std::string text;
        bool success;
        std::string error;
    };
    std::string const unmatched = "Review output did not contain one matching backend-attested terminal verdict";
    // The last three cases each break one condition: two verdict lines despite the right nonce, a
    // well-formed nonce that is not the prompt's, and a verdict line in the wrong case. All three
    // must give the same unmatched error, unlike a proper FAIL, which has its own.
    Case const cases[] = {
        {"pass", "Sound.\nORCHESTRATION_VERDICT: PASS\nRAVELTHORN_REVIEW_ATTESTATION ${nonce}: PASS", true, ""},
        {"fail", "Broken.\nORCHESTRATION_VERDICT: FAIL\nRAVELTHORN_REVIEW_ATTESTATION ${nonce}: FAIL", false,
         "The backend-attested reviewer rejected the frozen snapshot"},
        {"quoted earlier verdict",
         "ORCHESTRATION_VERDICT: PASS\nquoted\nORCHESTRATION_VERDICT: PASS\nRAVELTHORN_REVIEW_ATTESTATION ${nonce}: PASS",
         false, unmatched},
        {"other nonce", "ORCHESTRATION_VERDICT: PASS\nRAVELTHORN_REVIEW_ATTESTATION 0123456789abcdef0123456789abcdef: PASS",
         false, unmatched},
        {"lower case", "orchestration_verdict: pass\nRAVELTHORN_REVIEW_ATTESTATION ${nonce}: PASS", false, unmatched},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database per case lets the fixed run and definition ids be reused, and keeps the
        // unfiltered queries below down to one review.
        fs::remove_all(dir / "data");
        fs::remove_all(records());
        fs::create_directories(records());
        Harness h(reviewer_options(answering(c.text)));
        start_run(h);
        if (HasFatalFailure()) return;
        // The wait is longer than the gate's own 20 second timeout, so a slow reviewer shows up as
        // a gate result and not as a missing reply.
        Json const answer = h.call("orchestration_execute_review_gate", gate_args(), std::chrono::seconds(60));
        // A rejected or unmatched verdict is still an ok reply; the refusal is carried in its
        // success and error fields.
        ASSERT_TRUE(answer.contains("ok")) << dump_json(answer);
        Json const& result = answer["ok"];
        EXPECT_EQ(result["success"], c.success);
        if (c.success)
            EXPECT_TRUE(!result.contains("error") || result["error"].is_null()) << dump_json(result);
        else
            EXPECT_EQ(result.value("error", ""), c.error);
        // Completed here means that the reviewer ran to its end, whatever its verdict, so it holds
        // for the failing cases too.
        EXPECT_EQ(column("SELECT status FROM orchestration_review_executions"), "'completed'");
        EXPECT_EQ(column("SELECT count(*) FROM orchestration_managed_sessions WHERE settled_at IS NULL"), "0");
        auto runs = read_fake_runs(records());
        std::vector<FakeRun> sessions;
        // Version, help and auth runs of the fake are left out, as they are not review sessions.
        for (auto& run : runs)
            if (run.mode() != "version" && run.mode() != "help" && run.mode() != "auth") sessions.push_back(run);
        ASSERT_FALSE(sessions.empty());
        EXPECT_FALSE(process_alive(sessions.back().pid));
        // The root itself has to remain, because is_empty throws on a missing path.
        EXPECT_TRUE(fs::is_empty(snapshot_root()));
        h.close_and_wait();
    }
}

TEST_F(ReviewGateThroughTheApp, KilledWhileTheReviewerRunsTheNextStartFailsTheReviewOnceAndLeavesNoReviewer) {
    pid_t reviewer = 0;
    std::string session_id;
    kill_while_the_reviewer_runs(reviewer, session_id);
    if (HasFatalFailure()) return;

    Harness h(reviewer_options(hanging));
    // Recovery runs on its own after the start, so the row is polled for up to 30 seconds. The
    // loop also ends at the deadline, which is why the status is checked again after it.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (column("SELECT status FROM orchestration_review_executions") != "'failed'" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(column("SELECT status FROM orchestration_review_executions"), "'failed'");
    EXPECT_EQ(column("SELECT error_message FROM orchestration_review_executions"),
              "'Provider usage attestation unavailable after dispatch: private review was interrupted by an "
              "application restart after its exact provider process was proven absent; durable provider dispatch "
              "exists but complete terminal usage was never attested'");
    EXPECT_EQ(column(fmt::format("SELECT settled_at IS NOT NULL FROM orchestration_managed_sessions WHERE session_id = "
                                 "'{}'",
                                 session_id)),
              "1");
    // The failure reaches the whole run, not just the review.
    EXPECT_EQ(column(fmt::format("SELECT status FROM orchestration_runs WHERE id = '{}'", kRunId)), "'failed'");
    EXPECT_FALSE(process_alive(reviewer));
    EXPECT_FALSE(fs::exists(snapshot_root() / session_id));
    // Once: a second start finds nothing reserved and changes nothing.
    h.close_and_wait();
    std::string const failed_at = column("SELECT completed_at FROM orchestration_review_executions");
    Harness again(reviewer_options(hanging));
    // No change is expected, so there is nothing to poll for; the pause gives the second start
    // time to act before it is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    again.close_and_wait();
    // An equal completion time shows that the row was not failed a second time.
    EXPECT_EQ(column("SELECT completed_at FROM orchestration_review_executions"), failed_at);
}

// Killed while a reviewer runs, and the user then makes a checkout of their
// own at the review's snapshot path (a new branch from HEAD) with an edit and
// an untracked file: the next start leaves the checkout whole and
// registered, keeps the review reserved and says what stands there,
// counting nothing recovered.
TEST_F(ReviewGateThroughTheApp, KilledWhileTheReviewerRunsTheUsersCheckoutAtTheSnapshotPathIsLeftWhole) {
    pid_t reviewer = 0;
    std::string session_id;
    kill_while_the_reviewer_runs(reviewer, session_id);
    if (HasFatalFailure()) return;
    std::string const at = (snapshot_root() / session_id).string();
    // The review's own worktree has to go first, both from disk and from git's list, to free the
    // path for the user's checkout.
    repo->git({"worktree", "remove", "--force", at});
    // A new branch is needed because main is already checked out in the repository itself.
    repo->git({"worktree", "add", "-q", "-b", "mine", at, "HEAD"});
    write_text(fs::path(at) / "README.md", "mine\n");
    write_text(fs::path(at) / "work.txt", "work\n");

    std::string const execution = column("SELECT execution_id FROM orchestration_review_executions");
    // The full expected log line, with the execution id stripped of its SQL quotes and the path
    // and branch that recovery found.
    std::string const reason = fmt::format(
        "[startup] Orchestration recovery: private review {} retained because snapshot cleanup failed: Review snapshot "
        "{} is a checkout of branch mine; it is left as it stands",
        execution.substr(1, execution.size() - 2), at);
    Harness h(reviewer_options(hanging));
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The review stays reserved, so no database change marks the end of recovery; the log line is
    // the signal instead.
    while (log_text().find(reason) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.close_and_wait();
    // Read again after the close, so the check that no recovery was counted covers all that this
    // start logged.
    std::string const log = log_text();
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_EQ(log.find("private review(s) after exact PID absence proof"), std::string::npos) << log;
    EXPECT_EQ(column("SELECT status FROM orchestration_review_executions"), "'reserved'");
    EXPECT_EQ(read_text(fs::path(at) / "README.md"), "mine\n");
    EXPECT_EQ(read_text(fs::path(at) / "work.txt"), "work\n");
    // The "\nHEAD" after the path ties the match to the end of the line, so a longer path with the
    // same beginning would not pass.
    EXPECT_NE(repo->git({"worktree", "list", "--porcelain"}).find("worktree " + at + "\nHEAD"), std::string::npos);
    EXPECT_EQ(repo->git({"-C", at, "symbolic-ref", "HEAD"}), "refs/heads/mine");
}

}  // namespace
}  // namespace ravel::test
