// The recovery takeover of a session and its exact undo.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/recovery_ownership.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

// Adds a transfer builder and a one-row reader to the shared store fixture. The transfer calls
// hand back a snapshot of the source's earlier lifecycle, which the tests pass on to the rollback.
struct RecoveryOwnershipTest : StoreFixture {
    // The path and branch here match the worktree given to "src" in the tests, so the source
    // passes as the owner of what is being handed over. Passing no source describes a fresh
    // recovery.
    RecoveryTransfer worktree_transfer(std::string target, std::optional<std::string> source) {
        RecoveryTransfer t;
        t.target_session_id = std::move(target);
        t.isolation = "worktree";
        t.worktree_path = "/wt/a";
        t.branch = "zq/a";
        t.source_session_id = std::move(source);
        t.retired_at = "2026-01-01T00:00:00+00:00";
        return t;
    }
    // Reads one row as a single text. Callers join columns with SQL's || operator, so a null
    // column would turn the whole expression null; that is why closed_at is wrapped in coalesce
    // where it may be unset.
    std::string row(std::string const& id, std::string const& columns) {
        auto r = query("SELECT " + columns + " FROM sessions WHERE id = '" + id + "'");
        // A marker for a deleted row, so that a missing row cannot be mistaken for an empty value.
        if (r.empty()) return "<none>";
        std::string text = r.front();  // rows() writes text values quoted
        // Strips one pair of surrounding quotes, so 'closed' in quotes becomes plain closed. The
        // length check keeps a lone quote character from matching as both ends.
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
        return text;
    }
};

TEST_F(RecoveryOwnershipTest, TransferRetiresTheSourceAndRollbackRestoresIt) {
    // The source starts open, pinned and auto-continuing, so the test can see these flags reach
    // the target and, for the first two, come back after the rollback.
    add_session("src", "status = 'connected', was_open = 1, is_pinned = 1, auto_continue = 1, isolation = 'worktree', "
                       "worktree_path = '/wt/a', branch = 'zq/a', cli_session_id = 'cli-1'");
    add_session("tgt", "status = 'starting'");
    auto t = worktree_transfer("tgt", "src");
    t.cli_session_id = "  ";  // blank: the target keeps its own (none)
    auto snapshot = transfer_recovery_session_ownership_with_abandon(*db, t);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    // The outer check above covers failure of the call; this one covers the optional inside it,
    // which is filled because a separate source was retired.
    ASSERT_TRUE(*snapshot);
    EXPECT_EQ((*snapshot)->prior_status, "connected");
    EXPECT_EQ((*snapshot)->retired_status, "closed");
    EXPECT_EQ((*snapshot)->retired_closed_at, t.retired_at);
    // The four digits are was_open, had_activity, is_pinned and auto_continue in that order, all
    // set on the target after the transfer.
    EXPECT_EQ(row("tgt", "isolation || '|' || worktree_path || '|' || branch || '|' || was_open || had_activity || "
                         "is_pinned || auto_continue"),
              "worktree|/wt/a|zq/a|1111");
    // The retired source loses its open and pinned flags but keeps its worktree path, so the
    // record still shows where it worked.
    EXPECT_EQ(row("src", "status || '|' || closed_at || '|' || was_open || is_pinned || '|' || worktree_path"),
              "closed|2026-01-01T00:00:00+00:00|00|/wt/a");

    // Undoing the transfer deletes the target row and puts the source's status, open flag and pin
    // back from the snapshot, with closed_at null again.
    expect_ok(rollback_recovery_session_ownership(*db, "tgt", std::string("src"), *snapshot));
    EXPECT_EQ(row("tgt", "id"), "<none>");
    EXPECT_EQ(row("src", "status || '|' || coalesce(closed_at, 'null') || '|' || was_open || is_pinned"),
              "connected|null|11");
}

// Each transfer below is refused with its own message, and none may leave a partial change. The
// source is already closed, so it cannot itself count as a non-terminal rival.
TEST_F(RecoveryOwnershipTest, RefusalsLeaveBothRowsUntouched) {
    add_session("src", "isolation = 'worktree', worktree_path = '/wt/a', branch = 'zq/a', status = 'closed'");
    add_session("tgt", "status = 'starting'");
    add_session("rival", "status = 'connected', cli_session_id = 'cli-9'");
    // Shares only the branch zq/a with the transfer; its path is /wt/b. That makes it a rival by
    // branch alone.
    add_session("other", "status = 'connected', isolation = 'worktree', worktree_path = '/wt/b', branch = 'zq/a'");
    add_session("elsewhere", "status = 'connected', branch = 'zq/z'", "/q");

    struct Case {
        char const* name;
        RecoveryTransfer transfer;
        std::string error;
    };
    auto base = worktree_transfer("tgt", "src");
    auto blank_path = base;
    blank_path.worktree_path = " ";
    auto shared_branch = base;
    // The path is cleared below while the branch is still assigned, so the branch by itself is
    // enough to refuse a shared transfer.
    shared_branch.isolation = "shared";
    shared_branch.worktree_path.reset();
    shared_branch.branch = "";
    auto capital = base;
    capital.isolation = "Worktree";
    auto rival_cli = base;
    // The padding shows that the conversation id is trimmed before it is compared with the rival's
    // cli-9. This transfer also collides with "other" over the branch, yet the error must name
    // "rival".
    rival_cli.cli_session_id = " cli-9 ";
    auto not_owned = base;
    // A branch no other session uses, so the rival check passes and the comparison with the
    // source's own branch, zq/a, is what fails.
    not_owned.branch = "zq/zz";
    auto missing_source = worktree_transfer("tgt", "ghost");
    // Moves off zq/a for the same reason: otherwise "other" would also be a ground for refusal.
    missing_source.branch = "zq/zz";
    Case const cases[] = {
        {"blank path", blank_path, "Database error: Worktree recovery ownership requires a non-empty path and branch"},
        {"shared with branch", shared_branch,
         "Database error: Shared recovery ownership cannot include a worktree path or branch"},
        {"case matters", capital, "Database error: Unsupported recovery isolation mode: Worktree"},
        {"rival conversation", rival_cli, "Database error: Recovery identity is already owned by non-terminal session rival"},
        {"rival branch", base, "Database error: Recovery identity is already owned by non-terminal session other"},
        {"source lacks path", not_owned, "Database error: Recovery source src does not own target tgt's worktree branch"},
        {"missing source", missing_source, "Database error: Recovery source session ghost was not found"},
    };
    // Taken once and compared after every case, since all the cases run against the same rows and
    // each relies on the previous one having changed nothing.
    std::string const before = row("tgt", "isolation || was_open") + row("src", "status || was_open");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(transfer_recovery_session_ownership_with_abandon(*db, c.transfer)), c.error);
        EXPECT_EQ(row("tgt", "isolation || was_open") + row("src", "status || was_open"), before);
    }
}

// The rival is registered under the symlink and the transfer names the real directory. Their
// branches differ, so only resolving both paths to the same place can produce the refusal.
TEST_F(RecoveryOwnershipTest, ALinkedCheckoutPathCountsAsTheSameWorkspace) {
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    add_session("tgt", "status = 'starting'");
    add_session("rival", "status = 'idle', isolation = 'worktree', worktree_path = '" + (dir / "link").string() +
                             "', branch = 'other'");
    auto t = worktree_transfer("tgt", std::nullopt);
    t.worktree_path = (dir / "real").string();
    EXPECT_EQ(error_of(transfer_recovery_session_ownership_with_abandon(*db, t)),
              "Database error: Recovery identity is already owned by non-terminal session rival");
}

// When source and target are the same session, nothing is retired. The row takes the new
// conversation id and keeps its pin and status, and the snapshot comes back empty.
TEST_F(RecoveryOwnershipTest, SameSessionRecoveryRebindsInPlace) {
    add_session("s", "status = 'idle', is_pinned = 1, cli_session_id = 'cli-old'");
    auto t = worktree_transfer("s", std::string("s"));
    t.cli_session_id = "cli-new";
    auto snapshot = transfer_recovery_session_ownership_with_abandon(*db, t);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_FALSE(*snapshot);
    EXPECT_EQ(row("s", "cli_session_id || '|' || is_pinned || '|' || status"), "cli-new|1|idle");
    // Rolling back such a recovery needs no snapshot and must not delete the row, because the
    // target is also the original session.
    expect_ok(rollback_recovery_session_ownership(*db, "s", std::string("s"), std::nullopt));
    EXPECT_EQ(row("s", "id"), "s");
}

TEST_F(RecoveryOwnershipTest, RollbackRefusesASourceChangedSinceItsRetirement) {
    add_session("src", "status = 'connected', was_open = 1, isolation = 'worktree', worktree_path = '/wt/a', "
                       "branch = 'zq/a'");
    add_session("tgt", "status = 'starting'");
    auto snapshot = transfer_recovery_session_ownership_with_abandon(*db, worktree_transfer("tgt", "src"));
    ASSERT_TRUE(snapshot && *snapshot);
    // Simulates the source being reopened after its retirement. The snapshot recorded it as
    // closed, so restoring over it would discard the newer state.
    exec("UPDATE sessions SET status = 'connected' WHERE id = 'src'");
    EXPECT_EQ(error_of(rollback_recovery_session_ownership(*db, "tgt", std::string("src"), *snapshot)),
              "Database error: Restore recovery source src failed: lifecycle no longer matches the retired snapshot");
    EXPECT_EQ(row("tgt", "id"), "tgt");  // the whole rollback was undone

    // A source and its snapshot must come together: a separate source without a snapshot is
    // refused, and so is a snapshot without a source.
    EXPECT_EQ(error_of(rollback_recovery_session_ownership(*db, "tgt", std::string("src"), std::nullopt)),
              "Database error: Recovery rollback for source src is missing its lifecycle snapshot");
    EXPECT_EQ(error_of(rollback_recovery_session_ownership(*db, "tgt", std::nullopt, *snapshot)),
              "Database error: Fresh recovery rollback received an unexpected source snapshot");
}

}  // namespace
}  // namespace ravel::test
