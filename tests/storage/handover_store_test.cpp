// The handover run ledger: reservation with chained predecessors, the
// update rules, interactive completion, recovery snapshots, the listing of
// runs that still hold a workspace, and lineage.
#include <gtest/gtest.h>

#include <string>

#include "storage/handover_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

// Exercises stored handover runs through the store's functions: a reservation claims a source
// session and a workspace, updates move the run through phases and statuses, and loads show what
// was kept. The central rule is succession. A run whose target session is the source of the next
// reservation yields the workspace once the target owns it, and takes it back when the successor
// is cancelled or completed. Refusals are compared by message text, so the wording and the
// precedence of the checks are held fixed too.
struct HandoverStoreTest : StoreFixture {
    // The workspace string fills both the path and the key, so two calls that leave it at "/w"
    // compete for the same workspace. The branch is left unset.
    HandoverReservation run(std::string id, std::string source, std::optional<std::string> target,
                            std::string workspace = "/w", std::string phase = "preparing",
                            std::string provider = "codex") {
        return HandoverReservation{std::move(id), std::move(source), std::move(target), workspace, workspace,
                                   std::nullopt,  std::move(provider), std::move(phase)};
    }
    std::string status_of(std::string const& id) {
        auto r = value_of(load_handover_run(*db, id));
        return r ? r->status : std::string("<none>");
    }
    std::vector<std::string> active_listing() {
        std::vector<std::string> out;
        for (auto const& r : value_of(load_active_handover_runs(*db))) out.push_back(r.run_id + ":" + r.status);
        return out;
    }
};

// r1 hands A to B and r2 hands B to C in the same workspace. Because r1 is already target_owned,
// reserving r2 completes it instead of colliding with it; cancelling r2 then undoes that.
TEST_F(HandoverStoreTest, ChainedHandoverSupersedesAndReactivatesThePredecessor) {
    EXPECT_TRUE(active_listing().empty());
    auto first = value_of(reserve_handover_run_with_workspace_key(*db, run("r1", "A", "B", "/w", "target_owned")));
    EXPECT_EQ(first.status, "active");
    EXPECT_EQ(first.target_session_id, "B");
    EXPECT_FALSE(first.recovery_snapshot);

    value_of(reserve_handover_run_with_workspace_key(*db, run("r2", "B", "C")));
    EXPECT_EQ(status_of("r1"), "completed");
    // r1 is listed only while it is itself a successor of some run.
    EXPECT_EQ(active_listing(), (std::vector<std::string>{"r2:active"}));

    // No target is passed, which means "leave it as stored" and not "clear it"; the check for "C"
    // below depends on this.
    auto cancelled = value_of(update_handover_run(*db, "r2", std::nullopt, "pre_ack", "cancelled"));
    EXPECT_EQ(cancelled.status, "cancelled");
    EXPECT_EQ(cancelled.target_session_id, "C") << "the stored target is kept";
    EXPECT_EQ(status_of("r1"), "active");
    // The cancelled r2 still appears, because it is the successor of r1. A terminal status alone
    // does not drop a run from this listing.
    EXPECT_EQ(active_listing(), (std::vector<std::string>{"r1:active", "r2:cancelled"}));
}

// Three separate claims can collide: the workspace, the source session and the run id. The
// attempts for r3 and the second r1 use their own workspaces, so the refusal must come from the
// source "A" and from the id.
TEST_F(HandoverStoreTest, OwnershipConflictsAreRefusedAndChangeNothing) {
    value_of(reserve_handover_run_with_workspace_key(*db, run("r1", "A", "B", "/w", "pre_ack")));
    // Still pre_ack: not superseded, so the workspace stays taken.
    auto chained = reserve_handover_run_with_workspace_key(*db, run("r2", "B", "C"));
    // Just the prefix is compared, since the text after it comes from the failure underneath.
    EXPECT_TRUE(error_of(chained).starts_with("Database error: Reserve handover run failed: ")) << error_of(chained);
    auto same_source = reserve_handover_run_with_workspace_key(*db, run("r3", "A", std::nullopt, "/other"));
    EXPECT_TRUE(error_of(same_source).starts_with("Database error: Reserve handover run failed: "));
    auto same_id = reserve_handover_run_with_workspace_key(*db, run("r1", "Z", std::nullopt, "/z"));
    EXPECT_TRUE(error_of(same_id).starts_with("Database error: Reserve handover run failed: "));
    EXPECT_EQ(active_listing(), (std::vector<std::string>{"r1:active"}));
    // The phase is read back as well, because a reused id that overwrote the row could still leave
    // the listing looking the same.
    EXPECT_EQ(value_of(load_handover_run(*db, "r1"))->phase, "pre_ack");
}

TEST_F(HandoverStoreTest, ReservationValuesAreChecked) {
    struct Case {
        HandoverReservation value;
        char const* error;
    };
    auto base = run("r", "A", std::nullopt);
    // Works on a copy of base, so a case differs from a valid reservation in one field and its
    // error can be traced to that field.
    auto with = [&](auto change) {
        auto v = base;
        change(v);
        return v;
    };
    Case const cases[] = {
        {with([](auto& v) { v.run_id = "  "; }), "Invalid handover run: run_id must not be empty"},
        {with([](auto& v) { v.source_session_id = ""; }), "Invalid handover run: source_session_id must not be empty"},
        {with([](auto& v) { v.target_session_id = " "; }),
         "Invalid handover run: target_session_id must not be blank when provided"},
        {with([](auto& v) { v.source_branch = ""; }),
         "Invalid handover run: source_branch must not be blank when provided"},
        {with([](auto& v) { v.target_provider = " codex"; }), "Invalid handover run: unsupported target_provider  codex"},
        {with([](auto& v) { v.phase = "done"; }), "Invalid handover run: unsupported phase done"},
    };
    // The leading space in " codex" is kept in the message, hence the two spaces there: the
    // provider is matched as given, without trimming.
    for (auto const& c : cases) EXPECT_EQ(error_of(reserve_handover_run_with_workspace_key(*db, c.value)),
                                          std::string("Database error: ") + c.error);
    EXPECT_TRUE(active_listing().empty());
}

// The steps run in order against the same r1 and build on each other. The accepted ones take it
// from preparing to target_owned with B, then to target_verified, then to cancelled; a refused
// step must leave the state that the next one expects. Reordering them changes which rule answers.
TEST_F(HandoverStoreTest, UpdateRules) {
    value_of(reserve_handover_run_with_workspace_key(*db, run("r1", "A", std::nullopt, "/w", "preparing", "claude_code")));
    struct Step {
        std::optional<std::string> target;
        char const* phase;
        char const* status;
        char const* error;  // nullptr: accepted
    };
    Step const steps[] = {
        {std::nullopt, "target_verified", "active", "Handover run r1 can verify only an active target-owned identity"},
        {"B", "target_owned", "active", nullptr},
        {"C", "target_owned", "active", "Handover run r1 already owns a different target session"},
        {"B", "target_owned", "completed",
         "Interactive claude_code handover ownership cannot be released as completed; keep it active/target_owned"},
        {"B", "target_verified", "active", nullptr},
        {std::nullopt, "target_verified", "active", "Handover run r1 can verify only an active target-owned identity"},
        {std::nullopt, "uncertain", "active", "Handover run r1 cannot downgrade verified ownership"},
        {std::nullopt, "target_owned", "cancelled", nullptr},
        {std::nullopt, "target_owned", "failed", "Handover run r1 is already terminal (cancelled)"},
        {std::nullopt, "nowhere", "failed", "Invalid handover run: unsupported phase nowhere"},
        {std::nullopt, "pre_ack", "paused", "Invalid handover run: unsupported status paused"},
    };
    // The last two steps hit a run that is already cancelled, yet they report the bad phase and
    // status. Values are therefore checked before the terminal rule.
    for (auto const& s : steps) {
        SCOPED_TRACE(std::string(s.phase) + "/" + s.status);
        auto r = update_handover_run(*db, "r1", s.target, s.phase, s.status);
        if (s.error)
            EXPECT_EQ(error_of(r), std::string("Database error: ") + s.error);
        else
            EXPECT_TRUE(r) << error_of(r);
    }
    EXPECT_EQ(error_of(update_handover_run(*db, "nope", std::nullopt, "pre_ack", "active")),
              "Database error: Handover run not found: nope");
    // An OpenCode run may end as completed through an update.
    value_of(reserve_handover_run_with_workspace_key(*db, run("r2", "X", std::nullopt, "/x", "pre_ack", "opencode")));
    EXPECT_EQ(value_of(update_handover_run(*db, "r2", std::nullopt, "pre_ack", "completed")).status, "completed");
}

// The run must reach target_owned before it can be completed this way. r1 is moved there by an
// update, which also lets r2 supersede it.
TEST_F(HandoverStoreTest, InteractiveCompletionNeedsATargetPhase) {
    value_of(reserve_handover_run_with_workspace_key(*db, run("r1", "A", "B", "/w", "pre_ack")));
    EXPECT_EQ(error_of(complete_interactive_handover_run(*db, "r1")),
              "Database error: Handover run r1 is not an active interactive target-owned run");
    value_of(update_handover_run(*db, "r1", std::nullopt, "target_owned", "active"));
    value_of(reserve_handover_run_with_workspace_key(*db, run("r2", "B", "C", "/w", "target_owned")));
    // Stops here on failure: if r1 had not been superseded, the later "active" check would pass
    // without showing any reactivation.
    ASSERT_EQ(status_of("r1"), "completed");
    EXPECT_EQ(value_of(complete_interactive_handover_run(*db, "r2")).status, "completed");
    EXPECT_EQ(status_of("r1"), "active") << "the predecessor holds the workspace again";
    EXPECT_EQ(error_of(complete_interactive_handover_run(*db, "r9")), "Database error: Handover run not found: r9");
}

TEST_F(HandoverStoreTest, RecoverySnapshotIsCheckedAgainstTheRun) {
    value_of(reserve_handover_run_with_workspace_key(*db, run("r1", "A", std::nullopt)));
    // run_extra is pasted behind the source id and so has to start with a comma. The version is
    // text so that "1.0" can be tried, which is refused although it equals 1 as a number. The
    // phase "executing" differs from the stored "preparing", and the snapshot is still accepted.
    auto snapshot = [](std::string run_extra, std::string composer, std::string version = "1") {
        return "{\"version\":" + version + ",\"run\":{\"id\":\"r1\",\"sourceSessionId\":\"A\"" + run_extra +
               ",\"target\":{\"provider\":\"codex\",\"model\":\"m\"},\"phase\":\"executing\"},\"composer\":" +
               composer + "}";
    };
    std::string const good_composer = "{\"draft\":\"\",\"attachments\":[]}";
    struct Case {
        std::string text;
        char const* error;
    };
    std::string twenty = "[", twenty_one;
    for (int i = 0; i < 20; ++i) twenty += (i ? ",0" : "0");
    // Copied before the closing bracket is added: the twenty zeros gain ",0]" to make 21 entries,
    // one above the accepted count.
    twenty_one = twenty + ",0]";
    twenty += "]";
    Case const cases[] = {
        {"", "Invalid handover recovery snapshot: payload is empty or exceeds 512 KiB"},
        {snapshot("", good_composer, "2"), "Invalid handover recovery snapshot: unsupported version"},
        {snapshot("", good_composer, "1.0"), "Invalid handover recovery snapshot: unsupported version"},
        {"{\"version\":1}", "Invalid handover recovery snapshot: run is missing"},
        {snapshot(",\"targetSessionId\":\"B\"", good_composer),
         "Invalid handover recovery snapshot: durable identity/configuration mismatch"},
        {snapshot("", "[]"), "Invalid handover recovery snapshot: composer is missing"},
        {snapshot("", "{\"draft\":\"\",\"attachments\":" + twenty_one + "}"),
         "Invalid handover recovery snapshot: composer payload is malformed"},
        {snapshot(",\"targetSessionId\":null", "{\"draft\":\"d\",\"attachments\":" + twenty + "}"), nullptr},
    };
    // The run has no target, so "B" is a mismatch while an explicit null matches. An accepted text
    // must come back unchanged, character for character.
    for (auto const& c : cases) {
        auto r = save_handover_recovery_snapshot(*db, "r1", c.text);
        if (c.error)
            EXPECT_EQ(error_of(r), std::string("Database error: ") + c.error) << c.text;
        else
            EXPECT_EQ(value_of(std::move(r)).recovery_snapshot, c.text);
    }
    EXPECT_TRUE(error_of(save_handover_recovery_snapshot(*db, "r1", "{")).starts_with(
        "Database error: Invalid handover recovery snapshot JSON: "));

    // Exactly the limit is accepted, one byte more is not.
    auto base = snapshot("", good_composer);
    // Dropping the final brace takes 1 byte, the pad key with its quotes adds 8 and the new ending
    // adds 2. That is 9 more than base, which is why 9 is subtracted from the fill.
    auto padded = base.substr(0, base.size() - 1) + ",\"pad\":\"" +
                  std::string(kHandoverSnapshotMaxBytes - base.size() - 9, 'x') + "\"}";
    ASSERT_EQ(padded.size(), kHandoverSnapshotMaxBytes);
    EXPECT_TRUE(save_handover_recovery_snapshot(*db, "r1", padded));
    // A trailing space keeps the JSON valid, so the size is the sole reason left to refuse it.
    EXPECT_EQ(error_of(save_handover_recovery_snapshot(*db, "r1", padded + " ")),
              "Database error: Invalid handover recovery snapshot: payload is empty or exceeds 512 KiB");
}

// The target session is the key: saving "T" again replaces its row instead of adding one. A target
// without lineage loads as an empty value, not as an error.
TEST_F(HandoverStoreTest, LineageIsReplacedPerTarget) {
    EXPECT_FALSE(value_of(load_handover_lineage(*db, "T")));
    value_of(save_handover_lineage(*db, "T", "S1", "codex", std::nullopt, "first"));
    auto second = value_of(save_handover_lineage(*db, "T", "S2", "claude_code", "opus", "second"));
    EXPECT_EQ(second.source_session_id, "S2");
    EXPECT_EQ(second.source_model, "opus");
    EXPECT_EQ(query("SELECT count(*) FROM handover_lineage"), (std::vector<std::string>{"1"}));

    EXPECT_EQ(error_of(save_handover_lineage(*db, "T", " ", "codex", std::nullopt, "c")),
              "Database error: Invalid handover lineage: source_session_id must not be empty");
    EXPECT_EQ(error_of(save_handover_lineage(*db, "T", "S", "codex", "", "c")),
              "Database error: Invalid handover lineage: source_model must not be blank when provided");
    // The limit is 8 * 1024 * 1024 = 8388608 bytes, and the content may fill it exactly. One more
    // "c" gives the 8388609 named in the message.
    std::string big(kHandoverCheckpointMaxBytes, 'c');
    EXPECT_TRUE(save_handover_lineage(*db, "T", "S", "codex", std::nullopt, big));
    EXPECT_EQ(error_of(save_handover_lineage(*db, "T", "S", "codex", std::nullopt, big + "c")),
              "Database error: Invalid handover lineage: checkpoint_content is 8388609 bytes; maximum is 8388608");
}

}  // namespace
}  // namespace ravel::test
