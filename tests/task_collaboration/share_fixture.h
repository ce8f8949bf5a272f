// The task-collaboration services of one test: a signed-in cloud session on
// a fake key store, the fake service with its request log, and a real
// database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/cloud_fixture.h"
#include "json/json.h"
#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/shared_task_boards.h"
#include "support/temp_dir.h"
#include "task_collaboration/collaboration_services.h"

namespace ravel::task_collaboration::testing {

// Builds the records and the wired-up services that the share tests start from. ShareFixture opens
// a database in its own folder and creates the services over it with a RefusingBoardSync, so code
// that reaches board synchronisation gets an error instead of running. A test usually calls
// sign_in, writes bindings with store, sets replies with answer, runs the function under test with
// context() and boards(), and then looks at share_requests or the database. The board helpers
// share one membership id, so a test can switch a share between owner and editor.
inline constexpr char kShare[] = "11111111-1111-4111-8111-111111111111";
inline constexpr char kMembership[] = "22222222-2222-4222-8222-222222222222";
inline constexpr char kOtherShare[] = "33333333-3333-4333-8333-333333333333";

/// A binding that passes every rule.
inline SharedTaskBoard stored_owner_board(std::string const& share = kShare, std::string const& path = "/srv/app") {
    SharedTaskBoard b;
    b.shared_project_id = share;
    b.board_path = path;
    b.board_title = "app";
    b.role = "owner";
    b.owner_display_name = "Ada";
    b.membership_id = kMembership;
    b.state = "active";
    b.membership_generation = 1;
    b.key_epoch = 1;
    b.protocol_version = "task-sync-v2";
    b.schema_version = 2;
    b.created_at = 100;
    b.updated_at = 100;
    return b;
}

// Starts from the owner's binding and changes only the path and the role. The path is made from
// the share id, for kShare "shared-board:11111111-1111-4111-8111-111111111111", where the owner's
// binding has a folder path.
inline SharedTaskBoard stored_editor_board(std::string const& share = kShare) {
    auto b = stored_owner_board(share, std::string("shared-board:") + share);
    b.role = "editor";
    return b;
}

/// A task that may be shared.
inline ProjectTask shareable_task(std::string const& id, std::string const& path, std::int64_t order) {
    ProjectTask t;
    t.id = id;
    t.project_path = path;
    // The title takes the first four characters of the id, so "aaaaaaaa-0000-…" becomes "Task
    // aaaa"; ids with the same beginning give equal titles.
    t.title = "Task " + id.substr(0, 4);
    t.status = "todo";
    t.order_index = order;
    // Both times grow with the order index and the update stays ten after the creation: order 0
    // gives 10 and 20, order 3 gives 13 and 23.
    t.created_at = 10 + order;
    t.updated_at = 20 + order;
    return t;
}

/// Board synchronisation that refuses every step, for the tests that stop
/// where a share would first reach it.
class RefusingBoardSync final : public BoardSynchronisation {
public:
    static constexpr char kRefusal[] = "No board synchronisation in this test.";
    Outcome<void> synchronize_ravelthorn_cloud_task_share_until_quiescent(std::string const&) override {
        return refuse();
    }
    Outcome<BoardTaskMedia> v2_task_media_for_board(std::string const&) override { return refuse(); }
    Outcome<void> save_shared_project_task_v2_if_managed(ProjectTask const&, std::int64_t) override { return refuse(); }
    Outcome<task_sync::TaskSyncV2BoardState> decode_local_reconstruction_state_v2(TaskSyncReconstructionState const&,
                                                                                  std::string const&) override {
        return refuse();
    }
    Outcome<std::vector<ProjectTask>> project_tasks_from_reconstructed_state_v2(task_sync::TaskSyncV2BoardState const&,
                                                                                std::string const&,
                                                                                BoardTaskMedia const&) override {
        return refuse();
    }
    Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(crypto::Key32 const&,
                                                                              SharedTaskBoard const&,
                                                                              std::string const&,
                                                                              TaskMedia const&) override {
        return refuse();
    }

private:
    // Returning the bare std::unexpected lets one helper serve every override, because it converts
    // to Outcome<T> whatever T is.
    static std::unexpected<std::string> refuse() { return std::unexpected(std::string(kRefusal)); }
};

struct ShareFixture {
    // Members are destroyed in reverse order, so services and db let go of the database before dir
    // is destroyed. Keep dir declared ahead of them.
    cloud::testing::CloudFixture cloud;
    test::TempDir dir;
    std::shared_ptr<Database> db;
    std::shared_ptr<TaskCollaborationServices> services;

    ShareFixture() {
        db = *Database::open((dir / "ravelthorn.db").string());
        // The factory passed here ignores the services it is given, since the refusing stub needs
        // nothing from them.
        services = make_task_collaboration_services(cloud.services, db, [](TaskCollaborationServices&) {
            return std::make_unique<RefusingBoardSync>();
        });
    }
    /// Signs in: the next token refresh answers "token-1".
    void sign_in() {
        cloud.store_session();
        cloud.cloud.answer("/v1/auth/desktop/refresh", 200, cloud::testing::exchange_json("token-1", "r1", 3600));
    }
    void answer(std::string const& path, int status, std::string const& body) { cloud.cloud.answer(path, status, body); }
    CollaborationContext context() { return services->context(); }
    SharedBoardStore& boards() { return *services->boards; }
    // ASSERT_TRUE returns from this helper only. A failed write marks the test as failed, but the
    // calling test body goes on.
    void store(SharedTaskBoard const& board) { ASSERT_TRUE(upsert_shared_task_board(*db, board)); }
    /// The requests sent to the task-share API (token refreshes left out).
    std::vector<test::RecordedRequest> share_requests() {
        std::vector<test::RecordedRequest> out;
        // The prefix is cut short at "/v1/task-s", which matches "/v1/task-shares" and everything
        // below it but not "/v1/auth/desktop/refresh". Counts taken from the result therefore do
        // not depend on how often a token was refreshed.
        for (auto& r : cloud.cloud.requests())
            if (r.path.starts_with("/v1/task-s")) out.push_back(std::move(r));
        return out;
    }
};

}  // namespace ravel::task_collaboration::testing
