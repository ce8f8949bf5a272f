// The rules of a stored binding, the lookups, the editor title update and
// the stored projection of a shared board.
#include <gtest/gtest.h>

#include "task_collaboration/board_store.h"
#include "task_collaboration/share_fixture.h"

namespace ravel::task_collaboration {
namespace {

using namespace testing;

TEST(SharedBoardRules, ValidateBoardTable) {
    // Each case changes a valid owner board in one respect; an empty expected text means the board
    // must still pass.
    struct Case {
        char const* name;
        std::function<void(SharedTaskBoard&)> change;
        std::string expected;
    };
    // Consists of letters wherever the format allows, so the upper-case and lower-case forms
    // clearly differ.
    std::string const upper = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
    Case const cases[] = {
        {"valid owner", [](auto&) {}, ""},
        {"editor, upper-case id, lower-case path",
         [&](auto& b) {
             // The id may be upper-case, but the synthetic path has to contain it in lower case.
             // The next case leaves the path as the fixture builds it and is refused.
             b = stored_editor_board(upper);
             b.board_path = "shared-board:aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
         },
         ""},
        {"editor path with the upper-case id", [&](auto& b) { b = stored_editor_board(upper); },
         "An editor board must use its synthetic shared-board path"},
        {"not a uuid", [](auto& b) { b.shared_project_id = "nope"; }, "Shared project id must be a UUID"},
        {"role", [](auto& b) { b.role = "Owner"; }, "Shared board role must be owner or editor"},
        {"membership state", [](auto& b) { b.state = "verification_pending"; }, "Shared board state is invalid"},
        {"blank path", [](auto& b) { b.board_path = " \t"; }, "Shared board path must not be empty"},
        {"200 characters", [](auto& b) { b.board_title = std::string(200, 'x'); }, ""},
        {"200 two-byte characters", [](auto& b) {
             // Makes 200 characters out of 400 bytes, which shows that the title limit counts
             // characters and not bytes.
             b.board_title.clear();
             for (int i = 0; i < 200; ++i) b.board_title += "\xC3\xA9";
         }, ""},
        {"201 characters", [](auto& b) { b.board_title = std::string(201, 'x'); }, "Shared board title is invalid"},
        {"blank title", [](auto& b) { b.board_title = "   "; }, ""},
        {"epoch 0", [](auto& b) { b.key_epoch = 0; }, "Shared board epoch values are invalid"},
        {"generation 0", [](auto& b) { b.membership_generation = 0; }, "Shared board epoch values are invalid"},
        {"sequence -1", [](auto& b) { b.last_server_sequence = -1; }, "Shared board epoch values are invalid"},
        {"schema", [](auto& b) { b.schema_version = 1; }, "Shared board protocol metadata is invalid"},
    };
    for (auto const& c : cases) {
        // A fresh board for each case, so that no change carries over into the next.
        auto board = stored_owner_board();
        c.change(board);
        auto valid = validate_board(board);
        EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.name;
    }
    // Surrounding spaces and line breaks are removed before the title is judged.
    EXPECT_EQ(validated_shared_board_title("  Roadmap \n").value(), "Roadmap");
    // A title of spaces alone is refused here, although validate_board accepts a stored one.
    EXPECT_EQ(validated_shared_board_title("   ").error(), "Shared board title is invalid.");
}

TEST(SharedBoardStore, ListingOrderLookupsAndProtocolFilter) {
    ShareFixture f;
    auto a = stored_owner_board(kShare, "/work/a");
    // With update times 5 and 9 the board stored second must be listed first: the newest change
    // leads.
    a.updated_at = 5;
    auto b = stored_owner_board(kOtherShare, "/work/b");
    b.updated_at = 9;
    f.store(a);
    f.store(b);
    // The store writes only current bindings; an older one is left from before.
    f.store(stored_owner_board("44444444-4444-4444-8444-444444444444", "/work/old"));
    // The temporary lock lasts until the end of this statement, so it is released before the store
    // is used again.
    ASSERT_TRUE(f.db->lock()->conn().execute(
        "UPDATE shared_task_boards SET protocol_version = 'task-sync-v1' WHERE board_path = '/work/old'"));
    auto listed = f.boards().list_shared_task_boards();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);  // the older protocol's binding is not listed
    EXPECT_EQ((*listed)[0].shared_project_id, kOtherShare);
    EXPECT_EQ((*listed)[1].membership_id, kMembership);

    // Contains letters, because digits alone would look the same in upper case and could not show
    // that the lookup is case-sensitive.
    std::string const lettered = "abcdef12-3456-4789-8abc-def123456789";
    f.store(stored_owner_board(lettered, "/work/lettered"));
    EXPECT_TRUE(f.boards().local_board_for_share(lettered).value().has_value());
    std::string upper = lettered;
    // The cast matters because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(f.boards().local_board_for_share(upper).value().has_value());

    // A path without a binding gives an empty value and no error. A binding that exists but is not
    // active is an error, as the paused board below shows, so a caller can tell the two apart.
    EXPECT_FALSE(active_shared_board_for_path(f.boards(), "/work/none").value().has_value());
    EXPECT_EQ(active_shared_board_for_path(f.boards(), "/work/a").value()->shared_project_id, kShare);
    a.state = "paused";
    f.store(a);
    EXPECT_EQ(active_shared_board_for_path(f.boards(), "/work/a").error(),
              "This shared task board is not active. Complete its key setup or reconnect it before editing tasks.");
}

TEST(SharedBoardStore, EditorTitlesFollowTheLaterMembership) {
    ShareFixture f;
    auto editor = stored_editor_board(kShare);
    // A binding that is no longer active still gets its new title.
    editor.state = "left";
    auto owner = stored_owner_board(kOtherShare, "/work/b");
    f.store(editor);
    f.store(owner);
    // For kShare "First" is replaced by the later "Second"; the empty title and the entry with the
    // owner role are skipped. kOtherShare is bound locally as owner, so an editor membership must
    // not rename it.
    ASSERT_TRUE(reconcile_editor_board_titles(
        f.boards(), {{kShare, "First", "editor"}, {kOtherShare, "Not mine", "editor"}, {kShare, "Second", "editor"},
                     {kShare, "", "editor"}, {kShare, "Owner title", "owner"}}));
    EXPECT_EQ(f.boards().local_board_for_share(kShare).value()->board_title, "Second");
    EXPECT_GT(f.boards().local_board_for_share(kShare).value()->updated_at, 100);
    EXPECT_EQ(f.boards().local_board_for_share(kOtherShare).value()->board_title, "app");

    // An unchanged title is not written again.
    auto same = *f.boards().local_board_for_share(kShare).value();
    // The old time serves as a marker: any rewrite of the row would move it away from 1.
    same.updated_at = 1;
    f.store(same);
    ASSERT_TRUE(reconcile_editor_board_titles(f.boards(), {{kShare, "Second", "editor"}}));
    EXPECT_EQ(f.boards().local_board_for_share(kShare).value()->updated_at, 1);
}

TEST(SharedBoardStore, ProjectionKeepsLocalSessionsAndReleaseChecksTheRow) {
    ShareFixture f;
    auto board = stored_owner_board();
    auto done = shareable_task("aaaaaaaa-0000-4000-8000-000000000001", board.board_path, 0);
    // Only the local row knows this session; the replacement below arrives without it.
    done.completed_session_id = "session-7";
    ASSERT_TRUE(upsert_project_task(*f.db, done));
    ASSERT_TRUE(upsert_project_task(*f.db, shareable_task("aaaaaaaa-0000-4000-8000-000000000002", board.board_path, 1)));
    auto replacement = done;
    replacement.completed_session_id.clear();
    replacement.title = "Renamed";
    TaskSyncReconstructionState state{kShare, "{}", 0, 1, 1, 5};
    // Replaces the whole task list of the path. The second task is not among the replacements and
    // disappears, while the first takes its new title but keeps the session id of the old row with
    // the same id.
    ASSERT_TRUE(f.boards().replace_shared_task_board_projection_with_reconstruction(board, {replacement}, state));
    auto tasks = list_project_tasks(*f.db, board.board_path).value();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].title, "Renamed");
    EXPECT_EQ(tasks[0].completed_session_id, "session-7");
    EXPECT_TRUE(f.boards().task_sync_reconstruction_state(kShare).value().has_value());

    // Releasing a row that no longer matches what was read changes nothing.
    auto moved = board;
    // Stands for a binding read before the row changed. The path passed in does not match the
    // stored one, so the release is refused and the row stays for the matching call below.
    moved.board_path = "/work/elsewhere";
    auto refused = f.boards().delete_owner_shared_task_board_binding(moved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Database error: The local owner board binding changed before unsharing could finish.");
    ASSERT_TRUE(f.boards().delete_owner_shared_task_board_binding(board));
    EXPECT_FALSE(f.boards().local_board_for_share(kShare).value().has_value());
    // The saved reconstruction state goes together with the binding.
    EXPECT_FALSE(f.boards().task_sync_reconstruction_state(kShare).value().has_value());
    EXPECT_EQ(list_project_tasks(*f.db, board.board_path).value().size(), 1u);  // the project's tasks stay
}

}  // namespace
}  // namespace ravel::task_collaboration
