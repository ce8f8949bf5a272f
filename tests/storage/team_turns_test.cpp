// The Team turn ledger: admission under the fence, finishing, enrichment,
// interruption, reconciliation after a restart, recovery turns and native
// sub-agent turns, on a database file.
#include "storage/team_turns.h"

#include <gtest/gtest.h>

#include <functional>

#include "json/json.h"
#include "storage/team_control.h"
#include "storage/team_json.h"
#include "team_fixture.h"

namespace ravel::test {
namespace {

using storage::TeamTurnRow;

// Drives the turn ledger through its storage functions and checks both their results and the rows
// they leave. Two conditions decide most outcomes: the run's control row, whose cancellation epoch
// and open or closed admission gate new turns, and whether a member already has an open root turn.
// Sub-agent rows share the table with root turns but are told apart by their provider turn id,
// which is "root" for a member's own turn. Triggers and raw SQL plant failures and odd values, to
// show that a failed operation leaves earlier rows as they were.
struct TeamTurns : TeamFixture {
    void SetUp() override {
        TeamFixture::SetUp();
        add_run("r1");
    }
    // Joins the three columns that closing a turn fills in, so an open row reads
    // 'active'|NULL|NULL and one closed after a second reads like 'interrupted'|1000|3000.
    std::string status_of(std::string const& id) {
        return value("SELECT status, duration_ms, completed_at FROM team_turn_ledger WHERE id = '" + id + "'");
    }
};

TEST_F(TeamTurns, BeginRefusals) {
    struct Case {
        std::string name;
        std::function<void(TeamTurnRow&)> change;
        std::string error;
    };
    // Each case spoils one field of a turn that would otherwise be admitted, so the message can be
    // tied to that field. The error text leaves out the "Database error: " prefix, which the loop
    // adds.
    Case const cases[] = {
        {"blank model", [](TeamTurnRow& t) { t.model = "   "; },
         "Team turn attribution requires non-empty dimensions and active status"},
        {"not active", [](TeamTurnRow& t) { t.status = "completed"; },
         "Team turn attribution requires non-empty dimensions and active status"},
        {"generation out of range", [](TeamTurnRow& t) { t.assignment_generation = kTooBig; },
         "Team turn assignment_generation exceeds SQLite INTEGER"},
        {"epoch out of range", [](TeamTurnRow& t) { t.cancellation_epoch = kTooBig; },
         "Team turn cancellation_epoch exceeds SQLite INTEGER"},
        {"stale epoch", [](TeamTurnRow& t) { t.cancellation_epoch = 3; },
         "Team run r1 admission closed before turn attribution"},
        {"run without control row", [](TeamTurnRow& t) { t.run_id = "r9"; },
         "Team run r9 admission closed before turn attribution"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = turn("tt-1", "r1", "w1");
        c.change(t);
        EXPECT_EQ(error_of(storage::begin_team_turn(*db, t)), "Database error: " + c.error);
    }
    // This value passes the function's own checks and is stopped by the table's CHECK constraint,
    // which is why the message carries SQLite's wording and is matched by its start.
    auto bad_role = turn("tt-1", "r1", "w1");
    bad_role.member_role = "boss";
    EXPECT_TRUE(error_of(storage::begin_team_turn(*db, bad_role))
                    .starts_with("Database error: Begin Team turn failed: CHECK constraint failed"));
    EXPECT_EQ(count("SELECT 1 FROM team_turn_ledger"), 0u);

    // A closing fence refuses the turn admitted under the old epoch, and the
    // new epoch too until the fence is open again.
    value_of(storage::close_team_admission_inner(*db, "r1", "[]", 10, true));
    EXPECT_EQ(error_of(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1", 20, 0))),
              "Database error: Team run r1 admission closed before turn attribution");
    EXPECT_EQ(error_of(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1", 20, 1))),
              "Database error: Team run r1 admission closed before turn attribution");
    // Reopening keeps the epoch at 1, so work prepared before the close stays locked out even
    // though admission is open again. The id tt-1 can still be used because no refused attempt
    // left a row.
    expect_ok(storage::reopen_team_admission(*db, "r1", 30));
    EXPECT_EQ(error_of(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1", 40, 0))),
              "Database error: Team run r1 admission closed before turn attribution");
    expect_ok(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1", 40, 1)));
}

TEST_F(TeamTurns, OneOpenRootTurnPerMember) {
    expect_ok(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1")));
    // The ids differ, so the clash is not on the id but on the member having a second open root
    // turn in the same run.
    EXPECT_TRUE(error_of(storage::begin_team_turn(*db, turn("tt-2", "r1", "w1")))
                    .starts_with("Database error: Begin Team turn failed: UNIQUE constraint failed"));
    // With no duration given, it is worked out from the timestamps: the turn starts at 2000 and
    // completes at 2500, giving 500. The four counts go in with input first and cached input last.
    auto finished =
        value_of(storage::finish_active_team_turn(*db, "r1", "w1", "completed", {10, 20, 5, 3}, std::nullopt, 2500));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, "completed");
    EXPECT_EQ(finished->duration_ms, 500u);
    EXPECT_EQ(finished->input_tokens, 10u);
    EXPECT_EQ(finished->cached_input_tokens, 3u);
    EXPECT_EQ(finished->completed_at, 2500);
    // The same id that was refused above is accepted now, because closing tt-1 freed the member's
    // single open slot.
    expect_ok(storage::begin_team_turn(*db, turn("tt-2", "r1", "w1")));
}

TEST_F(TeamTurns, FinishRulesAndReadBackRollback) {
    // Arguments are checked before any row is looked up: no turn is open yet, and the bad status
    // and oversized numbers still give errors. Valid arguments with nothing to finish give an
    // empty result instead.
    EXPECT_EQ(error_of(storage::finish_active_team_turn(*db, "r1", "w1", "active", {}, std::nullopt, 1)),
              "Database error: Invalid terminal Team turn status active");
    EXPECT_EQ(error_of(storage::finish_active_team_turn(*db, "r1", "w1", "completed", {kTooBig}, std::nullopt, 1)),
              "Database error: Team turn input_tokens exceeds SQLite INTEGER");
    EXPECT_EQ(error_of(storage::finish_active_team_turn(*db, "r1", "w1", "completed", {}, kTooBig, 1)),
              "Database error: Team turn duration_ms exceeds SQLite INTEGER");
    EXPECT_FALSE(value_of(storage::finish_active_team_turn(*db, "r1", "w1", "completed", {}, std::nullopt, 1)));

    expect_ok(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1", 5000)));
    auto early = value_of(storage::finish_active_team_turn(*db, "r1", "w1", "failed", {}, std::nullopt, 4000));
    EXPECT_EQ(early->duration_ms, 0u) << "a completion before the start never gives a negative duration";
    // Empty usage leaves the count absent, so "not reported" stays distinct from zero.
    EXPECT_EQ(early->input_tokens, std::nullopt);
    expect_ok(storage::begin_team_turn(*db, turn("tt-2", "r1", "w1", 5000)));
    // A duration passed in wins over the timestamps, which would have given 9000 - 5000 = 4000.
    EXPECT_EQ(value_of(storage::finish_active_team_turn(*db, "r1", "w1", "interrupted", {}, 500, 9000))->duration_ms,
              500u);

    // A member whose only open row is a sub-agent row has no root turn to finish.
    expect_ok(storage::begin_team_turn(*db, turn("tt-3", "r1", "w2")));
    value_of(storage::observe_native_child_turn(*db, "tt-c", "r1", "w2", "child-1", std::nullopt, 3000));
    // Closes tt-3 and leaves the sub-agent row tt-c active, so the repeated call below has an open
    // row for w2 that it must not pick up.
    value_of(storage::finish_active_team_turn(*db, "r1", "w2", "completed", {}, std::nullopt, 3500));
    EXPECT_FALSE(value_of(storage::finish_active_team_turn(*db, "r1", "w2", "completed", {}, std::nullopt, 3600)));

    // A read-back that fails leaves the row active.
    expect_ok(storage::begin_team_turn(*db, turn("tt-4", "r1", "w3")));
    // The trigger runs when finishing changes the status and puts the byte ff, which is not valid
    // UTF-8, into the model. The update itself succeeds and the failure comes only when the row is
    // read back.
    exec(
        "CREATE TRIGGER garble AFTER UPDATE OF status ON team_turn_ledger WHEN NEW.id = 'tt-4' BEGIN UPDATE "
        "team_turn_ledger SET model = CAST(x'ff' AS TEXT) WHERE id = 'tt-4'; END");
    EXPECT_TRUE(error_of(storage::finish_active_team_turn(*db, "r1", "w3", "completed", {}, std::nullopt, 3000))
                    .starts_with("Database error: Read Team turn failed: "));
    // The status, duration and completion time are all back to their open values, so the update
    // and the read-back belong to one transaction.
    EXPECT_EQ(status_of("tt-4"), "'active'|NULL|NULL");
}

TEST_F(TeamTurns, EnrichTouchesRootAndUnknownModelsOnly) {
    expect_ok(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1")));
    value_of(storage::observe_native_child_turn(*db, "tt-a", "r1", "w1", "child-a", std::nullopt, 2100));
    value_of(storage::observe_native_child_turn(*db, "tt-b", "r1", "w1", "child-b", std::string_view("mini"), 2200));
    // Plants the placeholder that a sub-agent row gets when no model is known, so one child can
    // take the new model while tt-b, which named its own, keeps it.
    exec("UPDATE team_turn_ledger SET model = 'unknown' WHERE id = 'tt-a'");
    // The three values are applied separately. The model reaches the root row and the unknown
    // child, the blank effort is ignored so "high" stays, and the mode reaches all three rows.
    EXPECT_EQ(value_of(storage::enrich_active_team_turns(*db, "r1", "w1", std::string_view("gpt-6"),
                                                         std::string_view("  "), std::string_view("fast"))),
              3u);
    EXPECT_EQ(query("SELECT id, model, effort, mode FROM team_turn_ledger ORDER BY id"),
              (std::vector<std::string>{"'tt-1'|'gpt-6'|'high'|'fast'", "'tt-a'|'gpt-6'|'high'|'fast'",
                                        "'tt-b'|'mini'|'high'|'fast'"}));
    // The result counts the open rows matched, not the values changed: with nothing to set it is
    // still 3.
    EXPECT_EQ(value_of(storage::enrich_active_team_turns(*db, "r1", "w1", std::nullopt, std::nullopt, std::nullopt)),
              3u);
}

TEST_F(TeamTurns, InterruptionsCloseOpenRowsOnce) {
    expect_ok(storage::begin_team_turn(*db, turn("tt-1", "r1", "w1", 2000)));
    // Starts at 9000, later than the interruption at 5000 further down, so its duration would be
    // -4000 and is held at 0.
    expect_ok(storage::begin_team_turn(*db, turn("tt-2", "r1", "w2", 9000)));
    EXPECT_EQ(value_of(storage::interrupt_active_team_member_turns(*db, "r1", "w1", 3000)), 1u);
    // A second interruption matches no open row, so the first completion time of 3000 stays in
    // place.
    EXPECT_EQ(value_of(storage::interrupt_active_team_member_turns(*db, "r1", "w1", 4000)), 0u);
    EXPECT_EQ(status_of("tt-1"), "'interrupted'|1000|3000");
    EXPECT_EQ(status_of("tt-2"), "'active'|NULL|NULL");
    // The run-wide form takes in the remaining member. It returns 1, not 2, because tt-1 is
    // already closed.
    EXPECT_EQ(value_of(storage::interrupt_active_team_turns(*db, "r1", 5000)), 1u);
    EXPECT_EQ(value_of(storage::interrupt_active_team_turns(*db, "r1", 6000)), 0u);
    EXPECT_EQ(status_of("tt-2"), "'interrupted'|0|5000");
}

TEST_F(TeamTurns, ReconciliationClosesMembersThatNoLongerRun) {
    expect_ok(storage::begin_team_turn(*db, turn("tt-a", "r1", "A")));
    expect_ok(storage::begin_team_turn(*db, turn("tt-b", "r1", "B")));
    expect_ok(storage::begin_team_turn(*db, turn("tt-c", "r1", "C")));
    value_of(storage::observe_native_child_turn(*db, "tt-b2", "r1", "B", "child", std::nullopt, 2100));
    // The list names the members still running, and everyone else's open rows are closed. That
    // makes three: tt-b, its sub-agent row tt-b2, and tt-c.
    EXPECT_EQ(value_of(storage::reconcile_active_team_turns(*db, "r1", {"A"}, 3000)), 3u);
    EXPECT_EQ(query("SELECT id FROM team_turn_ledger WHERE status = 'active'"), (std::vector<std::string>{"'tt-a'"}));
    // An empty list means that nobody is running, not that there is nothing to do, so the last
    // open row is closed too.
    EXPECT_EQ(value_of(storage::reconcile_active_team_turns(*db, "r1", {}, 3000)), 1u);

    // A failure on a later member leaves the earlier ones open.
    expect_ok(storage::begin_team_turn(*db, turn("tt-d", "r1", "D")));
    expect_ok(storage::begin_team_turn(*db, turn("tt-e", "r1", "E")));
    // Only E's row is made to fail. Both rows must still be active afterwards, which shows that
    // the members are closed in one transaction and not one by one.
    fail_update("team_turn_ledger", "OLD.session_id = 'E'");
    EXPECT_EQ(error_of(storage::reconcile_active_team_turns(*db, "r1", {}, 4000)),
              "Database error: Reconcile inactive Team ledger row failed: planted failure");
    EXPECT_EQ(count("SELECT 1 FROM team_turn_ledger WHERE status = 'active'"), 2u);
}

TEST_F(TeamTurns, RecoveryTurnsFollowTheDurableEpoch) {
    // The provider turn id and token count are set on purpose to values that must not be stored.
    // The query at the end of the test finds 'root' and NULL in their place.
    auto recovery = [](std::string const& id, std::string const& session, std::uint64_t epoch) {
        auto t = turn(id, "r1", session, 3000, epoch);
        t.turn_kind = "recovery";
        t.rework = true;
        t.provider_turn_id = "ignored";
        t.input_tokens = 99;
        return t;
    };
    auto bad = recovery("tt-r", "w1", 0);
    // The recovery kind alone is not enough; the row must also be marked as rework.
    bad.rework = false;
    EXPECT_EQ(error_of(storage::ensure_recovered_team_turn(*db, bad)),
              "Database error: Recovered Team turn requires non-empty attribution, recovery kind, rework, and active "
              "status");
    bad = recovery("tt-r", "w1", kTooBig);
    EXPECT_EQ(error_of(storage::ensure_recovered_team_turn(*db, bad)),
              "Database error: Recovered Team turn cancellation_epoch exceeds SQLite INTEGER");
    auto orphan = recovery("tt-r", "w1", 0);
    // A missing control row has its own message, different from an epoch mismatch, because there
    // is no stored epoch to compare with.
    orphan.run_id = "r9";
    EXPECT_EQ(error_of(storage::ensure_recovered_team_turn(*db, orphan)),
              "Database error: Team run r9 has no durable recovery fence");

    // Written while admission is closed, under the stored epoch only.
    value_of(storage::close_team_admission_inner(*db, "r1", "[]", 10, false));
    expect_ok(storage::finish_team_admission_close(*db, "r1", 20));
    value_of(storage::close_team_admission_inner(*db, "r1", "[]", 10, false));
    // Sets the epoch directly, so the checks do not depend on how far the closes above moved it.
    // Epoch 2 then fails and epoch 3 passes.
    exec("UPDATE team_run_control SET cancellation_epoch = 3");
    EXPECT_EQ(error_of(storage::ensure_recovered_team_turn(*db, recovery("tt-r", "w1", 2))),
              "Database error: Recovered Team turn epoch 2 does not match durable epoch 3");
    EXPECT_TRUE(value_of(storage::ensure_recovered_team_turn(*db, recovery("tt-r", "w1", 3))));
    // Asking again while tt-r is open returns false without an error and stores nothing, so
    // recovery can be repeated without giving the member a second open turn.
    EXPECT_FALSE(value_of(storage::ensure_recovered_team_turn(*db, recovery("tt-r2", "w1", 3))));
    EXPECT_EQ(query("SELECT id, provider_turn_id, turn_kind, rework, status, input_tokens FROM team_turn_ledger"),
              (std::vector<std::string>{"'tt-r'|'root'|'recovery'|1|'active'|NULL"}));
}

TEST_F(TeamTurns, NativeChildTurnsInheritTheirParent) {
    // "root" marks a member's own turn, so a sub-agent may not use it as its id, or the two kinds
    // of row could not be told apart.
    EXPECT_EQ(error_of(storage::observe_native_child_turn(*db, "tt-c", "r1", "w1", "root", std::nullopt, 1)),
              "Database error: Native child attribution requires non-empty, non-root identity");
    EXPECT_EQ(error_of(storage::observe_native_child_turn(*db, "tt-c", "r1", " ", "c1", std::nullopt, 1)),
              "Database error: Native child attribution requires non-empty, non-root identity");
    EXPECT_EQ(error_of(storage::observe_native_child_turn(*db, "tt-c", "r9", "w1", "c1", std::nullopt, 1)),
              "Database error: Team run r9 has no durable native-child fence");

    auto parent = turn("tt-1", "r1", "w1");
    // Differs from the usual generation of 1, so finding 4 in the child row proves that it was
    // copied from the parent.
    parent.assignment_generation = 4;
    expect_ok(storage::begin_team_turn(*db, parent));
    value_of(storage::close_team_admission_inner(*db, "r1", "[]", 2050, false));  // epoch 1, admission closing
    // An ordinary turn would be refused while admission is closing, but a sub-agent that is
    // already running is still recorded. The first flag says that a row was added, the second that
    // the row is active.
    EXPECT_EQ(
        value_of(storage::observe_native_child_turn(*db, "tt-c", "r1", "w1", "c1", std::string_view("mini"), 2100)),
        (storage::NativeChildObservation{true, true}));
    // Role, task, generation, effort and mode come from the parent turn, and the model from the
    // call. The epoch is the run's current 1, not the 0 under which the parent began.
    EXPECT_EQ(value("SELECT member_role, task_id, assignment_generation, turn_kind, model, effort, mode, rework, "
                    "cancellation_epoch, started_at FROM team_turn_ledger WHERE id = 'tt-c'"),
              "'worker'|'r1:t1'|4|'native_child'|'mini'|'high'|'standard'|1|1|2100");
    // The child is recognised by run, member and its own id, so offering another row id adds
    // nothing and reports the existing active row.
    EXPECT_EQ(value_of(storage::observe_native_child_turn(*db, "tt-c2", "r1", "w1", "c1", std::nullopt, 2200)),
              (storage::NativeChildObservation{false, true}));

    // Totals never shrink; a blank model changes nothing.
    EXPECT_TRUE(value_of(storage::update_native_child_turn(*db, "r1", "w1", "c1", std::nullopt, 100)));
    EXPECT_TRUE(value_of(storage::update_native_child_turn(*db, "r1", "w1", "c1", std::nullopt, std::nullopt)));
    EXPECT_TRUE(value_of(storage::update_native_child_turn(*db, "r1", "w1", "c1", std::string_view(" "), 80)));
    EXPECT_EQ(value("SELECT model, provider_reported_tokens FROM team_turn_ledger WHERE id = 'tt-c'"), "'mini'|100");
    EXPECT_FALSE(value_of(storage::update_native_child_turn(*db, "r1", "w1", "never", std::nullopt, 1)));
    EXPECT_EQ(error_of(storage::update_native_child_turn(*db, "r1", "w1", "c1", std::nullopt, kTooBig)),
              "Database error: Native child provider token count exceeds SQLite INTEGER");

    // The allowed closing statuses are checked for sub-agents too, and this one is refused
    // although the child has an open row.
    EXPECT_EQ(error_of(storage::finish_native_child_turn(*db, "r1", "w1", "c1", "dispatch_failed", std::nullopt,
                                                         std::nullopt, 1)),
              "Database error: Invalid terminal native child status dispatch_failed");
    // Finishing can still replace the model and raise the total, here from 100 to 150. Completion
    // at 2000 precedes the start at 2100, so the duration is held at 0.
    auto done = value_of(
        storage::finish_native_child_turn(*db, "r1", "w1", "c1", "completed", std::string_view("max"), 150, 2000));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->model, "max");
    EXPECT_EQ(done->provider_reported_tokens, 150u);
    EXPECT_EQ(done->duration_ms, 0u);
    EXPECT_FALSE(value_of(
        storage::finish_native_child_turn(*db, "r1", "w1", "c1", "completed", std::nullopt, std::nullopt, 3000)));
    // Seeing a finished child again does not reopen it: both flags are false, for no new row and
    // no active one.
    EXPECT_EQ(value_of(storage::observe_native_child_turn(*db, "tt-c3", "r1", "w1", "c1", std::nullopt, 3100)),
              (storage::NativeChildObservation{false, false}));
    // The two rows are tt-1 and tt-c; the ids tt-c2 and tt-c3 were never stored.
    EXPECT_EQ(count("SELECT 1 FROM team_turn_ledger"), 2u);

    // A finish with "root" closes the member's own turn without touching its counts.
    auto root = value_of(
        storage::finish_native_child_turn(*db, "r1", "w1", "root", "interrupted", std::nullopt, std::nullopt, 4000));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->id, "tt-1");
    EXPECT_EQ(root->input_tokens, std::nullopt);
}

TEST_F(TeamTurns, NativeChildAttributionWithoutARootTurn) {
    struct Case {
        std::string name;
        std::string member_role;  // "" for no member row
        std::string expected;
    };
    // With no root turn to copy from, the role comes from the member row, and only if it is
    // "worker" or "lead". Task, model, effort and mode fall back to 'unknown' and the generation
    // to 0.
    Case const cases[] = {
        {"worker member", "worker", "'worker'|'unknown'|0|'unknown'|'unknown'|'unknown'"},
        {"lead member", "lead", "'lead'|'unknown'|0|'unknown'|'unknown'|'unknown'"},
        {"odd member role", "observer", "'unknown'|'unknown'|0|'unknown'|'unknown'|'unknown'"},
        {"no member row", "", "'unknown'|'unknown'|0|'unknown'|'unknown'|'unknown'"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, s1 to s4, keeps one case's member and ledger rows from
        // affecting the next.
        std::string const session = "s" + std::to_string(++n);
        if (!c.member_role.empty())
            exec("INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) VALUES ('m" +
                 session + "', 'r1', '" + session + "', 1, '" + c.member_role + "', 'idle', 1)");
        value_of(storage::observe_native_child_turn(*db, "tt-" + session, "r1", session, "c", std::nullopt, 10));
        EXPECT_EQ(value("SELECT member_role, task_id, assignment_generation, model, effort, mode FROM "
                        "team_turn_ledger WHERE id = 'tt-" +
                        session + "'"),
                  c.expected);
    }
    // The newest closed root turn is the parent when none is open.
    auto older = turn("tt-o", "r1", "s9", 100);
    older.task_id = "old";
    expect_ok(storage::begin_team_turn(*db, older));
    // The older turn has to be closed before the newer one can begin, since a member may have one
    // open root turn at a time.
    value_of(storage::finish_active_team_turn(*db, "r1", "s9", "completed", {}, std::nullopt, 150));
    auto newer = turn("tt-n", "r1", "s9", 200);
    newer.task_id = "new";
    expect_ok(storage::begin_team_turn(*db, newer));
    value_of(storage::finish_active_team_turn(*db, "r1", "s9", "completed", {}, std::nullopt, 250));
    // Both root turns are closed by now, so the choice rests on recency: the one started at 200
    // supplies the task, not the one from 100.
    value_of(storage::observe_native_child_turn(*db, "tt-s9", "r1", "s9", "c", std::nullopt, 300));
    EXPECT_EQ(value("SELECT task_id FROM team_turn_ledger WHERE id = 'tt-s9'"), "'new'");
}

TEST_F(TeamTurns, RowsReadNegativeCountsAsZeroAndListInOrder) {
    // Two turns share the start time 100 and are stored in reverse id order, so the listing has to
    // break the tie by id. The one starting at 50 comes first although it is stored last.
    expect_ok(storage::begin_team_turn(*db, turn("tt-b", "r1", "w1", 100)));
    expect_ok(storage::begin_team_turn(*db, turn("tt-a", "r1", "w2", 100)));
    expect_ok(storage::begin_team_turn(*db, turn("tt-0", "r1", "w3", 50)));
    // A negative count is read as 0 and does not fail the listing, unlike a negative generation on
    // the task board. Counts that are NULL stay absent.
    exec("UPDATE team_turn_ledger SET input_tokens = -5, rework = 1 WHERE id = 'tt-a'");
    auto rows = value_of(storage::list_team_turns(*db, "r1"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "tt-0");
    EXPECT_EQ(rows[1].id, "tt-a");
    EXPECT_EQ(rows[1].input_tokens, 0u);
    EXPECT_EQ(rows[2].id, "tt-b");
    // The text is compared whole, so key names and their order are fixed too. Absent values are
    // written as null, not left out.
    EXPECT_EQ(dump_json(storage::team_turn_json(rows[1])),
              R"({"id":"tt-a","runId":"r1","sessionId":"w2","providerTurnId":"root","memberRole":"worker",)"
              R"("taskId":"r1:t1","assignmentGeneration":1,"turnKind":"assignment","model":"gpt-5","effort":"high",)"
              R"("mode":"standard","rework":true,"status":"active","inputTokens":0,"outputTokens":null,)"
              R"("reasoningTokens":null,"cachedInputTokens":null,"providerReportedTokens":null,"durationMs":null,)"
              R"("cancellationEpoch":0,"startedAt":100,"completedAt":null})");
    // An unknown run gives an empty list, not an error.
    EXPECT_TRUE(value_of(storage::list_team_turns(*db, "r9")).empty());
    // SQLite keeps text that is not a number even in an INTEGER column, so the update succeeds and
    // the reader meets the wrong type. One such row fails the whole listing.
    exec("UPDATE team_turn_ledger SET started_at = 'soon' WHERE id = 'tt-b'");
    EXPECT_TRUE(error_of(storage::list_team_turns(*db, "r1")).starts_with("Database error: Team turn row failed: "));
}

}  // namespace
}  // namespace ravel::test
