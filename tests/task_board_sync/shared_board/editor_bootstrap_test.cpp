// An approved editor's device: the board key from its envelope, the board
// from the encrypted snapshot and the operation after it; and the refusals
// of the key envelope.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/curve25519.h"
#include "fake_cli/fake_cli_support.h"
#include "storage/database.h"
#include "storage/project_task_store.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/asset_preparation.h"
#include "task_board_sync/board_builder.h"
#include "task_board_sync/shared_board/editor_bootstrap.h"
#include "task_collaboration/identity_store.h"
#include "task_collaboration/key_requests.h"
#include "task_collaboration/proofs.h"
#include "task_collaboration/share_fixture.h"
#include "task_sync/codec.h"
#include "task_sync/key_envelopes.h"
#include "task_sync/snapshots.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

// These ids are woven into the envelope header, the snapshot header and the device answers, so
// sender and recipient must match in each of those places for a bootstrap to succeed.
constexpr char kOwnerDevice[] = "66666666-6666-4666-8666-666666666666";
constexpr char kEditorDevice[] = "77777777-7777-4777-8777-777777777777";
constexpr char kEditorMembership[] = "88888888-8888-4888-8888-888888888888";

// The owner's keys and what it left with the service for the editor.
struct OwnerSide {
    // Fixed key material keeps the owner's public keys the same from run to run. The board key in
    // `board` starts from the same value as the signing seed, but the two are used separately: one
    // seals, the other signs.
    crypto::Key32 signing_seed{3};
    crypto::Key32 wrapping_secret{4};
    // Holds both the key that the envelope delivers and the tasks that the snapshot carries. A
    // test may replace `board.state`, but must then answer the bootstrap route again, because a
    // snapshot already handed out does not change.
    SharedTaskMutationContextV2 board = board_context(2, crypto::Key32{3});
    std::string signing_public() { return task_sync::encode_base64url(*crypto::ed25519_public_key(signing_seed)); }
    std::string wrapping_public() { return task_sync::encode_base64url(*crypto::x25519_public_key(wrapping_secret)); }

    // Sealed and signed for the editor; change_plaintext alters what is sealed.
    Json envelope_for(std::string const& editor_wrapping_public,
                      std::function<void(Json&)> const& change_plaintext = [](Json&) {}) {
        // The same header feeds the additional authenticated data of the seal and the signature,
        // so both are bound to this share, this recipient and this sender.
        task_sync::EnvelopeHeader header{kBoardShare, kEditorDevice, kOwnerDevice, 1, 1};
        // X25519 agreement: the owner combines its secret with the editor's public key, and the
        // editor reaches the same key from its own secret and the owner's public key. The share,
        // the epoch and both device ids go into the derivation too.
        auto key = task_sync::derive_envelope_key(wrapping_secret, editor_wrapping_public, kBoardShare, 1, kEditorDevice,
                                                  kOwnerDevice)
                       .value();
        auto plain = task_collaboration::key_envelope_plaintext(kBoardShare, 1, kEditorDevice, kOwnerDevice,
                                                                board.epoch_key)
                         .value();
        // The change is made before sealing, hashing and signing. An altered plaintext therefore
        // still arrives in a frame that decrypts, with a matching digest and signature, and only a
        // check of the decrypted content can refuse it.
        Json plaintext = Json::parse(plain);
        change_plaintext(plaintext);
        plain = dump_json(plaintext);
        auto frame = task_sync::seal_frame_kind(key, crypto::as_bytes(task_sync::envelope_aad(header).value()),
                                                crypto::as_bytes(plain), task_sync::FrameKind::KeyEnvelope)
                         .value();
        // The digest is taken over the sealed frame, not the plaintext, and the signature covers
        // the header with this digest, so the order is seal, hash, sign.
        auto digest = task_sync::sha256_text(frame);
        return Json{{"envelope_ciphertext", frame},
                    {"ciphertext_hash", digest},
                    {"signature", task_sync::sign_envelope(signing_seed, header, digest).value()},
                    {"sender_device_id", kOwnerDevice},
                    {"key_epoch", 1},
                    {"created_at", "2026-12-18T10:00:00Z"}};
    }
    // Builds the service's snapshot answer from the tasks that `board.state` holds at the time of
    // the call. A high water of 0 with no operations means the snapshot alone is the whole board.
    Json snapshot() {
        task_sync::TaskSyncV2Snapshot s;
        s.project = kBoardShare;
        s.membership_generation = 1;
        s.key_epoch = 1;
        for (auto const& [id, task] : board.state.tasks) s.tasks.push_back(task);
        // The canonical text, the state hash and the asset references are all computed from the
        // same `s`, so they agree with one another; filling in tasks after this point would break
        // that.
        auto canonical = task_sync::encode_canonical_snapshot(s).value();
        auto state_hash = task_sync::snapshot_state_hash(s).value();
        auto refs = task_sync::asset_refs_from_snapshot(s).value();
        // The closing values 0, 1, 1, 2 are the same as the high water, membership generation, key
        // epoch and schema version in the JSON below. The header is authenticated and signed, so a
        // change to one side has to be made on the other as well.
        task_sync::TaskSyncV2SnapshotHeader header{kBoardShare, kOwnerDevice, state_hash, refs, 0, 1, 1, 2};
        // Sealed under the board key itself, so the editor can read the snapshot only after it has
        // opened the key envelope.
        auto frame = task_sync::seal_frame_kind(board.epoch_key, crypto::as_bytes(task_sync::snapshot_aad(header).value()),
                                                crypto::as_bytes(canonical), task_sync::FrameKind::Snapshot)
                         .value();
        auto digest = task_sync::sha256_text(frame);
        return Json{{"high_water", 0},          {"membership_generation", 1},
                    {"key_epoch", 1},           {"schema_version", 2},
                    {"snapshot_ciphertext", frame}, {"ciphertext_hash", digest},
                    {"state_hash", state_hash}, {"signature", task_sync::sign_snapshot(signing_seed, header, digest).value()},
                    {"creator_device_id", kOwnerDevice}, {"asset_refs", refs}};
    }
};

// A signed-in editor device with the service's answers for a successful bootstrap already in
// place. Tests then replace single answers, or alter the envelope, to reach one refusal at a time.
struct EditorFixture : task_collaboration::testing::ShareFixture {
    OwnerSide owner;
    std::string own_wrapping_public;
    // Applied to a fresh copy of `envelope_answer` on each key-envelope request, after sealing and
    // signing. It can therefore damage the outer JSON but cannot produce a validly signed envelope
    // with other content; for that, replace `envelope_answer`.
    std::function<void(Json&)> change_envelope = [](Json&) {};
    Json envelope_answer;

    EditorFixture() {
        sign_in();
        auto& ids = *services->identities;
        // The identity is created with its own keys, then given the fixed device id and saved
        // again, because the envelope and the device routes are addressed to `kEditorDevice`.
        auto identity = ids.load_or_create_identity(cloud::testing::kAccountId).value();
        identity.device_id = kEditorDevice;
        EXPECT_TRUE(ids.save_identity_bundle(cloud::testing::kAccountId, identity));
        own_wrapping_public = task_sync::encode_base64url(*crypto::x25519_public_key(identity.wrapping_secret));
        auto own_signing = task_sync::encode_base64url(ids.load_existing_signing_key(cloud::testing::kAccountId)->public_key);
        // Needs `own_wrapping_public` from above: an envelope sealed for another public key could
        // not be opened with this device's secret.
        envelope_answer = Json{{"key_epoch", 1}, {"envelope", owner.envelope_for(own_wrapping_public)}};
        std::string const share = std::string("/v1/task-shares/") + kBoardShare;
        answer("/v1/task-shares", 200,
               dump_json(Json{{"memberships", Json::array({Json{{"id", kEditorMembership},
                                                                {"shared_project_id", kBoardShare},
                                                                {"board_title", "Launch"},
                                                                {"role", "editor"},
                                                                {"state", "active"},
                                                                {"joined_at", "2026-12-18T09:00:00Z"},
                                                                {"owner_display_name", "Ada"}}})}}));
        // Both devices report membership generation 1 and key epoch 1, in line with the envelope
        // and the snapshot.
        auto device = [](std::string const& id, std::string const& signing, std::string const& wrapping) {
            return dump_json(Json{{"device_id", id}, {"signing_public_key", signing}, {"wrapping_public_key", wrapping},
                                  {"protocol_version", "task-sync-v2"}, {"membership_generation", 1}, {"key_epoch", 1}});
        };
        // These public keys are what the editor needs to verify the owner's signatures and to
        // derive the envelope key, so they must come from the same `OwnerSide` that sealed and
        // signed.
        answer(share + "/participant-devices/" + kOwnerDevice, 200,
               device(kOwnerDevice, owner.signing_public(), owner.wrapping_public()));
        answer(share + "/participant-devices/" + kEditorDevice, 200,
               device(kEditorDevice, own_signing, own_wrapping_public));
        answer(share + "/v2/bootstrap", 200,
               dump_json(Json{{"snapshot", owner.snapshot()}, {"operations", Json::array()}, {"high_water", 0}}));
        answer(share + "/cursors/" + std::string(kEditorDevice), 200, R"({"ok":true})");
        // The answer is put together when the request arrives, so a test can set `change_envelope`
        // or `envelope_answer` after construction. The handler keeps `this`, so the fixture must
        // stay where it was built; `share` is a local and is captured by copy.
        cloud.cloud.handle([this, share](test::RecordedRequest const& r) -> std::optional<test::FakeAnswer> {
            if (r.path != share + "/key-envelope") return std::nullopt;
            auto answer = envelope_answer;
            change_envelope(answer);
            return test::FakeAnswer{200, dump_json(answer)};
        });
    }
};

TEST(EditorBootstrap, TheBoardOpensFromTheEnvelopeAndTheSnapshot) {
    EditorFixture f;
    auto board = bootstrap_ravelthorn_cloud_task_share_editor(*f.services, kBoardShare);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(board->board_path, std::string("shared-board:") + kBoardShare);
    EXPECT_EQ(board->role, "editor");
    EXPECT_EQ(board->state, "active");
    EXPECT_EQ(board->membership_id, kEditorMembership);
    EXPECT_EQ(board->board_title, "Launch");
    auto tasks = list_project_tasks(*f.db, board->board_path).value();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].id, task_id(0));
    EXPECT_EQ(task_sync_reconstruction_state(*f.db, kBoardShare).value()->high_water, 0);
    // The board key was kept for the edits that follow.
    EXPECT_EQ(f.services->identities->load_existing_project_epoch_key(cloud::testing::kAccountId, kBoardShare, 1).value(),
              f.owner.board.epoch_key);
}

// Bootstraps twice on one fixture: first with the asset routes unanswered, then with them in
// place. The second success shows that the failed attempt leaves nothing behind that blocks a
// retry.
TEST(EditorBootstrap, TheSnapshotsImagesAndFilesAreDownloadedBeforeTheBoardIsStored) {
    EditorFixture f;
    test::ScopedEnv env;
    // Downloaded attachments are written below the application data folder, so it is pointed into
    // the fixture's own directory for the length of the test.
    env.set("RAVELTHORN_APP_DATA_DIR", (f.dir / "app-data").string());
    auto const& key = f.owner.board.epoch_key;
    auto image = prepare_task_sync_v2_asset(key, shared_board(), task_id(0), "image", 0, "image-1.png", "image/png", "pixel")
                     .value();
    auto file = prepare_task_sync_v2_asset(key, shared_board(), task_id(0), "attachment", 0, "plan.md", "text/markdown",
                                           "# Plan")
                    .value();
    // The state has to be replaced before `snapshot()` is called again below, since the asset
    // references come from the descriptors attached to the first task here.
    f.owner.board.state = initial_task_sync_v2_state_from_project_tasks(
                              {board_task(0), board_task(1)}, {{task_id(0), {image.descriptor, file.descriptor}}}, kOwnerDevice)
                              .value();
    std::string const share = std::string("/v1/task-shares/") + kBoardShare;
    f.answer(share + "/v2/bootstrap", 200,
             dump_json(Json{{"snapshot", f.owner.snapshot()}, {"operations", Json::array()}, {"high_water", 0}}));

    // The service lost the file: nothing of the board is stored.
    auto refused = bootstrap_ravelthorn_cloud_task_share_editor(*f.services, kBoardShare);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ravelthorn Cloud rejected the task-sync request (HTTP 404).");
    EXPECT_FALSE(f.boards().local_board_for_share(kBoardShare).value().has_value());
    EXPECT_FALSE(task_sync_reconstruction_state(*f.db, kBoardShare).value().has_value());

    // Each asset is small enough for a single chunk, so a manifest and chunk 0 are all that has to
    // be served.
    for (auto const* asset : {&image, &file}) {
        auto const base = share + "/v2/assets/" + asset->descriptor.asset_id;
        f.answer(base + "/manifest", 200, dump_json(manifest_answer(asset->descriptor.asset_id, asset->manifest_frame, 1)));
        f.answer(base + "/chunks/0", 200,
                 dump_json(chunk_answer(asset->descriptor.asset_id, 0, asset->chunk_frames.at(0))));
    }
    auto board = bootstrap_ravelthorn_cloud_task_share_editor(*f.services, kBoardShare);
    ASSERT_TRUE(board) << board.error();
    auto task = get_project_task(*f.db, task_id(0)).value().value();
    // The two kinds are stored differently: the image is inlined as a data URL, where `cGl4ZWw=`
    // is the base64 of "pixel", while the attachment is a file on disk and the task holds its
    // path.
    EXPECT_EQ(task.images, R"(["data:image/png;base64,cGl4ZWw="])");
    auto path = f.dir / "app-data" / "shared-task-assets" / "v2" / kBoardShare / file.descriptor.asset_id / "plan.md";
    EXPECT_EQ(task.attachments, dump_json(Json::array({path.string()})));
    EXPECT_EQ(test::read_text(path), "# Plan");
}

// The expected messages also fix the order of the checks. The epoch 2 answer carries no envelope,
// yet the epoch is what gets reported; the foreign digest no longer fits the signature either, yet
// the hash is what gets reported.
TEST(EditorBootstrap, TheKeyEnvelopeIsCheckedBeforeItIsOpened) {
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        std::string error;
    } const cases[] = {
        {"no envelope yet", [](Json& a) { a.erase("envelope"); },
         "The owner has not yet sent this device an encrypted task-board key."},
        {"another epoch than this device's", [](Json& a) { a = Json{{"key_epoch", 2}}; },
         "This editor device does not have a current task-board membership binding."},
        {"epoch 0", [](Json& a) { a["key_epoch"] = 0; }, "Task-sync key epoch is outside the uint53 range."},
        {"blank creation time", [](Json& a) { a["envelope"]["created_at"] = "   "; },
         "Ravelthorn Cloud returned an invalid task-board key envelope."},
        {"sent by this device", [](Json& a) { a["envelope"]["sender_device_id"] = kEditorDevice; },
         "Ravelthorn Cloud returned an invalid task-board key envelope."},
        {"digest of something else", [](Json& a) { a["envelope"]["ciphertext_hash"] = task_sync::sha256_text("x"); },
         "The task-board key envelope ciphertext hash is invalid."},
    };
    // A new fixture for each case keeps one refusal from influencing the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EditorFixture f;
        f.change_envelope = c.change;
        auto board = bootstrap_ravelthorn_cloud_task_share_editor(*f.services, kBoardShare);
        ASSERT_FALSE(board);
        EXPECT_EQ(board.error(), c.error);
        EXPECT_FALSE(f.boards().local_board_for_share(kBoardShare).value().has_value());
    }
}

// Here the hash, signature and decryption succeed, and the decrypted JSON is at fault. Well-formed
// members with a wrong value give "unexpected bindings"; a wrong shape, such as an extra member or
// the epoch as text, gives "invalid".
TEST(EditorBootstrap, ASoundEnvelopeWithAWrongPlaintextStoresNothing) {
    constexpr char kElsewhere[] = "99999999-9999-4999-8999-999999999999";
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        char const* error;
    } const cases[] = {
        {"another board", [&](Json& p) { p["project"] = kElsewhere; },
         "The decrypted task-board key envelope has unexpected bindings."},
        {"another recipient device", [&](Json& p) { p["recipient_device"] = kElsewhere; },
         "The decrypted task-board key envelope has unexpected bindings."},
        {"another key epoch", [](Json& p) { p["key_epoch"] = 2; },
         "The decrypted task-board key envelope has unexpected bindings."},
        {"version 2", [](Json& p) { p["v"] = 2; }, "The decrypted task-board key envelope has unexpected bindings."},
        {"an extra member", [](Json& p) { p["extra"] = true; }, "The decrypted task-board key envelope is invalid."},
        {"the epoch as text", [](Json& p) { p["key_epoch"] = "1"; },
         "The decrypted task-board key envelope is invalid."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EditorFixture f;
        // Sealed anew for this fixture's own public key, since the device's keys belong to the
        // identity made in its constructor.
        f.envelope_answer["envelope"] = f.owner.envelope_for(f.own_wrapping_public, c.change);
        auto board = bootstrap_ravelthorn_cloud_task_share_editor(*f.services, kBoardShare);
        ASSERT_FALSE(board);
        EXPECT_EQ(board.error(), c.error);
        EXPECT_FALSE(f.boards().local_board_for_share(kBoardShare).value().has_value());
        EXPECT_FALSE(task_sync_reconstruction_state(*f.db, kBoardShare).value().has_value());
        // The board key must not be kept either, or a refused envelope would still leave a key for
        // epoch 1 in the identity store.
        EXPECT_FALSE(
            f.services->identities->load_existing_project_epoch_key(cloud::testing::kAccountId, kBoardShare, 1));
    }
}

// Two different refusals: a membership that is listed but still `key_pending`, and a share that is
// absent from the list altogether. Each `answer` call replaces the active membership that the
// fixture set up.
TEST(EditorBootstrap, OnlyAnActiveEditorMembershipIsBootstrapped) {
    EditorFixture f;
    f.answer("/v1/task-shares", 200,
             dump_json(Json{{"memberships", Json::array({Json{{"id", kEditorMembership},
                                                              {"shared_project_id", kBoardShare},
                                                              {"role", "editor"},
                                                              {"state", "key_pending"},
                                                              {"joined_at", "2026-12-18T09:00:00Z"},
                                                              {"owner_display_name", "Ada"}}})}}));
    EXPECT_EQ(bootstrap_ravelthorn_cloud_task_share_editor(*f.services, kBoardShare).error(),
              "This task board is not yet approved for encrypted editor bootstrap.");
    f.answer("/v1/task-shares", 200, R"({"memberships":[]})");
    EXPECT_EQ(bootstrap_ravelthorn_cloud_task_share_editor(*f.services, kBoardShare).error(),
              "Ravelthorn Cloud did not return this task-board membership.");
}

}  // namespace
}  // namespace ravel::task_board_sync
