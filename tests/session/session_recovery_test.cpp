// Diagnostics and repairs of a stuck session over a real database, git
// repository and linked worktree, with a scripted agent.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "git/repository_locks.h"
#include "json/json.h"
#include "process/absence_proofs.h"
#include "process/ownership_ledger.h"
#include "process/process_probe.h"
#include "process/subprocess.h"
#include "session/session_diagnostics.h"
#include "session/session_repairs.h"
#include "start_fixture.h"
#include "storage/handover_store.h"
#include "support/failing_git.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Starts sessions through the inherited start path and then damages one part at a time: the
// handle, the lock file or a database row. The helpers keep the session's record in place, because
// diagnostics and repairs look the session up there first.
struct SessionRecoveryTest : SessionStartFixture {
    // A failed start is reported but does not stop the test; the caller then goes on with an empty
    // id.
    std::string started(std::string isolation = "worktree") {
        auto info = start(request(std::move(isolation)));
        EXPECT_TRUE(info) << info.error();
        return info ? info->id : std::string();
    }
    // Gives a copy taken under the lock. An id that is not held throws from at().
    SessionInfo info(std::string const& id) { return state->sessions.lock()->at(id); }
    // Removes only the handle. The session stays registered, which is the state of a session that
    // has lost its CLI process.
    void drop_handle(std::string const& id) { state->process_handles.lock()->erase(id); }
    // An error result fails the test, but a repair that declines is not an error: it comes back
    // with applied false and the reason in detail.
    session::RepairOutcome repair(std::string const& id, session::RepairKind kind) {
        auto r = session::apply_session_repair(*state, id, kind);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : session::RepairOutcome{};
    }
    /// Dates a file back far enough that no git command can still hold it.
    static void age(fs::path const& file) {
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(30));
    }
    // The guard is held until the function returns, so the statement is finished and the database
    // free before the next call. A failed ASSERT leaves this helper only, not the test that called
    // it.
    void sql(std::string const& text) {
        auto guard = state->db->lock();
        ASSERT_TRUE(guard);
        auto r = guard->conn().execute_batch(text);
        ASSERT_TRUE(r) << r.error().message;
    }
    // The status column is fixed to 'active' while own_status goes into the payload, so a test can
    // tell which of the two is used. The project path is '/elsewhere', which leaves the worktree
    // path and the session id to tie the row to a session. The key ends in the run id, so two runs
    // on one checkout get different keys.
    void add_merge_run(std::string const& run_id, std::string const& session, std::string const& worktree,
                       std::string const& own_status) {
        sql("INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES ('" +
            run_id + "', 1, 3, '" + session + "', '" + session + "', '/elsewhere', '/elsewhere', '" + worktree +
            "', '" + worktree + "-" + run_id + "', 'zq/" + run_id + "', 'main', 'finish_branch', 'active', '{\"status\":\"" +
            own_status + "\",\"phase\":\"merge\"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    }
};

TEST(SessionRecoveryPaths, EquivalenceIgnoresCaseSeparatorsAndTrailingSlashes) {
    struct Case {
        char const* a;
        char const* b;
        bool same;
    };
    Case const cases[] = {
        {"/Work/Repo", "/work/repo", true},   {"C:\\Work\\Repo\\", "c:/work/repo", true},
        {"/work/repo///", "/work/repo", true}, {"/work/repo", "/work/repo2", false},
        {"/work/./repo", "/work/repo", false},
    };
    for (auto const& c : cases) EXPECT_EQ(session::paths_equivalent(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(SessionRecoveryRedaction, LogLinesAreMaskedAndBlankLinesDropped) {
    auto lines = session::redact_tail("first  line\r\n\n   \ntoken=abcdef123456 done\nAuthorization: Bearer "
                                      "sk-live-0123456789abcdefghij\nhttps://h/x?password=hunter2\n"
                                      "fetch https://bob:pw123456@h/r.git?key=k999&ref=main\n");
    // Seven lines go in, and the empty one and the one of spaces are dropped.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].find("first"), 0u);
    // Every secret is looked for in each line after the first, so one that ended up in the wrong
    // line is found too.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("abcdef123456"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("0123456789abcdefghij"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("hunter2"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("pw123456"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find("k999"), std::string::npos) << lines[i];
    }
    // Masking the key parameter must stop at the "&", or the harmless rest of the address would be
    // lost with it.
    EXPECT_NE(lines[4].find("ref=main"), std::string::npos) << lines[4];
}

TEST_F(SessionRecoveryTest, DiagnosticsOfAWorktreeSession) {
    auto id = started();
    auto const checkout = *info(id).workspace_path;
    auto const git_dir = session::git_dir_for(checkout);
    ASSERT_TRUE(git_dir);
    EXPECT_NE(git_dir->string().find("worktrees"), std::string::npos) << "the linked worktree's own git directory";
    // The lock lies in the git directory and not in the checkout, so it sets has_index_lock
    // without counting as a change. The untracked new.txt is the one dirty file expected below.
    std::ofstream(*git_dir / "index.lock") << "";
    std::ofstream(fs::path(checkout) / "new.txt") << "x";

    // A handover run on the checkout written differently, and one elsewhere.
    auto upper = checkout + "/";
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    sql("INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, "
        "target_provider, phase, status) VALUES ('h1', '" + id + "', '" + upper + "', 'k1', 'codex', 'pre_ack', "
        "'active'), ('h2', 'gone', '/other', 'k2', 'codex', 'pre_ack', 'active')");
    add_merge_run("m1", "closed-session", checkout, "attention");

    auto log_dir = dir / "logs";
    fs::create_directories(log_dir);
    std::ofstream(log_dir / "ravelthorn.log") << "started\npassword=hunter2\n";

    auto d = session::collect_session_diagnostics(*state, id, log_dir);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->session.agent_id, "ClaudeCode");
    EXPECT_EQ(d->session.status, "Connected");
    EXPECT_TRUE(d->session.created_at.ends_with("+00:00"));
    EXPECT_TRUE(d->process.registered);
    EXPECT_TRUE(d->process.running);
    EXPECT_EQ(d->git.inspected_path, checkout);
    EXPECT_EQ(d->git.branch, info(id).branch);
    EXPECT_EQ(d->git.dirty_files, 1u);
    EXPECT_FALSE(d->git.ahead) << "no upstream";
    EXPECT_FALSE(d->git.behind);
    EXPECT_TRUE(d->git.has_index_lock);
    EXPECT_FALSE(d->git.has_merge_head);
    // h1 and m1 name this checkout; h2 names /other and is left out. h1 belongs to the running
    // session, while m1's session is not held, hence the two different owner_session_live values.
    ASSERT_EQ(d->ownership.size(), 2u);
    EXPECT_EQ(d->ownership[0].run_id, "h1");
    EXPECT_TRUE(d->ownership[0].owner_session_live);
    EXPECT_EQ(d->ownership[1].kind, "merge_integration");
    // The row's status column says 'active', so this value comes from the payload. The payload has
    // no update time, and the field stays empty although the column has one.
    EXPECT_EQ(d->ownership[1].status, "attention");
    EXPECT_EQ(d->ownership[1].updated_at, "");
    EXPECT_FALSE(d->ownership[1].owner_session_live);
    ASSERT_EQ(d->log_tail.size(), 2u);
    EXPECT_EQ(d->log_tail[1].find("hunter2"), std::string::npos);
    EXPECT_TRUE(d->collection_warnings.empty()) << d->collection_warnings.front();

    // A fact git gave no answer for stays unknown; a warning names the run.
    {
        // Only the status command is made to fail. The branch must still be read, so one failed
        // command does not blank the other git facts.
        FailingGit failing(dir / "failing");
        failing.fail("status --porcelain", GitFailure::Killed);
        auto unread = session::collect_session_diagnostics(*state, id, log_dir);
        ASSERT_TRUE(unread) << unread.error();
        EXPECT_FALSE(unread->git.dirty_files);
        EXPECT_EQ(unread->git.branch, info(id).branch);
        EXPECT_EQ(unread->collection_warnings,
                  std::vector<std::string>{"git status --porcelain gave no answer: git was ended by SIGKILL"});
    }

    auto written = json::write(*d);
    EXPECT_TRUE(written["stderrTail"].is_null());
    EXPECT_EQ(written["app"]["version"], "1.35.0");

    // The checkout gone, no log directory: warnings, the rest still filled.
    fs::remove_all(checkout);
    // A missing checkout is a warning and not an error. The index.lock planted earlier lies in the
    // worktree's git directory, not in the removed folder, yet it is no longer reported once the
    // checkout is gone.
    auto gone = session::collect_session_diagnostics(*state, id, std::nullopt);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->git.branch);
    EXPECT_FALSE(gone->git.has_index_lock);
    EXPECT_EQ(gone->collection_warnings,
              (std::vector<std::string>{"The session's checkout directory no longer exists on disk.",
                                        "The app log directory could not be resolved."}));

    auto missing = session::collect_session_diagnostics(*state, "nope", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No session is registered with id nope");
}

// The log's tail is read only from the application's own log: whatever else
// stands at its name while the application runs (a pipe no one writes to, a
// link to a file outside, a folder, another user's file) gives the warning
// at once with no lines, and nothing it names is read. A log with another
// name too (a hard-link copy of the folder) is read as it is.
TEST_F(SessionRecoveryTest, DiagnosticsReadNoLogThatIsNotTheApplicationsOwn) {
    auto id = started("shared");
    auto const log_dir = dir / "logs";
    auto const log = log_dir / "ravelthorn.log";
    auto const outside = dir / "outside.log";
    // Both lines are text that must never turn up in log_tail when the log's name leads to this
    // file.
    write_text(outside, "password=hunter2\nthe user's own line\n");
    for (auto const& c : kFileStrangers) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty folder, so the entry planted before cannot stand in the
        // way of the next.
        fs::remove_all(log_dir);
        fs::create_directories(log_dir);
        // A kind of file that could not be planted is skipped and not counted as a failure.
        if (!c.plant(log, outside)) continue;
        // Opening a pipe to read waits until someone opens it to write, so a careless read would
        // hang here. That is why the call runs inside within_pipe_deadline.
        auto d = within_pipe_deadline(log, [&] { return session::collect_session_diagnostics(*state, id, log_dir); });
        ASSERT_TRUE(d) << d.error();
        if (is_second_name(c)) {
            EXPECT_TRUE(d->collection_warnings.empty()) << d->collection_warnings.front();
            continue;
        }
        EXPECT_TRUE(d->log_tail.empty()) << d->log_tail.front();
        EXPECT_EQ(d->collection_warnings, std::vector<std::string>{fmt::format(
                                              "The app log could not be read (IO error: {} {}).", log.string(), c.why)});
    }
}

TEST_F(SessionRecoveryTest, RepairsOfTheAgentProcess) {
    using session::RepairKind;
    auto id = started("shared");
    // After this restart the session still has a healthy process attached, which is why the orphan
    // repair below declines.
    EXPECT_TRUE(repair(id, RepairKind::RestartSessionProcess).applied);
    auto reset = repair(id, RepairKind::ResetCodexThread);
    EXPECT_FALSE(reset.applied);
    EXPECT_EQ(reset.detail, "Only Codex sessions have a resettable thread. This session runs a different agent.");
    auto orphans = repair(id, RepairKind::KillOrphanCliProcesses);
    EXPECT_FALSE(orphans.applied);
    EXPECT_TRUE(orphans.detail.starts_with("This session's CLI process is still attached and healthy"));

    // The handle stays registered but its process now counts as ended. That is a different state
    // from having no handle, and the answers differ accordingly.
    agent->exits_at_once = true;
    EXPECT_EQ(repair(id, RepairKind::RestartSessionProcess).detail,
              "This session's CLI process has already exited. Reopening the session will start a fresh one.");
    // The state of the process is checked before the kind of agent: this session is no Codex
    // session, yet it now gets the text about the exited process and not the one above.
    EXPECT_EQ(repair(id, RepairKind::ResetCodexThread).detail, "This session's CLI process has already exited.");
    EXPECT_EQ(repair(id, RepairKind::KillOrphanCliProcesses).detail,
              "No leftover CLI process is registered for this session.");
    drop_handle(id);
    EXPECT_EQ(repair(id, RepairKind::ResetCodexThread).detail, "This session has no live CLI process.");

    // Called directly because repair() would turn the expected error into a test failure.
    auto missing = session::apply_session_repair(*state, "nope", RepairKind::ClearGitIndexLock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No session is registered with id nope");
}

TEST_F(SessionRecoveryTest, RepairsOfTheCheckout) {
    using session::RepairKind;
    auto id = started();
    auto const checkout = *info(id).workspace_path;
    auto const lock_file = *session::git_dir_for(checkout) / "index.lock";

    EXPECT_EQ(repair(id, RepairKind::ClearGitIndexLock).detail, "There is no index.lock in this checkout.");
    std::ofstream(lock_file) << "";
    // The CLI still runs and the lock is new, so the repair must leave the file alone. The next
    // test takes these reasons one by one.
    auto busy = repair(id, RepairKind::ClearGitIndexLock);
    EXPECT_FALSE(busy.applied);
    EXPECT_TRUE(fs::exists(lock_file));

    EXPECT_EQ(repair(id, RepairKind::ReleaseHandoverOwnership).detail,
              "No handover run currently owns this workspace — nothing to release.");
    // The stored path has an extra slash at its end, so the run is found only by the loose path
    // comparison. Its target session does not exist here, which leaves the running source as the
    // reason to decline.
    sql("INSERT INTO handover_runs (run_id, source_session_id, target_session_id, source_workspace_path, "
        "source_workspace_key, target_provider, phase, status) VALUES ('h1', '" + id + "', 'target', '" + checkout +
        "/', 'k1', 'codex', 'target_owned', 'active')");
    EXPECT_FALSE(repair(id, RepairKind::ReleaseHandoverOwnership).applied) << "its source still runs";

    // This run belongs to the session that is still open, so it does not count as stranded. The
    // second run is added only after that answer has been checked.
    add_merge_run("m1", id, checkout, "attention");
    EXPECT_EQ(repair(id, RepairKind::ClearRepositoryAttention).detail,
              "No stranded merge-integration row is holding this workspace. (A row whose session is still open is "
              "left alone — close that session first.)");
    add_merge_run("m2", "closed-session", checkout, "attention");

    // Ends the process but keeps the session registered. That is enough for the lock and the
    // handover, while m1 stays held because its session is still open.
    agent->exits_at_once = true;
    // The file was written moments ago, and a recent lock is refused even when no CLI runs.
    age(lock_file);
    auto cleared = repair(id, RepairKind::ClearGitIndexLock);
    EXPECT_TRUE(cleared.applied) << cleared.detail;
    EXPECT_FALSE(fs::exists(lock_file));

    auto released = repair(id, RepairKind::ReleaseHandoverOwnership);
    EXPECT_TRUE(released.applied) << released.detail;
    EXPECT_EQ(released.detail,
              "Released handover ownership of this workspace (h1). Git operations should work again.");
    // Releasing marks the run as completed and keeps its row.
    EXPECT_EQ(rows("SELECT status FROM handover_runs WHERE run_id = 'h1'"), (std::vector<std::string>{"completed"}));

    auto attention = repair(id, RepairKind::ClearRepositoryAttention);
    EXPECT_TRUE(attention.applied) << attention.detail;
    EXPECT_EQ(attention.detail, "Cleared 1 stranded merge-integration row(s) (m2). The workspace is no longer held "
                                "by a run that finished.");
    // Only m2 was cleared. m1 stays active although its session's process has ended, so an open
    // session protects its run even without a running CLI.
    EXPECT_EQ(rows("SELECT run_id FROM merge_integration_runs WHERE status = 'active'"),
              (std::vector<std::string>{"m1"}));
}

TEST_F(SessionRecoveryTest, IndexLockIsClearedOnlyWhenNoGitWriterCanHoldIt) {
    using session::RepairKind;
    auto id = started("shared");
    // Two shared sessions work in the same checkout, so the neighbour's CLI can hold the lock that
    // this session is asked to clear.
    auto neighbour = started("shared");
    auto const checkout = session::inspected_checkout(info(id));
    ASSERT_EQ(session::inspected_checkout(info(neighbour)), checkout);
    auto const lock_file = *session::git_dir_for(checkout) / "index.lock";
    std::ofstream(lock_file) << "";

    struct Case {
        char const* name;
        std::function<void()> arrange;
        bool stale;
        std::string detail;
    };
    // The cases build on each other and must keep their order: first both handles exist, then this
    // session's is dropped, then the neighbour's. Each step removes the reason that the case
    // before was refused for.
    Case const cases[] = {
        {"own CLI running", [] {}, true,
         "This session still has a live CLI process that may be mid-write. Stop the session first, then clear the "
         "lock."},
        {"another session's CLI runs in the same checkout", [&] { drop_handle(id); }, true,
         "Another session with a live CLI process works in this checkout and may be mid-write. Stop that session "
         "first, then clear the lock."},
        {"lock written moments ago", [&] { drop_handle(neighbour); }, false,
         "The index.lock was written moments ago, so a Git command may still be using it. Try again in a few "
         "seconds."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The first two cases use an old lock, so its age cannot be the reason for the refusal.
        // The third has no CLI left and a new lock, so its age is the only reason.
        if (c.stale) age(lock_file);
        else fs::last_write_time(lock_file, fs::file_time_type::clock::now());
        auto outcome = repair(id, RepairKind::ClearGitIndexLock);
        EXPECT_FALSE(outcome.applied);
        EXPECT_EQ(outcome.detail, c.detail);
        EXPECT_TRUE(fs::exists(lock_file));
    }

    // A stale lock goes, but only once no git write of this application runs.
    age(lock_file);
    // Declared outside the block on purpose. A future from std::async waits for its task when it
    // is destroyed; inside the block that would happen while the write lock is still held, and the
    // task is waiting for that very lock.
    std::future<session::RepairOutcome> cleared;
    {
        auto writing = git::lock_repo_write(checkout);
        cleared = std::async(std::launch::async, [&] { return repair(id, RepairKind::ClearGitIndexLock); });
        // Still unfinished after 300 ms means that the repair is waiting for the write lock, and
        // the file must not have been touched meanwhile.
        EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_TRUE(fs::exists(lock_file));
    }
    // The block above has released the write lock, so the repair can now go on and finish.
    auto outcome = cleared.get();
    EXPECT_TRUE(outcome.applied) << outcome.detail;
    EXPECT_FALSE(fs::exists(lock_file));
}

TEST_F(SessionRecoveryTest, OrphanCliIsEndedWithItsWholeProcessGroup) {
    using namespace std::chrono_literals;
    using session::RepairKind;
    auto id = started("shared");
    drop_handle(id);  // the session lost its handle while its CLI lived on

    // The orphan ignores TERM and has a child of its own in its group.
    auto const scenario = dir / "orphan.jsonl";
    // The steps run in order, so by the time the line with the child's process id is written, TERM
    // is already ignored and the child exists.
    write_scenario(scenario, {Json{{"ignore_term", true}}, Json{{"spawn", "sleep 30"}},
                              Json{{"emit", {{"in_group", "${spawned_pid}"}}}}, Json{{"hang", true}}});
    env.set("FAKE_CLAUDE_SCENARIO", scenario.string()).set("FAKE_CLAUDE_RECORD", (dir / "records").string());
    SpawnOptions options;
    options.argv = {install_fake_claude(dir / "bin").string()};
    options.in = Stdio::Pipe;
    auto cli = spawn(options);
    ASSERT_TRUE(cli) << cli.error().message();
    pid_t const leader = cli->pid();
    // Waiting for this line keeps the repair from running before the orphan is fully set up.
    auto line = LineReader(cli->stdout_pipe().get()).next(10s);
    ASSERT_TRUE(line);
    auto emitted = parse_json(*line);
    ASSERT_TRUE(emitted);
    pid_t const grandchild = std::stoi(emitted->at("in_group").get<std::string>());
    // Ending the group reaches the child only if it shares the CLI's group, whose id is the CLI's
    // own process id. Without this check the test could fail for a reason that has nothing to do
    // with the repair.
    ASSERT_EQ(::getpgid(grandchild), leader);
    // The ledger entry ties the process to the session. With the handle gone, the repair would
    // otherwise answer that no leftover process is registered.
    ASSERT_TRUE(pid_tracker::register_session_workspace(static_cast<std::uint32_t>(leader),
                                                        pid_tracker::OwnedProcessKind::ClaudeSession, id,
                                                        info(id).project_path));
    // The application reaps its own children as they end.
    std::thread reaper([&] { (void)cli->wait(); });

    auto killed = repair(id, RepairKind::KillOrphanCliProcesses);
    // Joined before any check, because a std::thread destroyed while still joinable ends the whole
    // test program.
    reaper.join();
    EXPECT_TRUE(killed.applied);
    EXPECT_EQ(killed.detail, fmt::format("Killed 1 leftover CLI process(es) ({}) that outlived this session.", leader));
    // A zombie has ended and only waits to be reaped, so it does not count as running.
    auto running = [](pid_t pid) {
        auto stat = proc::read_stat(pid);
        return stat && !stat->zombie();
    };
    EXPECT_FALSE(running(leader));
    // The grandchild is not a child of this program and cannot be waited for, so its end is polled
    // for up to five seconds.
    EXPECT_TRUE(eventually([&] { return !running(grandchild); }, 5s)) << "the CLI's own child outlived it";
    // Cleans up after a failed check, so that the sleep does not outlive the test.
    if (running(grandchild)) ::kill(grandchild, SIGKILL);
    auto records = pid_tracker::session_process_records(id);
    ASSERT_TRUE(records) << records.error().message();
    EXPECT_TRUE(records->empty());
    // Counts only .json files, so anything else kept in the ledger's folder does not disturb the
    // result.
    std::size_t files = 0;
    for (auto const& e : fs::directory_iterator(dir / "data" / "process-ownership" / "v1"))
        files += e.path().extension() == ".json";
    EXPECT_EQ(files, 0u) << "the settled record is removed from the ledger";
    EXPECT_EQ(repair(id, RepairKind::KillOrphanCliProcesses).detail,
              "No leftover CLI process is registered for this session.");
}

}  // namespace
}  // namespace ravel::test
