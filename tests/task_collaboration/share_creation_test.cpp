// Sharing a local board in one step against a fake task-share service that
// checks and answers the staging and creation requests; the first snapshot
// is opened again the way an editor's installation opens it.
#include <gtest/gtest.h>

#include "cloud/key_store.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/share_creation.h"
#include "task_collaboration/share_fixture.h"
#include "task_sync/codec.h"
#include "task_sync/key_envelopes.h"
#include "task_sync/snapshots.h"

namespace ravel::task_collaboration {
namespace {

using namespace testing;

// Passed to the creation as the device id, and later used to rebuild the snapshot header.
constexpr char kCreatorDevice[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr char kTaskA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kTaskB[] = "aaaaaaaa-0000-4000-8000-000000000002";
// A 1x1 PNG.
constexpr char kImage[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The staging and creation side of the service: every receipt names what was sent.
struct FakeTaskShareService {
    // Applied to the finished receipt just before it is sent; by default it changes nothing.
    std::function<void(Json&)> change_receipt = [](Json&) {};
    int finalize_status = 200;
    std::optional<test::FakeAnswer> operator()(test::RecordedRequest const& r) const {
        // Requests outside the task-share prefix get no answer from this handler.
        if (!r.path.starts_with("/v1/task-shares/v2")) return std::nullopt;
        auto body = Json::parse(r.body);
        if (r.path.find("/chunks/") != std::string::npos)
            return test::FakeAnswer{200, Json{{"accepted", true}, {"idempotent", false}, {"expires_at", "2030-01-01"},
                                              {"task_sync_device_id", body["task_sync_device_id"]}}
                                             .dump()};
        // Staging paths share the prefix with the creation path, so chunks and finalize are
        // recognised first and whatever is left counts as the creation request.
        if (r.path.ends_with("/finalize")) {
            // "/finalize" has nine characters. With them cut off, the text after the last slash is
            // the asset id, which the receipt must name.
            auto parts = r.path.substr(0, r.path.size() - 9);
            auto asset = parts.substr(parts.rfind('/') + 1);
            // Only the status varies. With a failing one the body still reads like a receipt and
            // holds no error code or message.
            return test::FakeAnswer{finalize_status,
                                    Json{{"asset_id", asset}, {"state", "staged"}, {"chunk_count", body["chunk_count"]},
                                         {"idempotent", false}, {"expires_at", "x"},
                                         {"task_sync_device_id", body["task_sync_device_id"]}}
                                        .dump()};
        }
        // Repeats the ids, title and device from the request, so an unchanged receipt matches what
        // was asked for.
        Json receipt = {{"shared_project_id", body["shared_project_id"]},
                        {"owner_membership_id", body["owner_membership_id"]},
                        {"board_title", body["board_title"]},
                        {"task_sync_device_id", body["task_sync_device_id"]},
                        {"protocol_version", "task-sync-v2"},
                        {"schema_version", 2},
                        {"high_water", 0},
                        {"idempotent", false}};
        change_receipt(receipt);
        return test::FakeAnswer{200, receipt.dump()};
    }
};

// A local board of two tasks and an identity that already exists, ready to be shared. The tasks
// are both in the database and in a field, and create() passes the field; changing it after
// construction alters what is shared, not what is stored.
struct CreationFixture : ShareFixture {
    // The trailing slash and the space are deliberate input for the title, which must come out as
    // "Launch Plan".
    std::string const path = "/srv/Launch Plan/";
    std::vector<ProjectTask> tasks;
    CreationFixture() {
        // Task A gets position 1 and task B position 0, so board order is the reverse of id order
        // and sorting by id would be noticed.
        auto a = shareable_task(kTaskA, path, 1);
        a.images = std::string("[\"") + kImage + "\"]";
        auto b = shareable_task(kTaskB, path, 0);
        tasks = {a, b};
        for (auto const& t : tasks) EXPECT_TRUE(upsert_project_task(*db, t));
        // Creating the identity beforehand lets the test load the same signing key later and
        // verify the snapshot's signature with it.
        EXPECT_TRUE(services->identities->load_or_create_identity(cloud::testing::kAccountId));
    }
    // The service handler has to be in place before the creation call, since staging starts within
    // it.
    Outcome<SharedTaskBoard> create(FakeTaskShareService service = {}) {
        cloud.cloud.handle(service);
        DirectCreation c{boards(), *services->identities, context().target("token-1"), cloud::testing::kAccountId,
                         "Ada", kCreatorDevice};
        return create_ravelthorn_cloud_task_share_v2_direct(c, path, tasks);
    }
};

TEST(ShareCreation, TheBoardIsSharedAndTheSnapshotOpensForAnEditor) {
    CreationFixture f;
    auto board = f.create();
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(board->state, "active");
    EXPECT_EQ(board->board_title, "Launch Plan");
    EXPECT_EQ(board->owner_display_name, "Ada");
    EXPECT_EQ(board->key_epoch, 1);
    EXPECT_EQ(board->last_server_sequence, 0);

    auto requests = f.share_requests();
    ASSERT_EQ(requests.size(), 3u);  // one chunk and one manifest of the image, then the share
    auto const share = board->shared_project_id;
    // The staging paths already contain the share id, so it is chosen on this side before the
    // service is asked to create the share.
    EXPECT_TRUE(requests[0].path.starts_with("/v1/task-shares/v2/staging/" + share + "/assets/"));
    EXPECT_TRUE(requests[0].path.ends_with("/chunks/0"));
    EXPECT_TRUE(requests[1].path.ends_with("/finalize"));
    EXPECT_EQ(requests[2].path, "/v1/task-shares/v2");
    auto body = Json::parse(requests[2].body);
    std::vector<std::string> keys;
    for (auto const& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"shared_project_id", "owner_membership_id", "board_title",
                                              "task_sync_device_id", "snapshot"}));
    auto const& upload = body["snapshot"];
    // Task A's image is the one asset; task B contributes none.
    EXPECT_EQ(upload["asset_refs"].size(), 1u);

    // The stored board: binding, the tasks in board order and the reconstruction.
    auto stored = list_project_tasks(*f.db, f.path).value();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id, kTaskB);
    // The local task keeps its image as the original data URL, although the snapshot refers to an
    // uploaded asset instead.
    EXPECT_EQ(stored[1].images, f.tasks[0].images);
    EXPECT_TRUE(f.boards().task_sync_reconstruction_state(share).value().has_value());

    // An editor holding the epoch key of the owner's root key opens and checks it.
    auto root_text = f.cloud.store->entries.at({std::string(cloud::kTaskSyncService),
                                               "root-key-v1:" + std::string(cloud::testing::kAccountId) + ":" + share});
    // The root key was written to the key store during creation, under account and share id. Epoch
    // 1 is derived from it, the epoch a new share begins with.
    auto root = task_sync::decode_32_bytes(root_text, "project root").value();
    auto epoch_key = task_sync::derive_epoch_key(root, share, 1).value();
    // A new share starts at high water 0 with generation and key epoch 1. These numbers enter the
    // authenticated data, so the frame opens only if the creation sealed it with the same ones.
    task_sync::TaskSyncV2SnapshotHeader header{share, kCreatorDevice, upload["state_hash"], upload["asset_refs"], 0, 1, 1, 2};
    auto aad = task_sync::snapshot_aad(header).value();
    auto plain = task_sync::open_frame_kind(epoch_key, crypto::as_bytes(aad), upload["snapshot_ciphertext"].get<std::string>(),
                                            task_sync::FrameKind::Snapshot);
    ASSERT_TRUE(plain) << plain.error();
    auto state = task_sync::decode_canonical_snapshot(std::string(plain->begin(), plain->end()), header);
    ASSERT_TRUE(state) << state.error();
    // Positions travel as fixed-width digits, so the 0 of task B becomes a row of zeros and
    // comparing text gives numeric order.
    EXPECT_EQ(state->tasks.at(kTaskB).task.position, "00000000000000000000");
    EXPECT_EQ(state->tasks.at(kTaskA).task.shared_assets.size(), 1u);
    // The signature is checked against the header and the digest of the ciphertext, using the
    // public half of the stored identity.
    auto signing = f.services->identities->load_existing_signing_key(cloud::testing::kAccountId).value();
    EXPECT_TRUE(task_sync::verify_snapshot_signature(task_sync::encode_base64url(signing.public_key), header,
                                                     upload["ciphertext_sha256"].get<std::string>(),
                                                     upload["signature"].get<std::string>()));
}

// An empty expectation means the receipt is accepted. The board may be stored in that case and in
// no other.
TEST(ShareCreation, OnlyAMatchingReceiptActivatesTheBoard) {
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        std::string expected;
    };
    // The title may be absent, null or padded with spaces, but a difference in case is a mismatch.
    // Wrong values in a readable receipt get the board-creation message, while a receipt of the
    // wrong shape is refused as a response. Schema version 258 would become the valid 2 if cut to
    // eight bits (258 - 256), so its range has to be checked before narrowing.
    Case const cases[] = {
        {"repeated request", [](Json& r) { r["idempotent"] = true; }, ""},
        {"no title", [](Json& r) { r.erase("board_title"); }, ""},
        {"null title", [](Json& r) { r["board_title"] = nullptr; }, ""},
        {"title with spaces", [](Json& r) { r["board_title"] = "  Launch Plan "; }, ""},
        {"title in other case", [](Json& r) { r["board_title"] = "launch plan"; },
         "Ravelthorn Cloud returned an invalid direct encrypted board-creation result."},
        {"high water", [](Json& r) { r["high_water"] = 1; },
         "Ravelthorn Cloud returned an invalid direct encrypted board-creation result."},
        {"schema", [](Json& r) { r["schema_version"] = 3; },
         "Ravelthorn Cloud returned an invalid direct encrypted board-creation result."},
        {"other device", [](Json& r) { r["task_sync_device_id"] = kShare; },
         "Ravelthorn Cloud returned an invalid direct encrypted board-creation result."},
        {"device not canonical", [](Json& r) { r["task_sync_device_id"] = "D"; },
         "Task-sync identifiers must be canonical lowercase UUIDs."},
        {"schema out of range", [](Json& r) { r["schema_version"] = 258; },
         "Ravelthorn Cloud returned an invalid task-sync response."},
        {"undeclared member", [](Json& r) { r["extra"] = 1; }, "Ravelthorn Cloud returned an invalid task-sync response."},
        {"no idempotent", [](Json& r) { r.erase("idempotent"); }, "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    for (auto const& c : cases) {
        CreationFixture f;
        FakeTaskShareService service;
        service.change_receipt = c.change;
        auto board = f.create(service);
        EXPECT_EQ(board ? std::string() : board.error(), c.expected) << c.name;
        // Counts the stored boards: a refused receipt must leave no binding behind, even though
        // the service may have created the share.
        EXPECT_EQ(f.boards().list_shared_task_boards().value().size(), board ? 1u : 0u) << c.name;
    }
}

// Covers a service without the staging route, a failing service and an unreadable local file.
TEST(ShareCreation, StagingFailuresCreateNothing) {
    {
        CreationFixture f;
        FakeTaskShareService service;
        service.finalize_status = 404;
        EXPECT_EQ(f.create(service).error(),
                  "Ravelthorn Cloud is not ready for direct encrypted board creation. Update Ravelthorn Cloud, then try "
                  "sharing again. No board was created.");
        // One chunk and the failed finalize; the creation request was not sent.
        EXPECT_EQ(f.share_requests().size(), 2u);
    }
    {
        CreationFixture f;
        FakeTaskShareService service;
        // Unlike the 404, this status is reported with its cause appended. The body holds no error
        // object, so the message gives just the HTTP status.
        service.finalize_status = 500;
        EXPECT_EQ(f.create(service).error(),
                  "Ravelthorn could not prepare every encrypted task file and image. No shared board was created. "
                  "Ravelthorn Cloud rejected the task-sync request (HTTP 500).");
    }
    {
        CreationFixture f;
        // Changes the list that create() passes, not the task in the database. The field is a JSON
        // array kept as text.
        f.tasks[1].attachments = R"(["/no/such/file.pdf"])";
        EXPECT_EQ(f.create().error(),
                  "A selected task attachment cannot be read. Keep it available, then save the task again.");
        EXPECT_TRUE(f.boards().list_shared_task_boards().value().empty());
    }
}

// Takes the last non-empty part of the path, with slash and backslash both separating, and trims
// it: " /srv/ spaced \t" gives "spaced". If nothing but separators and spaces remains, the
// fallback name is used. Long names are cut, here from 250 characters to 200.
TEST(ShareCreation, TitleFromTheBoardPath) {
    std::pair<std::string, std::string> const cases[] = {
        {"/srv/app", "app"},
        {"/srv/app/", "app"},
        {"C:\\work\\Web App", "Web App"},
        {" /srv/ spaced \t", "spaced"},
        {"/ / \\", "Shared board"},
        {"", "Shared board"},
        {"/" + std::string(250, 'x'), std::string(200, 'x')},
    };
    for (auto const& [path, title] : cases) EXPECT_EQ(shared_board_title_from_path(path), title) << path;
}

TEST(ShareCreation, CommandRefusalsAndAnOwnersActiveBoardWithAssignedTasks) {
    ShareFixture f;
    // A blank path names no board, and the shared-board: prefix marks one that is not a local
    // board.
    for (std::string path : {"  ", "shared-board:anything"})
        EXPECT_EQ(create_ravelthorn_cloud_task_share(*f.services, path).error(),
                  "Only a complete local task board can be shared.");

    auto owned = shareable_task(kTaskA, "/srv/app", 0);
    // The assignment makes the first attempt fail. The task stays assigned for the rest of the
    // test.
    owned.owner_membership_id = kMembership;
    ASSERT_TRUE(upsert_project_task(*f.db, owned));
    // Not shared yet: tasks cannot be assigned before the share exists.
    EXPECT_EQ(create_ravelthorn_cloud_task_share(*f.services, "/srv/app").error(),
              "Create the shared board first, then assign its tasks to one of its participating collaborators.");
    // The owner's active share publishes its media whatever the tasks' owners (the test's sync refuses).
    f.store(stored_owner_board(kShare, "/srv/app"));
    // The refusal now comes from the board sync. Getting that far shows that the check for
    // assigned tasks no longer stops a board the owner has already shared.
    EXPECT_EQ(create_ravelthorn_cloud_task_share(*f.services, "/srv/app").error(), RefusingBoardSync::kRefusal);
    // The same share and path with another state, so the state alone accounts for the different
    // message.
    auto paused = stored_owner_board(kShare, "/srv/app");
    paused.state = "paused";
    f.store(paused);
    EXPECT_EQ(create_ravelthorn_cloud_task_share(*f.services, "/srv/app").error(),
              "This shared board is not active. Refresh its status or remove the inactive share before sharing this "
              "local board again.");
    // Each of the attempts above ended before a task-share request was sent.
    EXPECT_TRUE(f.share_requests().empty());
}

}  // namespace
}  // namespace ravel::task_collaboration
