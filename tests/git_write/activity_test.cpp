/*
 * Covers the stored history of Git operations and the guarded frame that runs a write. An
 * operation is recorded with an optional undo token, and that token decides whether the entry can
 * be recovered later. Recovery moves an entry from "available" to "recovered" or "rejected", with
 * "recovering" as the claimed state in between. The last tests put a supervised integration in the
 * way and make an operation throw, to check what is left behind.
 */
#include <gtest/gtest.h>

#include "git/git_operation_json.h"
#include "git_write/git_activity.h"
#include "git_write/guarded_frame.h"
#include "git_write/merge.h"
#include "runtime/task_pool.h"
#include "settings/worktree_roots.h"
#include "storage/git_operation_records.h"
#include "worktree/worktree_fixture.h"

namespace ravel::test {
namespace {

using git::GitErrorKind;
using git_write::RecordGitOperationInput;

struct Activity : StateFixture {
    std::string path() const { return project().string(); }

    // The padded and blank fields are deliberate: every record built here also passes through the
    // normalising that the first test checks.
    RecordGitOperationInput input(std::optional<std::string> token, std::string status = "succeeded") {
        RecordGitOperationInput in;
        in.project_path = "  " + path() + " ";
        in.operation = " merge ";
        in.status = std::move(status);
        in.message = "   ";
        in.session_id = "  ";
        in.repository_path = " ";
        in.undo_token_json = std::move(token);
        return in;
    }

    // A real merge on main and its recorded entry.
    GitOperationRecord merged_entry(std::string const& topic = "topic") {
        // The topic names both the branch and its file, so a second call with another topic makes
        // a separate merge in the same repository.
        repo->git({"switch", "-q", "-c", topic});
        repo->write(topic + ".txt", "t\n");
        repo->commit_all(topic);
        repo->git({"switch", "-q", "main"});
        auto preview = git_write::merge_branch_preview(project(), topic);
        EXPECT_TRUE(preview);
        // The ids come from the preview, so the merge is asked for exactly the two commits that
        // were previewed.
        auto merged = git_write::merge_branch(
            project(), {topic, preview->target_branch, preview->source_sha, preview->target_sha, std::nullopt});
        EXPECT_TRUE(merged) << merged.error().message;
        auto token = dump_json(json::Writer<git::UndoToken>::write(*merged->undo));
        auto entry = git_write::record_git_operation(*db, input(token));
        EXPECT_TRUE(entry) << entry.error();
        return *entry;
    }
    // A failed or empty lookup becomes a visible word, so a comparison fails with readable text
    // instead of dereferencing nothing.
    std::string status_of(std::string const& id) {
        auto r = get_git_operation_record(*db, id, path());
        return r && *r ? (*r)->recovery_status : "<missing>";
    }
};

TEST_F(Activity, RecordingNormalisesAndDecidesRecoverability) {
    // A succeeded operation with an undoable token is the combination that makes an entry
    // available. The blank repository path falls back to the project path, and the blank session
    // becomes none.
    auto stored = git_write::record_git_operation(*db, input(R"({"op":"merge","prevSha":"a","undoable":true})"));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->project_path, path());
    EXPECT_EQ(stored->repository_path, path());
    EXPECT_EQ(stored->operation, "merge");
    EXPECT_EQ(stored->message, "");
    EXPECT_FALSE(stored->session_id);
    EXPECT_EQ(stored->recovery_status, "available");
    EXPECT_EQ(stored->id.size(), 36u);

    EXPECT_EQ(git_write::record_git_operation(*db, input(std::nullopt))->recovery_status, "unavailable");
    // This token lacks the fields of the accepted one above, yet the failed operation is still
    // recorded, merely without a recovery.
    EXPECT_EQ(git_write::record_git_operation(*db, input("{\"op\":1}", "failed"))->recovery_status, "unavailable");

    struct Case {
        RecordGitOperationInput in;
        std::string error;
    };
    auto big = input(std::nullopt);
    // The two quotes count towards the size: 131070 + 2 = 131072.
    big.before_proof_json = "\"" + std::string(131070, 'x') + "\"";  // 131072 bytes: accepted
    EXPECT_TRUE(git_write::record_git_operation(*db, big));
    // Inserting after the opening quote keeps the text valid JSON at 131073 bytes, so size is the
    // only thing wrong with it.
    big.before_proof_json->insert(1, "x");
    auto capital = input(std::nullopt, "Succeeded");
    auto not_json = input(std::nullopt);
    not_json.after_proof_json = "{";
    std::vector<Case> cases = {
        {big, "Before-state proof is too large to persist safely"},
        {capital, "Git operation status must be 'succeeded' or 'failed'"},
        {input(R"({"op":"merge","prevSha":"a","undoable":false})"),
         "Recovery token is not a supported undoable Git token"},
        {not_json, "After-state proof is not valid JSON: "},
    };
    for (auto const& c : cases) {
        auto r = git_write::record_git_operation(*db, c.in);
        ASSERT_FALSE(r) << c.error;
        // Only the beginning is compared, because the JSON case ends in a colon followed by
        // further detail.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
}

TEST_F(Activity, ListingClampsItsLimit) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(git_write::record_git_operation(*db, input(std::nullopt)));
    // A limit of 0 is raised to 1 instead of returning nothing or everything. The path is trimmed
    // here too, and one that is blank after trimming is an error.
    EXPECT_EQ(git_write::list_git_operations(*db, " " + path(), 0)->size(), 1u);
    EXPECT_EQ(git_write::list_git_operations(*db, path(), 10000)->size(), 3u);
    EXPECT_EQ(git_write::list_git_operations(*db, path(), std::nullopt)->size(), 3u);
    EXPECT_EQ(git_write::list_git_operations(*db, "  ", std::nullopt).error(), "A project path is required");
}

TEST_F(Activity, RecoveryUndoesOnceAndOnlyForItsProject) {
    // Taken before the merge, this is the commit that main must return to after the undo.
    auto before = repo->git({"rev-parse", "HEAD"});
    auto entry = merged_entry();
    // The wrong project is refused without using up the entry, so the rightful project can still
    // recover it next.
    auto other = git_write::recover_git_operation_impl(*db, "/elsewhere", entry.id);
    EXPECT_EQ(other.error().message, "This recovery point does not belong to the open project.");
    EXPECT_EQ(status_of(entry.id), "available");

    auto r = git_write::recover_git_operation_impl(*db, path(), entry.id);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), before);
    EXPECT_EQ(status_of(entry.id), "recovered");
    auto again = git_write::recover_git_operation_impl(*db, path(), entry.id);
    EXPECT_EQ(again.error().kind, GitErrorKind::UnsafeUndo);
    EXPECT_EQ(again.error().message, "This recovery point is no longer available.");
    EXPECT_EQ(again.error().raw, "recovery status is recovered");
}

TEST_F(Activity, StaleUndoIsRejectedAndAnInterruptedRecoveryStaysClaimed) {
    auto entry = merged_entry();
    repo->write("later.txt", "later\n");
    repo->commit_all("later");
    // The token describes main as the merge left it. The commit on top would be lost by an undo,
    // so the attempt is refused and the entry closed with the same text as its error.
    auto r = git_write::recover_git_operation_impl(*db, path(), entry.id);
    EXPECT_EQ(r.error().message, "New commits were created after this action, so Undo was not run.");
    auto stored = get_git_operation_record(*db, entry.id, path());
    EXPECT_EQ((*stored)->recovery_status, "rejected");
    EXPECT_EQ((*stored)->recovery_error, "New commits were created after this action, so Undo was not run.");

    // A process that died while undoing leaves "recovering" for good.
    repo->git({"reset", "-q", "--hard", "HEAD~1"});
    auto second = merged_entry("second");
    // Claiming directly, with no undo after it, leaves the entry as an interrupted recovery would.
    // The next attempt must not run an undo that may have been half done.
    ASSERT_TRUE(*claim_git_operation_recovery(*db, second.id, path()));
    EXPECT_EQ(git_write::recover_git_operation_impl(*db, path(), second.id).error().message,
              "This recovery point is no longer available.");
}

TEST_F(Activity, SupervisedIntegrationRefusesRecoveryAndKeepsTheEntry) {
    auto entry = merged_entry();
    auto owned = checkout("owned");
    {
        // The inner block ends the database guard before recovery uses the same database.
        auto guard = db->lock();
        // The project path fills both its plain and its key column, as does the worktree path, so
        // the receipt refers to this repository and its "owned" checkout.
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "('run-1', 1, 1, 's', 's', ?1, ?1, ?2, ?2, 'owned', 'main', 'finish_branch', 'active', '{}', "
            "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(path(), owned.string()));
        ASSERT_TRUE(stmt->run());
    }
    write_text(dir / "data" / "settings.json", R"({"supervisedGitIntegration": true})");
    // The setting is cached, so the cache is reset after the file changes, and again after the
    // call so that no later check inherits the answer.
    reset_supervised_git_cache();
    auto head = repo->git({"rev-parse", "HEAD"});
    auto r = git_write::recover_git_operation_impl(*db, path(), entry.id);
    reset_supervised_git_cache();
    EXPECT_EQ(r.error().kind, GitErrorKind::BranchMismatch);
    EXPECT_NE(r.error().raw.find("Supervised Git integration run-1 owns"), std::string::npos) << r.error().raw;
    // Unlike a stale undo, which ends as "rejected", this refusal leaves the entry available for
    // when the integration no longer owns the repository.
    EXPECT_EQ(status_of(entry.id), "available");
    EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), head);

    // The guarded frame asks the same guard after its lock, and never runs the operation.
    write_text(dir / "data" / "settings.json", R"({"supervisedGitIntegration": true})");
    reset_supervised_git_cache();
    TaskPool pool;
    bool ran = false;
    // The first text names the operation and reappears in the refusal below; the callback only
    // sets a flag, which shows whether it was reached.
    auto framed = git_write::run_guarded_git_write(*state, pool, path(), {"Git push", "lock", "stopped"}, [&] {
        ran = true;
        return git_write::GitWriteOutcome{git::GitOpResult{}};
    });
    reset_supervised_git_cache();
    EXPECT_FALSE(ran);
    EXPECT_EQ(framed.error().message,
              "The supervised integration receipt no longer authorizes Git push. Nothing was changed.");
}

TEST_F(Activity, FrameAnswersAFaultWithItsStoppedTextAndReleasesTheLock) {
    TaskPool pool;
    // An exception does not leave the frame. It becomes an Unknown error with the third text as
    // its message and the exception's own words in the raw detail.
    auto r = git_write::run_guarded_git_write(*state, pool, path(), {"this commit", "lock", "The task stopped."},
                                              []() -> git_write::GitWriteOutcome { throw std::runtime_error("boom"); });
    EXPECT_EQ(r.error().kind, GitErrorKind::Unknown);
    EXPECT_EQ(r.error().message, "The task stopped.");
    EXPECT_NE(r.error().raw.find("boom"), std::string::npos);
    // This uses the same path as the failed run, so it can only answer "ok" if the throw released
    // the lock.
    auto next = git_write::run_guarded_git_write(*state, pool, path(), {"", "lock", "stopped"}, [] {
        return git_write::GitWriteOutcome{git::GitOpResult{"ok", std::nullopt, std::nullopt, std::nullopt}};
    });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message, "ok");
}

}  // namespace
}  // namespace ravel::test
