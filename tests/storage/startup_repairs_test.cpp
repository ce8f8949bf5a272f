// The start-up repairs: canonical workspace keys, handover key
// normalisation, the ownership heal, the board retirement and the
// orchestration project-key convergence.
#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"
#include "storage/database.h"
#include "storage/monitor_housekeeping.h"
#include "storage/ownership_heal.h"
#include "storage/startup_repairs.h"
#include "storage/task_sync_retirement.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

using test::rows;
using test::scalar;

// Most tests follow one pattern on a database file in the fixture's own directory: open it once so
// the schema exists, seed rows with plain SQL, then run a repair and read the tables back. The
// repair is triggered either by opening the file again, which runs the start-up repairs, or by
// calling one storage function on a raw connection to test it alone.
struct StartupRepairs : ::testing::Test {
    test::TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    std::filesystem::path path = dir / "ravelthorn.db";

    // A file opened once, then given rows that the triggers and unique
    // indexes would refuse (they come back at the next opening).
    void prepare(std::string const& sql) {
        // This first opening creates the schema objects dropped below; the drops have no IF EXISTS
        // and would fail on an empty file. The returned handle is a temporary, so nothing here
        // holds the database when the SQL runs.
        ASSERT_TRUE(test::open_database(path));
        // The caller's SQL is appended after the drops in one string, because its rows can only go
        // in once the triggers and indexes are gone.
        test::exec(path,
                   "DROP TRIGGER trg_orchestration_runs_active_project_key_insert;"
                   "DROP TRIGGER trg_orchestration_runs_active_project_key_update;"
                   "DROP INDEX idx_orchestration_runs_one_active_project;"
                   "DROP INDEX idx_handover_runs_active_source;"
                   "DROP INDEX idx_handover_runs_active_workspace;" +
                       sql);
    }
};

// Expected values are built from dir without resolving it, so the comparisons hold only while the
// temporary directory's own path contains no symlink.
TEST_F(StartupRepairs, CanonicalWorkspaceKeys) {
    std::filesystem::create_directories(dir / "real" / "sub");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    std::string const real = (dir / "real").string();

    // Two spellings of one directory must give the same key, otherwise two runs in the same place
    // would look like runs in different workspaces.
    EXPECT_EQ(storage::canonical_workspace_key((dir / "link").string()), real);
    // The path steps into sub and back out, so the key is that of real itself.
    EXPECT_EQ(storage::canonical_workspace_key((dir / "real" / "sub" / "..").string()), real);
    // Symlink and dot segments are resolved together: link becomes real, the "." disappears and
    // sub stays.
    EXPECT_EQ(storage::canonical_workspace_key((dir / "link" / "." / "sub").string()), real + "/sub");
    auto missing = storage::canonical_workspace_key((dir / "missing").string());
    // A path that does not exist gives an error instead of a tidied-up string. The handover repair
    // depends on this to tell a workspace it cannot resolve from one whose key has changed.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(storage::canonical_workspace_key(""));
    // A name that is not UTF-8 becomes text with a replacement character.
    std::filesystem::create_directories(dir / "bad\xff");
    // The byte 0xFF cannot occur in UTF-8; the three expected bytes encode U+FFFD. The key is
    // therefore valid text but no longer names the directory on disk.
    EXPECT_EQ(storage::canonical_workspace_key((dir / "bad\xff").string()), (dir / "bad\xEF\xBF\xBD").string());
}

// Three runs cover the outcomes of key normalisation: an active run whose path resolves gets the
// canonical key, an active run whose path does not resolve keeps its key and stays active, and a
// completed run is not touched.
TEST_F(StartupRepairs, HandoverKeysBecomeCanonicalAndUnresolvedRunsWait) {
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    auto volume = dir / "volume";  // not there yet, like an unmounted disk
    // Every path here is stored as written, with the key equal to the path for the two active
    // runs. The finished run has a key unrelated to its path, so any rewrite of completed runs
    // would show.
    prepare(fmt::format(R"sql(
INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, target_provider,
    phase, status) VALUES
    ('linked', 's1', '{0}', '{0}', 'codex', 'preparing', 'active'),
    ('unmounted', 's2', '{1}', '{1}', 'codex', 'target_owned', 'active'),
    ('finished', 's3', '{0}', 'old-key', 'codex', 'preparing', 'completed');
)sql",
                        (dir / "link").string(), volume.string()));
    // Created after prepare, so the messages of the first opening are not captured.
    test::LogCapture logs;
    ASSERT_TRUE(test::open_database(path));
    // Only linked changes: its key goes from the link's path to the real directory. The finished
    // run keeps old-key although its path would resolve.
    EXPECT_EQ(rows(path, "SELECT run_id, source_workspace_key, status FROM handover_runs ORDER BY run_id"),
              (std::vector<std::string>{"'finished'|'old-key'|'completed'",
                                        fmt::format("'linked'|'{}'|'active'", (dir / "real").string()),
                                        fmt::format("'unmounted'|'{}'|'active'", volume.string())}));
    // The failed lookup has to leave a warning naming the run, the path and the system error,
    // since the row itself gives no sign that its key was left unchecked.
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("warning [database] Handover run unmounted keeps its workspace key: {} does not "
                                    "resolve (No such file or directory (os error 2)); retrying at the next start",
                                    volume.string())),
              lines.end());
    // Once the volume is back, the next start gives the run its key.
    std::filesystem::create_directories(volume);
    ASSERT_TRUE(test::open_database(path));
    // The volume is a plain directory, so its canonical key is the same text as the stored one.
    // The run must still be active, which shows that the failed lookup at the earlier start did
    // not cost it its ownership.
    EXPECT_EQ(scalar(path, "SELECT source_workspace_key || ' ' || status FROM handover_runs WHERE run_id = 'unmounted'"),
              fmt::format("'{} active'", volume.string()));
}

// The stored keys differ, but after normalisation both are the real directory. No winner is picked
// between the two active runs: both end as failed, and both carry the canonical key.
TEST_F(StartupRepairs, HandoverKeysThatConvergeFailEveryRunOfTheGroup) {
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // Two active runs with distinct stored keys whose paths are one directory.
    ASSERT_TRUE(test::open_database(path));
    // No prepare is needed here: the link's path and the real path are different strings, so the
    // unique index accepts both rows until normalisation makes them equal.
    test::exec(path, fmt::format(R"sql(
INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, target_provider,
    phase, status) VALUES
    ('via-link', 's1', '{0}', '{0}', 'codex', 'preparing', 'active'),
    ('direct', 's2', '{1}', '{1}', 'codex', 'preparing', 'active');
)sql",
                                 (dir / "link").string(), (dir / "real").string()));
    ASSERT_TRUE(test::open_database(path));
    EXPECT_EQ(rows(path, "SELECT run_id, source_workspace_key, status FROM handover_runs ORDER BY run_id"),
              (std::vector<std::string>{fmt::format("'direct'|'{}'|'failed'", (dir / "real").string()),
                                        fmt::format("'via-link'|'{}'|'failed'", (dir / "real").string())}));
    // The repair must leave the uniqueness index in the schema. Both rows share one key by now,
    // but neither is active any longer.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_handover_runs_active_workspace'"), "1");
}

// Each case name gives status, target and idle time, to be read against the limit of 24 hours
// passed below. Failed and cancelled runs are released past the limit whatever their target;
// active runs past it are kept while their target session is live or reopenable, up to a longer
// limit; completed runs are never released.
TEST_F(StartupRepairs, OwnershipHealReleasesAbandonedRuns) {
    ASSERT_TRUE(test::open_database(path));
    // (run, status, target, idle time) per case; "+1 hours" is in the future.
    test::exec(path, R"sql(
INSERT INTO sessions (id, name, project_path, created_at, status, was_open) VALUES
    ('live', 'n', '/p', 't', 'connected', 1), ('closed-open', 'n', '/p', 't', 'closed', 1),
    ('closed', 'n', '/p', 't', 'closed', 0);
CREATE TEMP TABLE heal_cases (run_id, status, target, idle);
INSERT INTO heal_cases VALUES
    ('active-live-30h', 'active', 'live', '-30 hours'),
    ('active-reopenable-30h', 'active', 'closed-open', '-30 hours'),
    ('active-live-169h', 'active', 'live', '-169 hours'),
    ('active-no-target-25h', 'active', NULL, '-25 hours'),
    ('active-unknown-target-26h', 'active', 'nobody', '-26 hours'),
    ('active-closed-target-27h', 'active', 'closed', '-27 hours'),
    ('active-no-target-23h', 'active', NULL, '-23 hours'),
    ('failed-23h', 'failed', NULL, '-23 hours'),
    ('failed-28h', 'failed', NULL, '-28 hours'),
    ('cancelled-29h', 'cancelled', 'live', '-29 hours'),
    ('completed-500h', 'completed', NULL, '-500 hours'),
    ('failed-future', 'failed', NULL, '+1 hours');
INSERT INTO handover_runs (run_id, source_session_id, target_session_id, source_workspace_path, source_workspace_key,
    target_provider, phase, status, updated_at)
SELECT run_id, 'src-' || run_id, target, '/w/' || run_id, '/w/' || run_id, 'codex', 'target_owned', status,
    strftime('%Y-%m-%dT%H:%M:%fZ', 'now', idle) FROM heal_cases;
INSERT INTO handover_runs_released (run_id, source_session_id, source_workspace_path, source_workspace_key,
    target_provider, phase, status, created_at, updated_at, released_at, release_reason)
    VALUES ('failed-28h', 'old', '/old', '/old', 'codex', 'preparing', 'failed', 'x', 'x', 'x', 'earlier release');
)sql");
    // Opening the database would run the heal by itself, so the call goes through a raw connection
    // where its result can be inspected.
    auto conn = test::raw_connection(path);
    // A target that is connected, or closed with was_open set, protects an active run beyond 24
    // hours: at 30 hours both such runs stay. The protection ends somewhere before 169 hours, one
    // hour over seven days, where the run is released despite its live target.
    auto released = storage::release_abandoned_handover_locks_on(conn, 24);
    ASSERT_TRUE(released) << released.error().message();
    std::vector<std::string> got;
    // The flag is set for the released active runs and not for the failed or cancelled ones, so
    // the suffix lets one list check both the order and the flag.
    for (auto const& r : *released) got.push_back(r.run_id + (r.blocks_source_restore ? " blocks" : ""));
    // Oldest first.
    EXPECT_EQ(got, (std::vector<std::string>{"active-live-169h blocks", "cancelled-29h", "failed-28h",
                                             "active-closed-target-27h blocks", "active-unknown-target-26h blocks",
                                             "active-no-target-25h blocks"}));
    // What stays: the two protected runs at 30 hours, the two runs at 23 hours which are under the
    // limit, the completed run despite its 500 hours, and the run stamped in the future.
    EXPECT_EQ(rows(conn, "SELECT run_id FROM handover_runs ORDER BY run_id"),
              (std::vector<std::string>{"'active-live-30h'", "'active-no-target-23h'", "'active-reopenable-30h'",
                                        "'completed-500h'", "'failed-23h'", "'failed-future'"}));
    // The timestamps were computed by SQLite at insert time, so the expected reason takes its time
    // from the returned record. Oldest-first order makes the front element active-live-169h, the
    // run queried next.
    auto r0 = released->front();
    EXPECT_EQ(rows(conn, "SELECT release_reason FROM handover_runs_released WHERE run_id = 'active-live-169h'"),
              std::vector<std::string>{"'abandoned workspace ownership: no progress since " + r0.updated_at +
                                       " (blocked source session restore)'"});
    // An earlier archive row of the same run is replaced.
    EXPECT_EQ(rows(conn, "SELECT source_session_id, release_reason LIKE 'abandoned recovery tombstone: no progress since %' "
                         "FROM handover_runs_released WHERE run_id = 'failed-28h'"),
              std::vector<std::string>{"'src-failed-28h'|1"});

    // A negative age changes nothing; zero releases what is not stamped in the future.
    auto negative = storage::release_abandoned_handover_locks_on(conn, -1);
    // The refusal comes as an error and not as an empty list, so a caller can tell a bad argument
    // from a database with nothing to release.
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message(), "Database error: stale_after_hours must not be negative");
    // With no minimum age the two 23-hour runs go. The runs with a live or reopenable target still
    // stay at 30 hours, so their longer limit does not shrink with the argument.
    auto zero = storage::release_abandoned_handover_locks_on(conn, 0);
    ASSERT_TRUE(zero);
    // The count also confirms that the refused negative call released nothing, since both runs
    // were still there to be released.
    EXPECT_EQ(zero->size(), 2u);  // failed-23h and active-no-target-23h
}

// The same heal, now reached through open_database: the first half checks the exact messages, the
// second that an error inside the heal is reported without making the opening fail.
TEST_F(StartupRepairs, OpeningLogsTheOwnershipHealAndSurvivesItsFailure) {
    ASSERT_TRUE(test::open_database(path));
    // The fixed dates lie years back, so both runs are past any limit whenever the test runs, and
    // the messages can be compared literally.
    test::exec(path, R"sql(
INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, target_provider,
    phase, status, updated_at) VALUES
    ('h1', 's1', '/w1', '/w1', 'codex', 'preparing', 'active', '2020-01-01T00:00:00.000Z'),
    ('h2', 's2', '/w2', '/w2', 'codex', 'preparing', 'failed', '2020-01-02T00:00:00.000Z');
)sql");
    {
        // The capture sits in its own block so that it ends before the second capture below is
        // created.
        test::LogCapture logs;
        ASSERT_TRUE(test::open_database(path));
        auto lines = logs.lines();
        // The first captured line reports the opening itself. Removing it leaves only heal
        // messages, so the comparison below also fails if an unexpected line turns up.
        lines.erase(lines.begin());  // "Opened"
        // One line per run, oldest first, then the total. Only the active run's line says the
        // session can be restored again, matching the flag checked in the previous test.
        EXPECT_EQ(lines,
                  (std::vector<std::string>{
                      "warning [ownership-heal] released abandoned active handover lock run=h1 source_session=s1 "
                      "workspace=/w1 (idle since 2020-01-01T00:00:00.000Z) \u2014 this session can be restored again",
                      "warning [ownership-heal] released abandoned failed handover lock run=h2 source_session=s2 "
                      "workspace=/w2 (idle since 2020-01-02T00:00:00.000Z)",
                      "warning [ownership-heal] released 2 abandoned workspace-ownership lock(s); archived in "
                      "handover_runs_released",
                  }));
    }
    // A release that fails is logged; opening goes on and the row stays.
    test::exec(path, R"sql(
INSERT INTO handover_runs (run_id, source_session_id, source_workspace_path, source_workspace_key, target_provider,
    phase, status, updated_at) VALUES ('h3', 's3', '/w3', '/w3', 'codex', 'preparing', 'failed', '2020-01-03T00:00:00.000Z');
CREATE TRIGGER block_archive BEFORE INSERT ON handover_runs_released BEGIN SELECT RAISE(ABORT, 'archive blocked'); END;
)sql");
    // The trigger just created aborts every insert into the archive table, so releasing h3 fails
    // at the archiving step, before its lock may be given up.
    test::LogCapture logs;
    ASSERT_TRUE(test::open_database(path));
    auto lines = logs.lines();
    // A search instead of a comparison of the whole list: only the presence of this error matters
    // here. The message names the failed step and the run, followed by the text raised by the
    // trigger.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "error [ownership-heal] could not release abandoned locks: Database error: Archive released "
                        "ownership h3 failed: archive blocked"),
              lines.end());
    // A run leaves handover_runs only if its archive row was written, so a failed release loses no
    // record and the next start finds the run again.
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM handover_runs WHERE run_id = 'h3'"), "1");
}

// A board of an earlier protocol or schema goes with its journal (and, for
// an editor, its copy of the tasks); the current one, a later one a newer
// version wrote, and one this version cannot name keep every row.
TEST_F(StartupRepairs, EarlierBoardProtocolsAreRetiredWithTheirJournal) {
    // One board per case, with the expected outcome in retired. The id doubles as the shared
    // project id and goes into the board's path and its task's id, which keeps the rows of the
    // cases apart.
    struct Board {
        char const* id;
        // Roles are C strings, so the check further down wraps this in a string_view; a bare ==
        // would compare addresses instead of text.
        char const* role;
        char const* protocol;
        int schema_version;
        bool retired;
    };
    // The protocol number decides first, then the schema version: v1 goes even with schema 2, v2
    // goes only below schema 2, and later protocols stay whatever their schema. The v10 row guards
    // against comparing text, where "v10" sorts before "v2". A name outside the task-sync family
    // is kept even though it ends in v1.
    Board const boards[] = {
        {"owned-v1", "owner", "task-sync-v1", 2, true},
        {"edited-v1", "editor", "task-sync-v1", 1, true},
        {"edited-schema-1", "editor", "task-sync-v2", 1, true},
        {"current", "editor", "task-sync-v2", 2, false},
        {"edited-schema-3", "editor", "task-sync-v2", 3, false},
        {"edited-v3", "editor", "task-sync-v3", 3, false},
        {"edited-v10", "editor", "task-sync-v10", 1, false},
        {"unnamed", "editor", "board-sync-v1", 1, false},
    };
    ASSERT_TRUE(test::open_database(path));
    std::string sql;
    // Each board gets a row in every journal table plus one project task. The task belongs to the
    // board only through its path, '/' followed by the id, which equals board_path.
    for (auto const& b : boards)
        sql += fmt::format(R"sql(
INSERT INTO task_sync_outbox (operation_id, shared_project_id, actor_device_id, actor_sequence, membership_generation,
    key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, state, created_at, updated_at)
    VALUES ('o-{0}', '{0}', 'd', 1, 1, 1, 2, 'task.create', 'c', 'h', 's', 'pending', 1, 1);
INSERT INTO task_sync_inbox (shared_project_id, server_sequence, operation_id, actor_device_id, actor_sequence,
    membership_generation, key_epoch, schema_version, operation_class, ciphertext, ciphertext_hash, signature, state,
    received_at) VALUES ('{0}', 1, 'i-{0}', 'd', 1, 1, 1, 2, 'task.create', 'c', 'h', 's', 'pending', 1);
INSERT INTO task_sync_cursors (shared_project_id, updated_at) VALUES ('{0}', 1);
INSERT INTO task_sync_reconstruction_state VALUES ('{0}', 'state', 1, 1, 1, 1);
INSERT INTO task_sync_actor_sequences VALUES ('{0}', 'd', 2);
INSERT INTO project_tasks (id, project_path, title, created_at, updated_at) VALUES ('t-{0}', '/{0}', 't', 1, 1);
INSERT INTO shared_task_boards (shared_project_id, board_path, role, state, protocol_version, schema_version,
    created_at, updated_at) VALUES ('{0}', '/{0}', '{1}', 'active', '{2}', {3}, 1, 1);
)sql",
                           b.id, b.role, b.protocol, b.schema_version);
    test::exec(path, sql);
    auto conn = test::raw_connection(path);
    // Called directly on a raw connection, because opening the database does not hand back the
    // number of retired boards.
    auto retired = storage::retire_unsupported_task_sync_boards_from_connection(conn);
    ASSERT_TRUE(retired) << retired.error().message();
    // The result counts boards, not deleted rows: owned-v1, edited-v1 and edited-schema-1 make
    // three, although each also loses its journal rows.
    EXPECT_EQ(*retired, 3);
    for (auto const& b : boards) {
        SCOPED_TRACE(b.id);
        // The queries select the constant 1, so a surviving board gives one row "1" and a retired
        // one gives no rows. The same value is reused for the journal tables.
        auto const kept = b.retired ? std::vector<std::string>{} : std::vector<std::string>{"1"};
        EXPECT_EQ(rows(conn, fmt::format("SELECT 1 FROM shared_task_boards WHERE shared_project_id = '{}'", b.id)), kept);
        // The journal tables must go or stay together with the board. DISTINCT folds any number of
        // remaining rows into one, so the expectation does not depend on how many rows were
        // seeded.
        for (auto table : {"task_sync_outbox", "task_sync_inbox", "task_sync_cursors", "task_sync_reconstruction_state",
                           "task_sync_actor_sequences"})
            EXPECT_EQ(rows(conn, fmt::format("SELECT DISTINCT 1 FROM {} WHERE shared_project_id = '{}'", table, b.id)),
                      kept)
                << table;
        // The owner keeps its own tasks; a retired editor's copy goes.
        bool const tasks_kept = !b.retired || std::string_view(b.role) == "owner";
        // Among the retired boards only owned-v1 keeps its task, because the owner's tasks are its
        // own data and not a copy received from someone else.
        EXPECT_EQ(rows(conn, fmt::format("SELECT 1 FROM project_tasks WHERE id = 't-{}'", b.id)),
                  tasks_kept ? std::vector<std::string>{"1"} : std::vector<std::string>{});
    }
    // The repair must be repeatable: with the earlier boards gone, a second pass finds nothing and
    // still succeeds.
    auto again = storage::retire_unsupported_task_sync_boards_from_connection(conn);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
}

// One file with a run of every kind the convergence tells apart.
TEST_F(StartupRepairs, OrchestrationRunsConvergeOnCanonicalProjectKeys) {
    std::filesystem::create_directories(dir / "project");
    std::filesystem::create_directory_symlink(dir / "project", dir / "link");
    // The directory's real path is the canonical key expected for every run stored with the link's
    // path. The third path, gone, is never created and stands for a checkout that cannot be
    // resolved.
    auto const project = (dir / "project").string();
    auto const link = (dir / "link").string();
    auto const gone = (dir / "gone").string();
    // Doubled braces survive fmt as the literal '{}' of an empty plan. The padded-key run sits in
    // the parent directory so that it does not compete with backfill-running: two active runs of
    // one project would trigger the duplicate repair and hide the outcome tested here.
    prepare(fmt::format(R"sql(
INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, error_message,
    last_event_seq, created_at, updated_at) VALUES
    ('backfill-running', '{link}', NULL, 'o', '{{}}', 'running', NULL, 0, 1, 1),
    ('backfill-done', '{link}', '  ', 'o', '{{}}', 'succeeded', NULL, 0, 1, 1),
    ('padded-key', '{other}', '  {other}  ', 'o', '{{}}', 'paused', NULL, 0, 1, 1),
    ('moved', '{link}', '/elsewhere', 'o', '{{}}', 'queued', NULL, 4, 1, 1),
    ('terminal-moved', '{link}', '/elsewhere2', 'o', '{{}}', 'failed', 'old', 0, 1, 1),
    ('unresolvable', '{gone}', '/kept-lease', 'o', '{{}}', 'running', NULL, 0, 1, 1),
    ('terminal-gone', '{gone}', NULL, 'o', '{{}}', 'cancelled', NULL, 0, 1, 1),
    ('checkout-gone', '{gone}', NULL, 'o', '{{}}', 'running', NULL, 2, 1, 1);
INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, session_id, error_message,
    finished_at, created_at, updated_at) VALUES
    ('s1', 'checkout-gone', 'b', 1, 'running', 'sess-b', NULL, NULL, 1, 1),
    ('s2', 'checkout-gone', 'a', 2, 'verifying', NULL, 'own error', NULL, 1, 1),
    ('s3', 'checkout-gone', 'a', 1, 'failed', NULL, NULL, 5, 1, 1);
INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, snapshot_sha, kind, prompt, status, requested_at,
    note) VALUES
    ('ap2', 'checkout-gone', 'a', 2, 'sha', 'merge', 'ok?', 'pending', 20, 'own note'),
    ('ap1', 'checkout-gone', NULL, NULL, NULL, 'run', 'ok?', 'pending', 10, NULL);
)sql",
                        fmt::arg("link", link), fmt::arg("gone", gone), fmt::arg("other", dir.path().string())));
    ASSERT_TRUE(test::open_database(path));

    // The same text has to appear in the run's error_message and in its event, so it is built
    // once. It names both keys, the stored one and the one the path resolves to now.
    std::string const moved_message = fmt::format(
        "Orchestration project identity changed since this lease was recorded; manual review is required (stored: "
        "/elsewhere, current: {}).",
        project);
    // Used when the run has a stored key but its path no longer resolves. The lease is retained,
    // so the message gives the key still held and the system's reason.
    std::string const unresolved_message =
        "Orchestration project identity can no longer be resolved; manual review is required while retaining the "
        "stored lease /kept-lease: No such file or directory (os error 2)";
    // Used when there is neither a stored key nor a path that resolves. No lease exists that could
    // be kept for review, so the run is failed.
    std::string const gone_message =
        "Orchestration checkout could not be resolved during migration: No such file or directory (os error 2)";
    // A NULL or blank key is filled in, for finished runs too. A padded key counts as equal to the
    // canonical one and keeps its spaces. A different key is never overwritten: an active run goes
    // to waiting_user, a finished one is left alone. The sequence numbers show the events written:
    // checkout-gone goes from 2 to 7 through two approvals, two steps and the run itself.
    EXPECT_EQ(rows(path, "SELECT id, project_key, status, error_message, last_event_seq FROM orchestration_runs "
                         "ORDER BY id"),
              (std::vector<std::string>{
                  fmt::format("'backfill-done'|'{}'|'succeeded'|NULL|0", project),
                  fmt::format("'backfill-running'|'{}'|'running'|NULL|0", project),
                  fmt::format("'checkout-gone'|NULL|'failed'|'{}'|7", gone_message),
                  fmt::format("'moved'|'/elsewhere'|'waiting_user'|'{}'|5", moved_message),
                  fmt::format("'padded-key'|'  {0}  '|'paused'|NULL|0", dir.path().string()),
                  "'terminal-gone'|NULL|'cancelled'|NULL|0",
                  "'terminal-moved'|'/elsewhere2'|'failed'|'old'|0",
                  fmt::format("'unresolvable'|'/kept-lease'|'waiting_user'|'{}'|1", unresolved_message),
              }));

    // The missing-checkout repair: approvals, then steps, then the run, all
    // numbered after the run's last event and stamped with one time.
    Json approval_null = {{"approvalId", "ap1"}, {"status", "cancelled"}, {"attempt", nullptr},
                          {"snapshotSha", nullptr}, {"automatic", true}, {"note", gone_message},
                          {"trigger", "run.lease_repair"}};
    // The approval's own note wins over the generated one, both in the event and in the row. Only
    // an approval without a note, like ap1, gets the repair message.
    Json approval_own = {{"approvalId", "ap2"}, {"status", "cancelled"}, {"attempt", 2}, {"snapshotSha", "sha"},
                         {"automatic", true}, {"note", "own note"}, {"trigger", "run.lease_repair"}};
    // Steps follow the same rule: an error already recorded is kept, and the repair message fills
    // in only where there was none.
    Json step_a = {{"attempt", 2}, {"from", "verifying"}, {"to", "cancelled"}, {"sessionId", nullptr},
                   {"error", "own error"}, {"trigger", "run.lease_repair"}};
    // This step had no error of its own, so it takes the run's message. Its session id is carried
    // into the event.
    Json step_b = {{"attempt", 1}, {"from", "running"}, {"to", "cancelled"}, {"sessionId", "sess-b"},
                   {"error", gone_message}, {"trigger", "run.lease_repair"}};
    // The run's own event comes last, so a reader of the journal sees the approvals and steps
    // closed before the run fails.
    Json run = {{"from", "running"}, {"to", "failed"}, {"error", gone_message}, {"trigger", "run.lease_repair"}};
    // Order comes from the data, not from insertion: ap1 was requested at 10 and precedes ap2 at
    // 20, and node a precedes node b although b's row went in first. Step s3 had already failed
    // and gets no event. Payloads are compared as dumped text, not as parsed values.
    EXPECT_EQ(rows(path, "SELECT seq, IFNULL(step_id, '-'), event_type, payload_json FROM orchestration_events "
                         "WHERE run_id = 'checkout-gone' ORDER BY seq"),
              (std::vector<std::string>{
                  "3|'-'|'approval.resolved'|'" + dump_json(approval_null) + "'",
                  "4|'a'|'approval.resolved'|'" + dump_json(approval_own) + "'",
                  "5|'a'|'step.status_changed'|'" + dump_json(step_a) + "'",
                  "6|'b'|'step.status_changed'|'" + dump_json(step_b) + "'",
                  "7|'-'|'run.status_changed'|'" + dump_json(run) + "'",
              }));
    EXPECT_EQ(scalar(path, "SELECT COUNT(DISTINCT created_at) FROM orchestration_events WHERE run_id = 'checkout-gone'"),
              "1");
    // The last column is 1 where finished_at equals updated_at, as it does for both steps
    // cancelled by the repair. Step s3 keeps its seeded times of 5 and 1, which gives 0 and shows
    // that finished steps are not rewritten.
    EXPECT_EQ(rows(path, "SELECT id, status, error_message, finished_at = updated_at FROM orchestration_step_attempts "
                         "ORDER BY id"),
              (std::vector<std::string>{fmt::format("'s1'|'cancelled'|'{}'|1", gone_message),
                                        "'s2'|'cancelled'|'own error'|1", "'s3'|'failed'|NULL|0"}));
    // Both approvals are recorded as decided by 'system', which keeps them apart from decisions
    // made by a user.
    EXPECT_EQ(rows(path, "SELECT id, status, decided_by, note FROM orchestration_approvals ORDER BY id"),
              (std::vector<std::string>{fmt::format("'ap1'|'cancelled'|'system'|'{}'", gone_message),
                                        "'ap2'|'cancelled'|'system'|'own note'"}));

    // The review marking.
    Json moved = {{"from", "queued"},           {"to", "waiting_user"},         {"error", moved_message},
                  {"storedProjectKey", "/elsewhere"}, {"currentProjectKey", project},
                  {"trigger", "run.lease_identity_mismatch"}};
    // The run's last event was 4, so the review event takes 5. Its step_id is NULL because it
    // concerns the run as a whole.
    EXPECT_EQ(rows(path, "SELECT seq, step_id, payload_json FROM orchestration_events WHERE run_id = 'moved'"),
              std::vector<std::string>{"5|NULL|'" + dump_json(moved) + "'"});
    // With no path to resolve there is no current key, so that field is null, while the stored key
    // is still reported.
    Json unresolved = {{"from", "running"},         {"to", "waiting_user"},           {"error", unresolved_message},
                       {"storedProjectKey", "/kept-lease"}, {"currentProjectKey", nullptr},
                       {"trigger", "run.lease_identity_mismatch"}};
    EXPECT_EQ(scalar(path, "SELECT payload_json FROM orchestration_events WHERE run_id = 'unresolvable'"),
              "'" + dump_json(unresolved) + "'");

    // A second start with the same findings changes nothing.
    test::expect_second_opening_changes_nothing(path);
}

// Three active runs share one project and exactly one may remain. The choice looks first for a
// merge in flight and only then at the most recent update, because a run in the middle of a merge
// cannot be dropped without leaving the target branch in doubt.
TEST_F(StartupRepairs, DuplicateActiveRunsOfAProjectAreSuperseded) {
    std::filesystem::create_directories(dir / "project");
    auto const key = (dir / "project").string();
    // Plain inserts would be refused by the active-run index, hence prepare. The run called
    // merging has the oldest update time, 10, but has a step in 'merging' and a merge operation at
    // 'intent'. The succeeded run has the newest time, 99, and must not take part. The approval
    // names no status and takes the column default.
    prepare(fmt::format(R"sql(
INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, error_message,
    last_event_seq, created_at, updated_at) VALUES
    ('merging', '{0}', '{0}', 'o', '{{}}', 'running', NULL, 1, 1, 10),
    ('newest', '{0}', '{0}', 'o', '{{}}', 'queued', 'earlier error', 3, 2, 50),
    ('older', '{0}', '{0}', 'o', '{{}}', 'paused', NULL, 0, 1, 20),
    ('done', '{0}', '{0}', 'o', '{{}}', 'succeeded', NULL, 0, 1, 99);
INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, created_at, updated_at) VALUES
    ('m1', 'merging', 'n', 1, 'merging', 1, 1),
    ('x1', 'newest', 'n', 1, 'running', 1, 1),
    ('x2', 'newest', 'n', 2, 'pending', 1, 1);
INSERT INTO orchestration_merge_operations (operation_key, run_id, step_id, attempt, source_branch, target_branch,
    source_sha, target_sha, status, created_at) VALUES ('op', 'merging', 'n', 1, 'a', 'b', 'c', 'd', 'intent', 1);
INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, kind, prompt, requested_at, note) VALUES
    ('ap', 'newest', 'n', 2, 'merge', 'ok?', 5, NULL);
)sql",
                        key));
    ASSERT_TRUE(test::open_database(path));
    std::string const superseded = "Superseded while repairing duplicate active orchestrations for this project.";
    // Approvals get their own wording, so an expired question can be told from the run and steps
    // that were superseded.
    std::string const expired = "Approval expired while repairing duplicate active orchestrations for this project.";
    // The run with a merge in flight wins over newer ones.
    EXPECT_EQ(rows(path, "SELECT id, status, IFNULL(error_message, '-'), last_event_seq FROM orchestration_runs "
                         "ORDER BY id"),
              (std::vector<std::string>{"'done'|'succeeded'|'-'|0", "'merging'|'running'|'-'|1",
                                        fmt::format("'newest'|'failed'|'{}'|7", superseded),
                                        fmt::format("'older'|'failed'|'{}'|1", superseded)}));
    // Starting from 3, the approval takes 4, the steps 5 and 6 in attempt order, and the run 7.
    // The payloads are written out literally, which pins the field order too. Unlike in the
    // missing-checkout repair, the run's event has no trigger field here, while the approval and
    // step events do.
    EXPECT_EQ(rows(path, "SELECT seq, event_type, payload_json FROM orchestration_events WHERE run_id = 'newest' "
                         "ORDER BY seq"),
              (std::vector<std::string>{
                  "4|'approval.resolved'|'{\"approvalId\":\"ap\",\"status\":\"cancelled\",\"attempt\":2,"
                  "\"snapshotSha\":null,\"automatic\":true,\"note\":\"" + expired +
                      "\",\"trigger\":\"run.lease_repair\"}'",
                  "5|'step.status_changed'|'{\"attempt\":1,\"from\":\"running\",\"to\":\"cancelled\",\"sessionId\":null,"
                  "\"error\":\"" + superseded + "\",\"trigger\":\"run.lease_repair\"}'",
                  "6|'step.status_changed'|'{\"attempt\":2,\"from\":\"pending\",\"to\":\"cancelled\",\"sessionId\":null,"
                  "\"error\":\"" + superseded + "\",\"trigger\":\"run.lease_repair\"}'",
                  "7|'run.status_changed'|'{\"from\":\"queued\",\"to\":\"failed\",\"error\":\"" + superseded + "\"}'",
              }));
    // The winner's step stays in 'merging'; the loser's running and pending steps are both
    // cancelled.
    EXPECT_EQ(rows(path, "SELECT id, status FROM orchestration_step_attempts ORDER BY id"),
              (std::vector<std::string>{"'m1'|'merging'", "'x1'|'cancelled'", "'x2'|'cancelled'"}));
    EXPECT_EQ(rows(path, "SELECT status, decided_by, note FROM orchestration_approvals"),
              std::vector<std::string>{fmt::format("'cancelled'|'system'|'{}'", expired)});
    EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_temp_master"), "0");
    test::expect_second_opening_changes_nothing(path);
}

// A database whose runs already carry their canonical keys keeps its
// one-active-run index (the schema cookie does not move); anything the
// convergence would change still gets the whole repair and the wanted index.
TEST_F(StartupRepairs, ConvergedRunsKeepTheActiveRunIndex) {
    std::filesystem::create_directories(dir / "project");
    auto const key = (dir / "project").string();
    auto const gone = (dir / "gone").string();
    ASSERT_TRUE(test::open_database(path));
    // All three runs are already converged. The failed run with a missing path and no key belongs
    // here too: it is finished and its path cannot be resolved, so there is nothing to backfill.
    test::exec(path, fmt::format(R"sql(
INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, error_message,
    last_event_seq, created_at, updated_at) VALUES
    ('active', '{0}', '{0}', 'o', '{{}}', 'running', NULL, 0, 1, 1),
    ('done', '{0}', '{0}', 'o', '{{}}', 'succeeded', NULL, 0, 1, 1),
    ('done-gone', '{1}', NULL, 'o', '{{}}', 'failed', NULL, 0, 1, 1);
)sql",
                                 key, gone));
    // The exact SQL text is kept, because an index with the right name but another definition must
    // be replaced.
    auto const wanted_index =
        test::scalar(path, "SELECT sql FROM sqlite_master WHERE name = 'idx_orchestration_runs_one_active_project'");
    auto const wanted_schema = test::dump_schema(path);
    // SQLite raises schema_version with every schema change, so dropping and recreating an
    // identical index would still show here, although a dump of the schema would look the same.
    auto cookie = [](sqlite::Connection& conn) { return test::rows(conn, "PRAGMA schema_version").at(0); };

    {
        auto conn = test::raw_connection(path);
        auto const before = cookie(conn);
        ASSERT_TRUE(storage::normalize_orchestration_project_keys(conn));
        // An unchanged cookie proves that the index was neither dropped nor rebuilt during the
        // pass.
        EXPECT_EQ(cookie(conn), before);
    }
    // A run already parked for review with the same message needs nothing.
    test::exec(path, "INSERT INTO orchestration_runs (id, project_path, project_key, objective, plan_json, status, "
                     "error_message, last_event_seq, created_at, updated_at) VALUES ('moved', '" + key +
                         "', '/elsewhere', 'o', '{}', 'queued', NULL, 0, 1, 1)");
    // This opening parks the new run: its path resolves to the project while its stored key is
    // /elsewhere.
    ASSERT_TRUE(test::open_database(path));
    // Fatal on purpose: the block below means something only if the run is already waiting for
    // review.
    ASSERT_EQ(test::scalar(path, "SELECT status FROM orchestration_runs WHERE id = 'moved'"), "'waiting_user'");
    {
        auto conn = test::raw_connection(path);
        auto const before = cookie(conn);
        ASSERT_TRUE(storage::normalize_orchestration_project_keys(conn));
        // The key mismatch is still there, but status and message already say so. Without that
        // check the index would be rebuilt at every start for as long as the review is pending.
        EXPECT_EQ(cookie(conn), before);
    }
    // The parked run is removed so that the cases below start from the three converged runs and
    // can list the whole table.
    test::exec(path, "DELETE FROM orchestration_events; DELETE FROM orchestration_runs WHERE id = 'moved'");

    // The sql field damages the converged state in one way; runs is the full content expected
    // after the repair, ordered by id.
    struct Case {
        char const* name;
        std::string sql;
        std::vector<std::string> runs;  // id, project_key, status after the convergence
    };
    // The same row ends every expected list, since no case may give this finished run a key or
    // change its status.
    std::string const done_gone = "'done-gone'|NULL|'failed'";
    // In the second case the index has the right name but is not unique, so finding the name alone
    // is not enough. In the last case done becomes active with an update time of 5 against the 1
    // seeded for active, so done survives as paused and active is failed.
    std::vector<Case> const cases = {
        {"index missing", "DROP INDEX idx_orchestration_runs_one_active_project",
         {"'active'|'" + key + "'|'running'", "'done'|'" + key + "'|'succeeded'", done_gone}},
        {"index of another definition",
         "DROP INDEX idx_orchestration_runs_one_active_project; CREATE INDEX "
         "idx_orchestration_runs_one_active_project ON orchestration_runs(project_key)",
         {"'active'|'" + key + "'|'running'", "'done'|'" + key + "'|'succeeded'", done_gone}},
        {"trigger missing", "DROP TRIGGER trg_orchestration_runs_active_project_key_update",
         {"'active'|'" + key + "'|'running'", "'done'|'" + key + "'|'succeeded'", done_gone}},
        {"key to backfill", "UPDATE orchestration_runs SET project_key = '  ' WHERE id = 'done'",
         {"'active'|'" + key + "'|'running'", "'done'|'" + key + "'|'succeeded'", done_gone}},
        {"duplicate active runs behind a missing index",
         "DROP INDEX idx_orchestration_runs_one_active_project; UPDATE orchestration_runs SET status = 'paused', "
         "updated_at = 5 WHERE id = 'done'",
         {"'active'|'" + key + "'|'failed'", "'done'|'" + key + "'|'paused'", done_gone}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case before applying the next one: statuses, keys, messages and
        // events return to the converged state, and the damage comes last in the same batch. The
        // reset relies on each case having left the index and triggers in place.
        test::exec(path, "UPDATE orchestration_runs SET status = CASE id WHEN 'active' THEN 'running' WHEN 'done' "
                         "THEN 'succeeded' ELSE status END, project_key = CASE WHEN id = 'done-gone' THEN NULL ELSE '" +
                             key + "' END, error_message = NULL; DELETE FROM orchestration_events;" + c.sql);
        auto conn = test::raw_connection(path);
        ASSERT_TRUE(storage::normalize_orchestration_project_keys(conn));
        EXPECT_EQ(test::rows(conn, "SELECT id, project_key, status FROM orchestration_runs ORDER BY id"), c.runs);
        // The comparison by text catches a leftover index of another definition as well as a
        // missing one.
        EXPECT_EQ(test::rows(conn, "SELECT sql FROM sqlite_master WHERE name = "
                                   "'idx_orchestration_runs_one_active_project'"),
                  std::vector<std::string>{wanted_index});
        // Covers the rest of the schema, including the dropped trigger, which the check on the
        // index alone would not notice.
        EXPECT_EQ(test::dump_schema(path), wanted_schema);
    }
}

TEST_F(StartupRepairs, MonitorHousekeeping) {
    // The handle is kept for the whole test, unlike in the others, because the housekeeping
    // functions take the open database itself.
    auto db = test::open_database(path);
    ASSERT_TRUE(db);
    {
        // The guard lives only in this block, so the lock is free again when the functions below
        // are given the database.
        auto g = db->lock();
        ASSERT_TRUE(g->conn().execute_batch(R"sql(
INSERT INTO monitor_runs (id, project_path, status, started_at) VALUES
    ('old', '/p', 'ok', 99), ('edge', '/p', 'ok', 100), ('live', '/p', 'running', 150), ('live2', '/p', 'running', 160);
INSERT INTO monitor_source_health (id, run_id, source_id, checked_at) VALUES ('h1', 'old', 's', 50), ('h2', 'x', 's', 100);
INSERT INTO monitor_findings (id, project_path, source_id, fingerprint, title, first_seen, last_seen, status,
    created_at, updated_at) VALUES
    ('f1', '/p', 's', 'a', 't', 1, 10, 'resolved', 1, 1), ('f2', '/p', 's', 'b', 't', 1, 10, 'ignored', 1, 1),
    ('f3', '/p', 's', 'c', 't', 1, 10, 'new', 1, 1), ('f4', '/p', 's', 'd', 't', 1, 100, 'resolved', 1, 1);
INSERT INTO monitor_telemetry_spans (trace_id, span_id, project_path, service_name, operation_name, started_at,
    finished_at, created_at) VALUES ('t', '1', '/p', 's', 'o', 99, 99, 1), ('t', '2', '/p', 's', 'o', 100, 100, 1);
)sql"));
    }
    // The cutoff of 100 is exclusive: the run started at 99 goes and the one at exactly 100 stays.
    // Running scans are dealt with separately below.
    auto purged = purge_expired_monitor_data(*db, 100);
    ASSERT_TRUE(purged);
    EXPECT_EQ(purged->runs, 1);
    // Health rows expire by their own checked_at: h1 at 50 goes, while h2 at 100 stays even though
    // no run x exists.
    EXPECT_EQ(purged->health_rows, 1);
    // Findings need both conditions: closed as resolved or ignored, and last seen before the
    // cutoff. That takes f1 and f2; f3 is as old but still new, and f4 was last seen at exactly
    // 100.
    EXPECT_EQ(purged->findings, 2);
    // The second argument becomes the finish time. Every run still marked running is failed,
    // whatever its start time.
    EXPECT_EQ(fail_interrupted_monitor_runs(*db, 200), 2);
    // Spans follow the same exclusive cutoff: the one at 99 goes, the one at 100 stays.
    EXPECT_EQ(purge_expired_monitor_telemetry(*db, 100), 1);
    // The run that ended normally keeps its empty error and its missing finish time; only the two
    // interrupted runs are stamped with 200.
    EXPECT_EQ(rows(path, "SELECT id, status, error, IFNULL(finished_at, '-') FROM monitor_runs ORDER BY id"),
              (std::vector<std::string>{"'edge'|'ok'|''|'-'",
                                        "'live'|'error'|'interrupted \u2014 the app closed mid-scan'|200",
                                        "'live2'|'error'|'interrupted \u2014 the app closed mid-scan'|200"}));
    EXPECT_EQ(rows(path, "SELECT id FROM monitor_findings ORDER BY id"),
              (std::vector<std::string>{"'f3'", "'f4'"}));

    // Without the tables (their creation is best-effort) each names its statement.
    {
        auto g = db->lock();
        ASSERT_TRUE(g->conn().execute_batch("DROP TABLE monitor_runs; DROP TABLE monitor_telemetry_spans;"));
    }
    // The purge covers several tables, and the prefix tells which statement failed. A missing
    // table is returned as an error, so the caller can carry on without housekeeping.
    EXPECT_EQ(purge_expired_monitor_data(*db, 1).error().message(),
              "Database error: Purge monitor_runs: no such table: monitor_runs");
    EXPECT_EQ(fail_interrupted_monitor_runs(*db, 1).error().message(),
              "Database error: Fail interrupted monitor_runs: no such table: monitor_runs");
    EXPECT_EQ(purge_expired_monitor_telemetry(*db, 1).error().message(),
              "Database error: Purge telemetry spans: no such table: monitor_telemetry_spans");
}

}  // namespace
}  // namespace ravel
