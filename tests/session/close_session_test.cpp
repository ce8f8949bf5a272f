/*
 * Drives close_session against a fixture that supplies the shell, terminals, processes and a
 * session store, then checks both what it returns and what it leaves behind. A typical test stores
 * a row, remembers a live record, publishes a process for the same id, closes, and compares the
 * result, the row, the live tables and the progress events. Plain and strict closes are told apart
 * throughout: a plain close tolerates a kept worktree, while a strict one explains why it is still
 * there or refuses up front. Records for a second session named "other" show whether cleanup stays
 * within the closed id.
 */
#include "session/close_session.h"

#include "close_fixture.h"
#include "session/session_lifecycle.h"
#include "storage/session_store.h"

namespace ravel::session::close_test {
namespace {

struct CloseSessionTest : CloseFixture {
    std::string const id = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";

    /// A live, stored isolated session on its own checkout.
    fs::path isolated_session(std::string const& session_id, std::string const& branch,
                              SessionStatus status = SessionStatus::Connected) {
        // The checkout has to exist before either record is built, because the stored row and the
        // live record must carry the same worktree path.
        fs::path const wt = checkout(branch);
        PersistedSession row;
        row.id = session_id;
        row.project_path = project().string();
        row.status = std::string(session_status_text(status));
        row.isolation = "worktree";
        row.worktree_path = wt.string();
        row.branch = branch;
        // The resume token is set only on the stored row and the model only on the live record, so
        // a test can tell which side supplied a value found in the closed row.
        row.cli_session_id = "cli-stored";
        store(row);
        SessionInfo info;
        info.id = session_id;
        info.project_path = project().string();
        info.status = status;
        info.model = "opus";
        info.isolation = "worktree";
        info.worktree_path = wt.string();
        info.branch = branch;
        remember(info);
        return wt;
    }

    // Both options are plain bools passed by position, with terminals_stopped first, so swapping
    // them would still compile. The tests here pass only strict and leave terminals_stopped false.
    std::expected<CloseSessionResult, std::string> close(bool strict, bool terminals_stopped = false) {
        return close_session(app, *state, terminals, languages, id, CloseSessionOptions{terminals_stopped, strict});
    }

    // Reduces this session's progress events to (percent, stage) pairs in the order the shell
    // returns them, so a test can compare the whole sequence or just its length.
    std::vector<std::pair<int, std::string>> progress() const {
        std::vector<std::pair<int, std::string>> out;
        for (auto const& e : shell->events("session-close-progress-" + id))
            out.emplace_back(e.payload["percent"].get<int>(), e.payload["stage"].get<std::string>());
        return out;
    }
};

TEST_F(CloseSessionTest, APlainCloseStopsTheAgentKeepsTheWorktreeAndRecordsTheClose) {
    fs::path const wt = isolated_session(id, "feature");
    publish(id, wt);
    pid_t const pid = child_pid(0);
    // This live token differs from the stored "cli-stored". The row must end up with "cli-live",
    // which proves that the close saves the newer token before dropping the table entry.
    state->cli_session_ids.lock()->insert_or_assign(id, "cli-live");
    state->pending_control_requests.lock()->insert_or_assign("req-1", PendingControlRequest{id, {}});
    // Entries owned by "other" are the controls: they must survive, so a cleanup that emptied a
    // whole table would fail here.
    state->pending_control_requests.lock()->insert_or_assign("req-2", PendingControlRequest{"other", {}});
    ModeAck ack;
    auto acknowledged = ack.get_future();
    // The acknowledgement is filed under the request id, not the session id, so the control
    // request with the same key is what ties it to this session. Moving it in leaves the table as
    // its owner, and the future breaks once the entry is dropped.
    state->pending_mode_acks.lock()->insert_or_assign("req-1", std::move(ack));
    state->codex_service_tiers.lock()->insert_or_assign(id, "priority");
    state->pending_verifications.remember(PendingVerification{.session_id = id, .tool_call_id = "call-1"});
    // Both verifications use the id "call-1", so removing by tool call alone would also take the
    // other session's entry.
    state->pending_verifications.remember(PendingVerification{.session_id = "other", .tool_call_id = "call-1"});
    (void)state->session_message_locks.reserve(id);  // a prompt was sent and answered
    // This reservation stays in a variable and is held across the close, unlike the one above,
    // which is given up at once. That is why exactly one lock remains at the end.
    auto other_prompt = state->session_message_locks.reserve("other");
    // Held weakly on purpose: a shared_ptr here would keep the gate alive and expired() could not
    // become true. The other session's gate is held strongly so that its identity can be compared
    // after the close.
    std::weak_ptr<SessionTerminalGate> const gate = terminals.gate_for_session(id);
    std::shared_ptr<SessionTerminalGate> const other_gate = terminals.gate_for_session("other");

    auto result = close(false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (CloseSessionResult{true, true, CloseSessionWorktreeSweep::Skipped, std::nullopt}));
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(published(id));
    EXPECT_TRUE(fs::exists(wt));
    auto stored = row(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "closed");
    EXPECT_EQ(stored->cli_session_id, "cli-live");
    // The stored row had no model, so this value was copied from the live record while closing.
    EXPECT_EQ(stored->model, "opus");
    EXPECT_TRUE(stored->closed_at);
    EXPECT_EQ(state->sessions.lock()->at(id).status, SessionStatus::Closed);
    EXPECT_FALSE(state->cli_session_ids.lock()->contains(id));
    EXPECT_FALSE(state->codex_service_tiers.lock()->contains(id));
    EXPECT_FALSE(state->pending_control_requests.lock()->contains("req-1"));
    EXPECT_TRUE(state->pending_control_requests.lock()->contains("req-2"));
    EXPECT_FALSE(state->pending_verifications.contains(id, "call-1"));
    EXPECT_TRUE(state->pending_verifications.contains("other", "call-1"));
    EXPECT_EQ(state->session_message_locks.size(), 1u);  // only the other session's lock is left
    EXPECT_TRUE(gate.expired());  // its terminal gate went with it
    EXPECT_EQ(terminals.gate_for_session("other"), other_gate);
    EXPECT_THROW(acknowledged.get(), std::future_error);  // the waiter sees a closed channel
    // The whole sequence is compared, so adding, dropping or reordering a stage, or changing a
    // percentage, requires an edit here.
    std::vector<std::pair<int, std::string>> const want = {{68, "Stopping agent"},
                                                           {76, "Closing workspace writers"},
                                                           {84, "Cleaning workspace"},
                                                           {94, "Saving session state"},
                                                           {100, "Closed"}};
    EXPECT_EQ(progress(), want);
    // The lifecycle claim is released again.
    EXPECT_TRUE(claim_session_lifecycle(*state, id));
}

// Automatic sweeps keep every checkout, so a strict close reports the kept
// worktree; once the checkout is gone a repeated strict close is proven.
TEST_F(CloseSessionTest, AStrictCloseReportsAKeptWorktreeAndARepeatIsProvenOnceItIsGone) {
    fs::path const wt = isolated_session(id, "feature");
    publish(id, wt);
    auto result = close(true);
    ASSERT_TRUE(result) << result.error();
    // Both flags are true even though the worktree stayed: a kept checkout does not undo the
    // close, it only adds the sweep outcome and a message.
    EXPECT_EQ(*result,
              (CloseSessionResult{true, true, CloseSessionWorktreeSweep::KeptDebris,
                                  "The source worktree was not removed (Some(KeptDebris)); the branch was kept."}));
    EXPECT_TRUE(fs::exists(wt));
    EXPECT_FALSE(alive(child_pid(0)));
    EXPECT_EQ(progress().back(), (std::pair<int, std::string>{100, "Closed"}));

    // git removes the directory together with its worktree registration. Without --force it
    // refuses a checkout with changes, so this step also depends on the close having left the tree
    // unmodified.
    repo->git({"worktree", "remove", wt.string()});
    std::size_t const events = progress().size();
    auto again = close(true);
    ASSERT_TRUE(again) << again.error();
    // Removed describes the state found, since the test itself deleted the checkout. The repeat
    // also publishes no progress, which the unchanged event count shows.
    EXPECT_EQ(*again, (CloseSessionResult{true, true, CloseSessionWorktreeSweep::Removed, std::nullopt}));
    EXPECT_EQ(progress().size(), events);
}

// Each case must fail in the preflight, so besides the returned reason the test checks that the
// process still runs, its handle is still published and no progress was sent.
TEST_F(CloseSessionTest, AStrictCloseRefusesBeforeStoppingAnything) {
    struct Case {
        char const* name;
        std::function<void(CloseSessionTest&)> arrange;
        CloseSessionResult want;
    };
    Case const cases[] = {
        {"no live record", [](CloseSessionTest&) {},
         CloseSessionResult::preflight_failure(std::nullopt, "Strict cleanup requires an isolated session worktree.")},
        {"dirty checkout",
         [](CloseSessionTest& t) {
             fs::path const wt = t.isolated_session(t.id, "dirty");
             // One untracked file is enough to make the checkout count as dirty.
             test::write_text(wt / "new.txt", "x");
         },
         CloseSessionResult::preflight_failure(
             CloseSessionWorktreeSweep::KeptDirty,
             "The source worktree is not safe to remove (KeptDirty); it was kept intact.")},
        {"shared checkout",
         [](CloseSessionTest& t) {
             fs::path const wt = t.isolated_session(t.id, "shared");
             SessionInfo other;
             other.id = "other";
             other.status = SessionStatus::Idle;
             // The trailing slash makes the two path strings differ, so the sharing check has to
             // see past spelling to find the common worktree.
             other.worktree_path = wt.string() + "/";
             t.remember(other);
         },
         CloseSessionResult::preflight_failure(CloseSessionWorktreeSweep::Shared,
                                               "The source worktree is still owned by another open session.")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and one id. Clearing the live records keeps a session
        // arranged by an earlier case from deciding a later one.
        state->sessions.lock()->clear();
        c.arrange(*this);
        publish(id);
        // Each pass publishes another child, so the newest is the one to watch; index 0 would stay
        // on the first case's process.
        pid_t const pid = children.back()->pid;
        auto result = close(true);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.want);
        EXPECT_TRUE(alive(pid));
        EXPECT_TRUE(published(id));
        EXPECT_TRUE(progress().empty());
        // A refused close leaves the handle in place, so it is erased by hand before the next case
        // publishes its own.
        state->process_handles.lock()->erase(id);
    }
}

// Here the other user of the worktree exists only as a stored row, whereas the strict "shared
// checkout" case has it only as a live record. Between them they show that both sources are
// consulted.
TEST_F(CloseSessionTest, APlainCloseKeepsAWorktreeAnotherOpenSessionStillUses) {
    fs::path const wt = isolated_session(id, "handover");
    PersistedSession other;
    other.id = "other";
    other.project_path = project().string();
    other.status = "idle";
    other.isolation = "worktree";
    other.worktree_path = wt.string();
    other.branch = "handover";
    store(other);
    auto result = close(false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->worktree_sweep, CloseSessionWorktreeSweep::Shared);
    // No process was published in this test, and a session without one still counts as
    // process_closed.
    EXPECT_TRUE(result->process_closed && result->session_persisted);
}

// Only the stored row exists: no live record, process or worktree. The sweep is therefore nullopt
// rather than Skipped, and with no live token to replace it, "cli-stored" stays in the closed row.
TEST_F(CloseSessionTest, ASessionLeftByARestartIsClosedAndKeepsItsResumeToken) {
    PersistedSession stored;
    stored.id = id;
    stored.project_path = "/nonexistent/project";
    stored.status = "connected";
    stored.cli_session_id = "cli-stored";
    store(stored);
    auto result = close(false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (CloseSessionResult{true, true, std::nullopt, std::nullopt}));
    auto closed = row(id);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, "closed");
    EXPECT_EQ(closed->cli_session_id, "cli-stored");
}

TEST_F(CloseSessionTest, AProcessThatCannotBeProvenGoneKeepsTheRowOpen) {
    isolated_session(id, "stuck");
    auto script = publish(id);
    script->keep_record = true;
    auto plain = close(false);
    ASSERT_FALSE(plain);
    // rfind with position 0 is a prefix test, so the detail after the colon is left open.
    EXPECT_EQ(plain.error().rfind("Could not prove the session process stopped: ", 0), 0u) << plain.error();
    EXPECT_EQ(row(id)->status, "connected");
    EXPECT_NE(state->sessions.lock()->at(id).status, SessionStatus::Closed);

    // The same failure takes another shape in strict mode: a result with both flags false instead
    // of an error. The row must stay "connected" either way, since closing it would hide a process
    // that may still run.
    auto strict = close(true);
    ASSERT_TRUE(strict) << strict.error();
    EXPECT_FALSE(strict->process_closed);
    EXPECT_FALSE(strict->session_persisted);
    EXPECT_EQ(row(id)->status, "connected");
}

TEST_F(CloseSessionTest, OwnedOrBusySessionsAreRefusedUnchanged) {
    isolated_session(id, "busy");
    {
        // The claim lives only in this inner block. It has to be released before the ownership
        // check below, or that close would be refused as busy instead.
        auto claim = claim_session_lifecycle(*state, id);
        ASSERT_TRUE(claim);
        auto busy = close(false);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), "A lifecycle transition is already in progress for session " + id);
    }
    own_by_orchestration(id);
    auto owned = close(false);
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error(),
              "An orchestration-owned session cannot be closed through the generic session lifecycle; manage or "
              "cancel its orchestration run instead");
    EXPECT_EQ(row(id)->status, "connected");
    EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace ravel::session::close_test
