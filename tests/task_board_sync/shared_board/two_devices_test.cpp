// Two installations (own data folders, key stores and device ids) against
// one relay that stores and hands out ciphertext: what one device changes
// reaches the other verified, decrypted, applied and acknowledged.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "crypto/curve25519.h"
#include "fake_cli/fake_cli_support.h"
#include "settings/base64.h"
#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/board_builder.h"
#include "task_board_sync/shared_board/inbox.h"
#include "task_board_sync/shared_board/outbox_flush.h"
#include "task_board_sync/shared_board/reorder_and_delete.h"
#include "task_board_sync/shared_board/shared_task_save.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/share_fixture.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

// Has to differ from kBoardDevice, because the relay files signing keys by device id and a shared
// id would let the second installation overwrite the first one's key.
constexpr char kOtherDevice[] = "55555555-5555-4555-8555-555555555555";

// One encrypted attachment as the service keeps it after its finalize.
struct RelayedAsset {
    // Keyed by chunk ordinal. The number of entries is the chunk count that a later manifest
    // answer reports.
    std::map<std::uint64_t, std::string> chunks;
    // Stays empty until finalize. Without it both manifest and chunk downloads answer 404, even if
    // chunks have already arrived.
    std::optional<std::string> manifest;
};

// The service's side: one operation log, the devices' signing keys and the
// uploaded attachments.
struct Relay {
    // Guards the members below. Both installations' handlers hold it for a whole request, and
    // tests take it before they change the relay directly.
    std::mutex mutex;
    // Append-only: the entry at index i carries server sequence i + 1, and each installation
    // remembers its place in the log as an index.
    std::vector<Json> log;
    // Device id to base64url public signing key, as handed out when a device is looked up.
    std::map<std::string, std::string> signing_keys;
    std::vector<std::string> acknowledgements;
    std::map<std::string, RelayedAsset> assets;

    // Uploads and downloads of attachment chunks and manifests.
    std::optional<test::FakeAnswer> assets_route(test::RecordedRequest const& r, std::string const& share) {
        // The caller must already hold the mutex; it is not recursive, so it must not be locked
        // again here. An empty result means the path is no attachment path and the caller tries
        // its other routes.
        auto const prefix = share + "/v2/assets/";
        if (!r.path.starts_with(prefix)) return std::nullopt;
        auto rest = r.path.substr(prefix.size());
        // Splits "abc/chunks/3" into id "abc" and what "chunks/3". A slash has to follow the id,
        // otherwise the second substr starts past the end and throws.
        auto id = rest.substr(0, rest.find('/'));
        auto what = rest.substr(id.size() + 1);
        // Creates an empty entry for an unknown id, also on a download. That entry has no
        // manifest, so the request still ends in the 404 below.
        auto& asset = assets[id];
        if (r.method == "POST" && what.starts_with("chunks/")) {
            // Drops the seven characters of "chunks/" and reads the rest as the ordinal. Sending
            // an ordinal again replaces its ciphertext.
            asset.chunks[std::stoull(what.substr(7))] = parse_json(r.body).value()["ciphertext"].get<std::string>();
            return test::FakeAnswer{200, R"({"accepted":true,"idempotent":false})"};
        }
        if (r.method == "POST" && what == "finalize") {
            auto body = parse_json(r.body).value();
            // Storing the manifest is what makes the attachment downloadable. The chunk count is
            // echoed from the request and not compared with the stored chunks.
            asset.manifest = body["manifest_ciphertext"].get<std::string>();
            return test::FakeAnswer{200, dump_json(Json{{"asset_id", id}, {"state", "finalized"},
                                                        {"chunk_count", body["chunk_count"]}, {"idempotent", false}})};
        }
        // Whatever is neither a chunk upload nor a finalize is treated as a download from here on.
        if (!asset.manifest) return test::FakeAnswer{404, R"({"error":{"code":"asset_not_found","message":"No such asset."}})"};
        if (what == "manifest")
            return test::FakeAnswer{200, dump_json(manifest_answer(id, *asset.manifest, asset.chunks.size()))};
        // Only "chunks/N" is expected at this point. An ordinal that was never uploaded makes at()
        // throw instead of producing an answer.
        auto ordinal = std::stoull(what.substr(7));
        return test::FakeAnswer{200, dump_json(chunk_answer(id, ordinal, asset.chunks.at(ordinal)))};
    }
};

// One device with its own database, identity and fake cloud, whose handler works on the shared
// relay. The handler captures this and the relay by reference, so an installation must stay where
// it was built and the relay must outlive it; the tests declare the relay first.
struct Installation : task_collaboration::testing::ShareFixture {
    std::string device;
    // How many log entries this installation has been handed, which is also the index of the next
    // one. It only grows, so an operation is delivered once per installation.
    std::size_t delivered = 0;

    Installation(Relay& relay, std::string device_id) : device(std::move(device_id)) {
        sign_in();
        auto& ids = *services->identities;
        auto identity = ids.load_or_create_identity(cloud::testing::kAccountId).value();
        // The stored identity must carry the same id under which the public key is registered
        // below, or the other device could not look up the key that belongs to an operation.
        identity.device_id = device;
        EXPECT_TRUE(ids.save_identity_bundle(cloud::testing::kAccountId, identity));
        // Each installation starts with tasks 0, 1 and 2 and keeps the epoch key as epoch 1 of the
        // share, the same epoch the device lookup reports.
        auto first = board_context(3);
        EXPECT_TRUE(ids.save_verified_project_epoch_key(cloud::testing::kAccountId, kBoardShare, 1, first.epoch_key));
        auto tasks = project_tasks_from_reconstructed_state_v2(first.state, kBoardPath, {}).value();
        TaskSyncReconstructionState row{kBoardShare, first.canonical_state, 0, 1, 1, 100};
        // Board, visible tasks and canonical state are stored in one call, so the first local
        // change builds on a state that matches the task list.
        EXPECT_TRUE(replace_shared_task_board_projection_with_reconstruction(*db, first.board, tasks, row));
        {
            std::lock_guard lock(relay.mutex);
            // Publishes only the public half. The other device's pull looks it up by device id, so
            // both installations have to exist before operations are exchanged.
            relay.signing_keys[device] =
                task_sync::encode_base64url(ids.load_existing_signing_key(cloud::testing::kAccountId)->public_key);
        }
        cloud.cloud.handle([this, &relay](test::RecordedRequest const& r) -> std::optional<test::FakeAnswer> {
            std::lock_guard lock(relay.mutex);
            std::string const share = std::string("/v1/task-shares/") + kBoardShare;
            // Attachment paths are tried first; the operation, device and cursor routes below see
            // only what is left.
            if (auto answer = relay.assets_route(r, share)) return answer;
            if (r.path == share + "/v2/operations" && r.method == "POST") {
                Json accepted = Json::array();
                auto sent = parse_json(r.body).value();
                for (auto op : sent["operations"]) {
                    // Sequences start at 1 and have no gaps: two operations sent to an empty log
                    // get 1 and 2, and the answer's high water is 2. Operation ids are not
                    // compared, so one sent twice would be logged twice.
                    auto sequence = relay.log.size() + 1;
                    relay.log.push_back(relayed_operation(op, sequence));
                    accepted.push_back(Json{{"op_id", op["op_id"]}, {"server_sequence", sequence}});
                }
                return test::FakeAnswer{200, dump_json(Json{{"accepted", accepted}, {"high_water", relay.log.size()}})};
            }
            // Any method other than POST on this path counts as a pull.
            if (r.path == share + "/v2/operations") {
                Json page = Json::array();
                auto high = delivered;
                // Hands out everything not yet delivered, the installation's own operations
                // included. With two entries in the log the first pull returns both and high water
                // 2; the next returns an empty page and still 2.
                for (; delivered < relay.log.size(); ++delivered) page.push_back(relay.log[delivered]);
                return test::FakeAnswer{200, dump_json(Json{{"operations", page}, {"high_water", delivered == 0 ? high : delivered}})};
            }
            if (r.path.starts_with(share + "/participant-devices/")) {
                auto id = r.path.substr(r.path.rfind('/') + 1);
                // Both key fields repeat the registered signing key, the only key the relay knows
                // for a device. An unregistered id makes at() throw.
                return test::FakeAnswer{200, dump_json(Json{{"device_id", id},
                                                            {"signing_public_key", relay.signing_keys.at(id)},
                                                            {"wrapping_public_key", relay.signing_keys.at(id)},
                                                            {"protocol_version", "task-sync-v2"},
                                                            {"membership_generation", 1},
                                                            {"key_epoch", 1}})};
            }
            if (r.path.starts_with(share + "/cursors/")) {
                relay.acknowledgements.push_back(r.body);
                return test::FakeAnswer{200, R"({"ok":true})"};
            }
            return std::nullopt;
        });
    }
    /// Points the attachment cache at this installation's data folder.
    void use_data_folder(test::ScopedEnv& env) { env.set("RAVELTHORN_APP_DATA_DIR", (dir / "app-data").string()); }
    // The task ids in the order the store lists them, so one comparison covers both reordering and
    // deletion.
    std::vector<std::string> order() {
        std::vector<std::string> ids;
        auto tasks = list_project_tasks(*db, kBoardPath).value();
        for (auto const& t : tasks) ids.push_back(t.id);
        return ids;
    }
};

TEST(TwoDevices, ChangesOfOneDeviceReachTheOther) {
    Relay relay;
    Installation a(relay, kBoardDevice);
    Installation b(relay, kOtherDevice);

    // Naming only task 2 is enough to move it ahead of task 1. After task 0 is deleted the order
    // is 2, 1.
    ASSERT_TRUE(reorder_project_tasks(*a.services, kBoardPath, {task_id(2)}));
    ASSERT_TRUE(delete_project_task(*a.services, task_id(0)));
    auto expected = a.order();
    ASSERT_EQ(expected, (std::vector<std::string>{task_id(2), task_id(1)}));
    // Sends the two operations and also pulls them back, since the relay does not leave out the
    // sender's own entries.
    ASSERT_TRUE(synchronize_ravelthorn_cloud_task_share_until_quiescent(*a.services, kBoardShare));
    EXPECT_EQ(a.order(), expected) << "its own operations come back without changing it";

    auto receipt = sync_ravelthorn_cloud_task_share_inbox(*b.services, kBoardShare);
    ASSERT_TRUE(receipt) << receipt.error();
    // One operation for the reorder and one for the delete, with sequences 1 and 2, hence 2 for
    // both the count and the high water.
    EXPECT_EQ(json::write(*receipt),
              (Json{{"sharedProjectId", kBoardShare}, {"downloadedHighWater", 2}, {"downloadedOperations", 2}}));
    EXPECT_EQ(b.order(), expected);
    auto cursor = task_sync_cursor(*b.db, kBoardShare).value();
    // The three cursors track separate steps. All have to reach 2: an operation that was fetched
    // but not applied, or applied but not acknowledged, would leave a later one behind.
    EXPECT_EQ(cursor.downloaded_high_water, 2);
    EXPECT_EQ(cursor.applied_high_water, 2);
    EXPECT_EQ(cursor.acknowledged_high_water, 2);
    EXPECT_TRUE(list_pending_task_sync_inbox(*b.db, kBoardShare, 100)->empty());

    // The other way round: b edits on top of what it received.
    ASSERT_TRUE(reorder_project_tasks(*b.services, kBoardPath, {task_id(1)}));
    ASSERT_TRUE(synchronize_ravelthorn_cloud_task_share_until_quiescent(*b.services, kBoardShare));
    // Has to run after b's synchronization, because a can only pull what the relay has already
    // logged.
    ASSERT_TRUE(synchronize_ravelthorn_cloud_task_share_until_quiescent(*a.services, kBoardShare));
    EXPECT_EQ(a.order(), (std::vector<std::string>{task_id(1), task_id(2)}));
    EXPECT_EQ(a.order(), b.order());
}

TEST(TwoDevices, AnImageAndAFileAttachedOnOneDeviceAppearOnTheOther) {
    Relay relay;
    Installation a(relay, kBoardDevice);
    Installation b(relay, kOtherDevice);
    test::ScopedEnv env;
    auto minutes = a.dir / "minutes.txt";
    test::write_text(minutes, "Decisions of the day");
    auto task = get_project_task(*a.db, task_id(1)).value().value();
    // The image consists of the eight signature bytes of a PNG file and nothing else; it is
    // compared as text, never drawn.
    auto const image = "data:image/png;base64," + base64_encode(std::string("\x89PNG\r\n\x1A\n", 8));
    // Both task fields hold a JSON array as text: images as data URLs, attachments as paths on the
    // local disk.
    task.images = dump_json(Json::array({image}));
    task.attachments = dump_json(Json::array({minutes.string()}));

    // The variable belongs to the process, not to an installation, so it has to be switched before
    // each one synchronizes. If a's folder were still set, b's copy would not land under b.dir as
    // checked below.
    a.use_data_folder(env);
    auto saved = save_shared_project_task_v2_if_managed(*a.services, task, 500);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(synchronize_ravelthorn_cloud_task_share_until_quiescent(*a.services, kBoardShare));
    b.use_data_folder(env);
    // While the service cannot hand out the attachments, nothing is applied.
    std::map<std::string, RelayedAsset> uploaded;
    {
        std::lock_guard lock(relay.mutex);
        // Empties the relay's attachments but leaves its log alone, so b still receives the
        // operation and fails only when it fetches the media.
        uploaded.swap(relay.assets);
    }
    auto failed = sync_ravelthorn_cloud_task_share_inbox(*b.services, kBoardShare);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Ravelthorn Cloud rejected the task-sync request (asset_not_found, HTTP 404): No such asset.");
    // The operation has been downloaded and waits in the inbox, while the applied cursor and the
    // task itself stay as they were. That is what makes a second attempt possible.
    EXPECT_FALSE(list_pending_task_sync_inbox(*b.db, kBoardShare, 100)->empty());
    EXPECT_EQ(task_sync_cursor(*b.db, kBoardShare)->applied_high_water, 0);
    EXPECT_EQ(get_project_task(*b.db, task_id(1)).value()->images, "[]");
    {
        std::lock_guard lock(relay.mutex);
        // Swapping, rather than merging, also throws out the empty entries that the failed
        // downloads created in the relay.
        relay.assets.swap(uploaded);
    }
    // The relay has already delivered the operation and does not send it again, so this run
    // succeeds from what the first one left pending in the inbox.
    auto receipt = sync_ravelthorn_cloud_task_share_inbox(*b.services, kBoardShare);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE(list_pending_task_sync_inbox(*b.db, kBoardShare, 100)->empty());

    auto received = get_project_task(*b.db, task_id(1)).value().value();
    EXPECT_EQ(received.images, task.images);
    auto files = parse_json(received.attachments).value();
    ASSERT_EQ(files.size(), 1u) << received.attachments;
    auto path = std::filesystem::path(files[0].get<std::string>());
    EXPECT_EQ(path.filename(), "minutes.txt");
    // The file lies one folder below the share's folder, so two steps up from the file must give
    // the share's folder.
    EXPECT_EQ(path.parent_path().parent_path(), b.dir / "app-data" / "shared-task-assets" / "v2" / kBoardShare);
    EXPECT_EQ(test::read_text(path), "Decisions of the day");
    EXPECT_EQ(get_project_task(*b.db, task_id(0)).value()->images, "[]") << "tasks without media stay empty";

    // The uploader's own copy now comes from the board as well.
    auto own = get_project_task(*a.db, task_id(1)).value().value();
    EXPECT_EQ(own.images, task.images);
    auto own_files = parse_json(own.attachments).value();
    ASSERT_EQ(own_files.size(), 1u);
    EXPECT_EQ(test::read_text(own_files[0].get<std::string>()), "Decisions of the day");
}

TEST(TwoDevices, AnOperationOfAnUnknownSignerIsNotApplied) {
    Relay relay;
    Installation a(relay, kBoardDevice);
    Installation b(relay, kOtherDevice);
    ASSERT_TRUE(reorder_project_tasks(*a.services, kBoardPath, {task_id(2)}));
    // Only sends. Device a does not pull here, so the operation is in the log before the key is
    // exchanged below.
    ASSERT_TRUE(flush_ravelthorn_cloud_task_share_outbox_v2(*a.services, kBoardShare));
    {
        std::lock_guard lock(relay.mutex);
        // From now on b's lookup of a's device id returns b's own public key, which cannot verify
        // what a signed.
        relay.signing_keys[kBoardDevice] = relay.signing_keys[kOtherDevice];  // the service names another key
    }
    auto pulled = sync_ravelthorn_cloud_task_share_inbox(*b.services, kBoardShare);
    ASSERT_FALSE(pulled);
    // Besides the error, the order must be untouched and even the downloaded cursor must stay at
    // 0: an operation that fails verification does not count as downloaded.
    EXPECT_EQ(pulled.error(), task_sync::kSignatureVerificationFailed);
    EXPECT_EQ(b.order(), (std::vector<std::string>{task_id(0), task_id(1), task_id(2)}));
    EXPECT_EQ(task_sync_cursor(*b.db, kBoardShare)->downloaded_high_water, 0);
}

}  // namespace
}  // namespace ravel::task_board_sync
