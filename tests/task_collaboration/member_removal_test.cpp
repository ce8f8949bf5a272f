/*
 * Exercises the removal of a collaborator from a shared board, from the owner's call to the local
 * commit. The removal synchronises the board, compares it with the roster, stages the re-encrypted
 * files, sends one request with a successor snapshot, and stores the next key and binding once the
 * answer is accepted. RemovalFixture describes a state in which this succeeds; a test alters
 * roster, board, media or answer first and calls run() afterwards. ScriptedSync supplies the board
 * and media, and the fakes record what reaches them, so a refusal can be shown to have left local
 * state alone.
 */
#include "task_collaboration/member_removal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_collaboration/collaboration_fixture.h"
#include "task_collaboration/fake_board_store.h"
#include "task_collaboration/rotation_staging.h"
#include "task_sync/codec.h"
#include "task_sync/fixtures.h"
#include "task_sync/key_envelopes.h"
#include "task_sync/signatures.h"
#include "task_sync/snapshots.h"

namespace ravel::task_collaboration {
namespace {

using testing::kDevice;
using testing::kProject;

constexpr char kOwner[] = "0a000000-0000-4000-8000-000000000000";
constexpr char kRemoved[] = "0b000000-0000-4000-8000-000000000000";
constexpr char kEditor[] = "0c000000-0000-4000-8000-000000000000";
// The membership ids sort the other way round from the account ids: the editor's 1a comes before
// the removed member's 1b, while account 0b comes before 0c. The expected result lists the editor
// first, so neither account order nor the order of the service's answer would pass.
constexpr char kRemovedMembership[] = "1b000000-0000-4000-8000-000000000000";
constexpr char kEditorMembership[] = "1a000000-0000-4000-8000-000000000000";
constexpr char kTaskWithFiles[] = "2a000000-0000-4000-8000-000000000000";
constexpr char kPlainTask[] = "2b000000-0000-4000-8000-000000000000";
constexpr char kManifest[] = "manifest-frame-of-the-new-asset";
constexpr char kReceipt[] = "3a000000-0000-4000-8000-000000000000";

// An asset is named by the digest of its manifest frame. Staging paths, the prepared asset and the
// expected snapshot reference all derive from this one value and cannot drift apart.
std::string asset_id() { return task_sync::sha256_text(kManifest); }
std::string share_path(std::string const& rest) { return std::string("/v1/task-shares/") + kProject + rest; }
std::string chunk_path(int i) { return share_path(fmt::format("/v2/rotation-staging/assets/{}/chunks/{}", asset_id(), i)); }
std::string finalize_path() { return share_path(fmt::format("/v2/rotation-staging/assets/{}/finalize", asset_id())); }
// The path names the member by account id, whereas the request body names the same member by
// membership id.
std::string remove_path() { return share_path(fmt::format("/v2/members/{}/remove-and-rotate", kRemoved)); }

// Synchronisation scripted by the test: a board of two tasks, the first with
// one shared file whose local copy prepares into one asset of three chunks.
struct ScriptedSync final : BoardSynchronisation {
    task_sync::TaskSyncV2BoardState board;
    BoardTaskMedia media;
    // Tells a refusal made before any synchronisation (0) from a run that got past it (1).
    int synchronisations = 0;
    // One entry for each preparation call, holding the key epoch of the binding that was passed
    // in.
    std::vector<std::uint64_t> prepared_epochs;

    ScriptedSync() {
        auto with_files = task_sync::testing::full_task(kTaskWithFiles);
        // The old reference is at epoch 1 and has a different id from the prepared asset, so the
        // success test can tell a replaced list from one that was merely extended.
        with_files.task.shared_assets = {{task_sync::testing::asset_id(1), 1}};
        board.tasks[kTaskWithFiles] = with_files;
        board.tasks[kPlainTask] = task_sync::testing::full_task(kPlainTask);
        // The success test counts from this version: the rewritten sharedAssets field must get 6 +
        // 1 = 7, although it belongs to the other task.
        board.tasks[kPlainTask].task.field_versions["title"] = 6;
        // Media is keyed by task id, and the plain task has no entry. Clearing this map while the
        // board still references an asset is how a test makes a local file go missing.
        media[kTaskWithFiles] = TaskMedia{{}, {"/files/report.pdf"}};
    }
    Outcome<void> synchronize_ravelthorn_cloud_task_share_until_quiescent(std::string const&) override {
        ++synchronisations;
        return {};
    }
    Outcome<BoardTaskMedia> v2_task_media_for_board(std::string const&) override { return media; }
    Outcome<void> save_shared_project_task_v2_if_managed(ProjectTask const&, std::int64_t) override { return {}; }
    Outcome<task_sync::TaskSyncV2BoardState> decode_local_reconstruction_state_v2(TaskSyncReconstructionState const&,
                                                                                  std::string const&) override {
        // The scripted board is returned whatever state is passed in, so the "{}" stored as
        // reconstruction text in the fixture is not parsed here.
        return board;
    }
    Outcome<std::vector<ProjectTask>> project_tasks_from_reconstructed_state_v2(task_sync::TaskSyncV2BoardState const&,
                                                                                std::string const&,
                                                                                BoardTaskMedia const&) override {
        return std::vector<ProjectTask>{};
    }
    Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(Key32 const&, SharedTaskBoard const& binding,
                                                                              std::string const&,
                                                                              TaskMedia const& m) override {
        // Recorded before the check for files, so a call for a task without files would show up as
        // well.
        prepared_epochs.push_back(static_cast<std::uint64_t>(binding.key_epoch));
        if (m.files.empty()) return std::vector<PreparedTaskSyncV2Asset>{};
        // The asset takes its epoch from the binding, so the caller has to pass one that already
        // carries the next epoch. The three short strings stand for the encrypted chunks, and
        // their digests are checked in the staging requests.
        return std::vector<PreparedTaskSyncV2Asset>{
            {{asset_id(), static_cast<std::uint64_t>(binding.key_epoch)}, kManifest, {"c0", "c1", "c2"}}};
    }
};

Json member(std::string const& membership, std::string const& account) {
    return Json{{"membership_id", membership}, {"member_account_id", account}, {"collaboration_display_name", "Someone"}};
}

// Builds one entry of the service's answer; unlike a roster entry it carries a state, such as
// revoked or key_pending.
Json member_state(std::string const& membership, std::string const& account, std::string const& state) {
    return Json{{"membership_id", membership}, {"member_account_id", account}, {"state", state}};
}

// Holds a board at high water 5, generation 1 and key epoch 1, with one member to remove and one
// editor who stays. Left unchanged, it leads to a successful removal.
struct RemovalFixture : testing::CollaborationFixture {
    testing::FakeBoardStore boards;
    ScriptedSync sync;
    Key32 root{};
    Json answer;

    RemovalFixture() : CollaborationFixture(kOwner) {
        store_identity();
        cloud.answer("/v1/task-sync/devices/capabilities", 200, R"({"supported_protocol_versions":["task-sync-v2"]})");
        root.fill(3);
        // The project's root key, filed under owner and project. Epoch keys are derived from it,
        // so a test that knows the root can derive the epoch 2 key itself and open the snapshot.
        store->entries[{std::string(cloud::kTaskSyncService), fmt::format("root-key-v1:{}:{}", kOwner, kProject)}] =
            task_sync::encode_base64url(root);
        boards.board = testing::owner_board();
        // The high water of 5 has to agree with the board's binding; a test that lowers it to 4
        // gets the refusal for an unsynchronised board.
        boards.reconstruction = TaskSyncReconstructionState{kProject, "{}", 5, 1, 1, 0};
        roster(1, Json::array({member(kRemovedMembership, kRemoved), member(kEditorMembership, kEditor)}));
        for (int i = 0; i < 3; ++i)
            cloud.answer(chunk_path(i), 200, R"({"accepted":true,"idempotent":false,"expires_at":"tomorrow"})");
        // The receipt must repeat the number of chunks sent. Three matches the prepared asset, and
        // a receipt naming two is refused.
        cloud.answer(finalize_path(), 200,
                     Json{{"asset_id", asset_id()}, {"state", "staged"}, {"chunk_count", 3}, {"idempotent", false},
                          {"expires_at", "tomorrow"}}
                         .dump());
        // The answer expected for this removal: the high water stays at 5 while generation and key
        // epoch both go from 1 to 2. An editor remains who has no new key yet, hence
        // rotation_required together with key_pending.
        answer = Json{{"ok", true},
                      {"receipt_id", kReceipt},
                      {"removed_membership_id", kRemovedMembership},
                      {"high_water", 5},
                      {"membership_generation", 2},
                      {"key_epoch", 2},
                      {"key_state", "rotation_required"},
                      {"member_states", Json::array({member_state(kRemovedMembership, kRemoved, "revoked"),
                                                     member_state(kEditorMembership, kEditor, "key_pending")})}};
    }
    // Registers the member list, using n as both generation and key epoch. The binding is at 1, so
    // n = 2 plays a board that changed meanwhile.
    void roster(int n, Json members) {
        cloud.answer(share_path("/members"), 200,
                     Json{{"membership_generation", n}, {"key_epoch", n}, {"members", std::move(members)}}.dump());
    }
    // The removal answer is registered here and not in the constructor, so that changes a test
    // makes to the answer field still count.
    Outcome<CloudTaskShareMemberRemoval> run() {
        cloud.answer(remove_path(), 200, answer.dump());
        return remove_ravelthorn_cloud_task_share_v2_member(context, boards, sync, kProject, kRemoved);
    }
    // Looks for the key of epoch 2, the epoch after the fixture's current one. Its presence marks
    // that the local commit took place.
    bool next_key_stored() {
        return store->entries.contains(
            {std::string(cloud::kTaskSyncService), fmt::format("epoch-key-v1:{}:{}:2", kOwner, kProject)});
    }
};

// Follows one successful removal through its requests, the uploaded snapshot and the local commit.
TEST(MemberRemoval, StagesSignsSendsAndCommitsOnlyAfterTheAnswer) {
    RemovalFixture f;
    auto removal = f.run();
    ASSERT_TRUE(removal) << removal.error();
    // Comparing the serialised text instead of parsed values pins the camel-case names and the
    // member order too.
    EXPECT_EQ(dump_json(member_removal_ipc(*removal)),
              Json({{"ok", true},
                    {"receiptId", kReceipt},
                    {"removedMembershipId", kRemovedMembership},
                    {"highWater", 5},
                    {"membershipGeneration", 2},
                    {"keyEpoch", 2},
                    {"keyState", "rotation_required"},
                    {"memberStates", Json::array({{{"membershipId", kEditorMembership}, {"memberAccountId", kEditor},
                                                   {"state", "key_pending"}},
                                                  {{"membershipId", kRemovedMembership}, {"memberAccountId", kRemoved},
                                                   {"state", "revoked"}}})}})
                  .dump());
    EXPECT_EQ(f.sync.synchronisations, 1);
    // The board has two tasks but there is a single call, so the task without files is not
    // prepared. That call already uses epoch 2.
    EXPECT_EQ(f.sync.prepared_epochs, (std::vector<std::uint64_t>{2}));

    // Chunks 0, 1, 2 then one finalize, all at the current generation and epoch.
    for (int i = 0; i < 3; ++i) {
        auto sent = f.requests_to(chunk_path(i));
        ASSERT_EQ(sent.size(), 1u);
        auto body = parse_json(sent[0].body);
        // Staging still quotes generation 1 and epoch 1, since the service has not removed anyone
        // yet, although the asset itself was prepared for epoch 2.
        EXPECT_EQ((*body)["membership_generation"], 1);
        EXPECT_EQ((*body)["key_epoch"], 1);
        EXPECT_EQ((*body)["ciphertext_sha256"], task_sync::sha256_text(fmt::format("c{}", i)));
    }
    auto finalize = parse_json(f.requests_to(finalize_path()).at(0).body);
    EXPECT_EQ((*finalize)["chunk_count"], 3);

    auto sent = f.requests_to(remove_path());
    ASSERT_EQ(sent.size(), 1u);
    auto body = parse_json(sent[0].body);
    ASSERT_TRUE(body);
    // Collects the names in the order they were sent; Json keeps insertion order, so the
    // comparison covers the sequence as well as the set.
    std::vector<std::string> keys;
    for (auto const& [k, v] : body->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "owner_device_id", "target_membership_id", "expected_old_high_water",
                                              "expected_membership_generation", "expected_key_epoch",
                                              "replacement_snapshot", "remaining_editor_bootstraps", "signature"}));
    EXPECT_EQ((*body)["remaining_editor_bootstraps"],
              Json::array({{{"membership_id", kEditorMembership}, {"member_account_id", kEditor}}}));
    EXPECT_TRUE(task_sync::is_canonical_uuid(sent[0].header("idempotency-key")));

    // The successor snapshot opens under the next epoch key and carries the
    // rekeyed file.
    auto const& upload = (*body)["replacement_snapshot"];
    // Rebuilds the header from the uploaded hash and references and the numbers expected after the
    // removal: high water still 5, generation and key epoch 2. It feeds the additional
    // authenticated data, so a snapshot sealed under other values would fail to open below.
    task_sync::TaskSyncV2SnapshotHeader header{kProject, kDevice, upload["state_hash"].get<std::string>(),
                                               upload["asset_refs"].get<std::vector<std::string>>(), 5, 2, 2, 2};
    // Derived independently from the root key, not read from the key store, so it also checks
    // which key the upload was sealed with.
    auto next_key = task_sync::derive_epoch_key(f.root, kProject, 2);
    auto aad = task_sync::snapshot_aad(header);
    auto text = task_sync::open_frame_kind(*next_key, crypto::as_bytes(*aad),
                                           upload["snapshot_ciphertext"].get<std::string>(), task_sync::FrameKind::Snapshot);
    ASSERT_TRUE(text) << text.error();
    auto state = task_sync::decode_canonical_snapshot(std::string(text->begin(), text->end()), header);
    ASSERT_TRUE(state) << state.error();
    auto const& rekeyed = state->tasks.at(kTaskWithFiles);
    // The epoch 1 reference is gone and the re-encrypted asset has taken its place at epoch 2.
    EXPECT_EQ(rekeyed.task.shared_assets, (std::vector<task_sync::TaskSyncV2AssetDescriptor>{{asset_id(), 2}}));
    EXPECT_EQ(rekeyed.task.field_versions.at("sharedAssets"), 7u);  // one above the largest version, 6
    EXPECT_EQ(rekeyed.field_writers.at("sharedAssets").actor_device, kDevice);

    // The local commit.
    EXPECT_TRUE(f.next_key_stored());
    // Exactly one binding is written, and it carries the generation and epoch that the service
    // confirmed.
    ASSERT_EQ(f.boards.replaced_bindings.size(), 1u);
    EXPECT_EQ(f.boards.replaced_bindings[0].membership_generation, 2);
    EXPECT_EQ(f.boards.replaced_bindings[0].key_epoch, 2);
    // The state kept locally is byte for byte the text sealed in the snapshot, so the owner and a
    // reader of the upload hold the same canonical state.
    EXPECT_EQ(f.boards.replaced_states.at(0).canonical_state, std::string(text->begin(), text->end()));
    EXPECT_EQ(f.boards.retired, (std::vector<std::int64_t>{2}));
}

// Each row spoils one condition of the working fixture and expects its own refusal, with no key,
// binding or retirement recorded locally.
TEST(MemberRemoval, RefusalsLeaveEverythingLocalAsItWas) {
    // Put in front of the service's own message when staging is refused with a 409. The 404 row
    // expects a separate text without this prefix.
    std::string const staging_prefix =
        "Ravelthorn could not re-encrypt every shared task file and image for the updated member list. No collaborator "
        "was removed. ";
    struct Case {
        char const* name;
        std::function<void(RemovalFixture&)> setup;
        std::string expected;
        // False where the refusal comes before the removal request, true where the request went
        // out and its answer was then refused.
        bool removal_sent = false;
    };
    // The rows run roughly in the order of the procedure: binding, synchronised state, roster,
    // local files, staging, then the answer. In the last row erase(1) drops the editor from the
    // answer's member states while the roster still lists that editor.
    Case const cases[] = {
        {"an editor binding", [](auto& f) { f.boards.board = testing::owner_board(1, "editor"); },
         "Only the original board owner can remove collaborators."},
        {"schema 1", [](auto& f) { f.boards.board->schema_version = 1; },
         "Only active task-sync-v2 boards can remove collaborators."},
        {"a board behind its binding", [](auto& f) { f.boards.reconstruction->high_water = 4; },
         "The local V2 board is not synchronized. Sync the board and try again."},
        {"the membership moved",
         [](auto& f) { f.roster(2, Json::array({member(kRemovedMembership, kRemoved)})); },
         "The board membership changed before removal could begin. Refresh the board and retry."},
        {"the member already left", [](auto& f) { f.roster(1, Json::array({member(kEditorMembership, kEditor)})); },
         "The selected collaborator is no longer on this board."},
        {"a missing local file",
         [](auto& f) { f.sync.media.clear(); },
         "A shared task file or image is not available on this Mac. No collaborator was removed."},
        {"a chunk not accepted",
         [](auto& f) { f.cloud.answer(chunk_path(1), 200, R"({"accepted":false,"idempotent":false,"expires_at":"x"})"); },
         "Ravelthorn Cloud returned an invalid encrypted member-removal staging receipt. No collaborator was removed."},
        {"a finalize one short",
         [](auto& f) {
             // The asset has three chunks, so a receipt for two does not confirm the whole upload
             // and the removal request must not follow.
             f.cloud.answer(finalize_path(), 200,
                            Json{{"asset_id", asset_id()}, {"state", "staged"}, {"chunk_count", 2}, {"idempotent", true},
                                 {"expires_at", "x"}}
                                .dump());
         },
         "Ravelthorn Cloud returned an invalid encrypted member-removal staging receipt. No collaborator was removed."},
        {"staging not ready", [](auto& f) { f.cloud.answer(chunk_path(0), 404, ""); },
         "Ravelthorn Cloud is not ready to rotate encrypted shared-board files. Refresh the board, then retry. No "
         "collaborator was removed."},
        {"staging refused",
         [](auto& f) { f.cloud.answer(finalize_path(), 409, R"({"error":{"code":"BUSY","message":"later"}})"); },
         staging_prefix + "Ravelthorn Cloud rejected the task-sync request (BUSY, HTTP 409): later"},
        {"no receipt", [](auto& f) { f.answer["receipt_id"] = nullptr; },
         "Ravelthorn Cloud did not return a member-removal receipt.", true},
        {"a wrong generation", [](auto& f) { f.answer["membership_generation"] = 3; },
         "Ravelthorn Cloud returned an invalid V2 member-removal result.", true},
        {"rotation required without editors",
         [](auto& f) {
             // The editor is taken out of both roster and answer, so the two agree on the members.
             // What remains inconsistent is rotation_required with nobody left to receive a key;
             // the same setup with "current" succeeds in the last test.
             f.roster(1, Json::array({member(kRemovedMembership, kRemoved)}));
             f.answer["member_states"] = Json::array({member_state(kRemovedMembership, kRemoved, "revoked")});
         },
         "Ravelthorn Cloud returned an inconsistent V2 member-removal result.", true},
        {"an editor left out", [](auto& f) { f.answer["member_states"].erase(1); },
         "Ravelthorn Cloud returned an inconsistent V2 member-removal result.", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalFixture f;
        // The setup has to come before run(), which registers the answer and starts the removal.
        c.setup(f);
        auto removal = f.run();
        ASSERT_FALSE(removal);
        EXPECT_EQ(removal.error(), c.expected);
        EXPECT_EQ(f.requests_to(remove_path()).size(), c.removal_sent ? 1u : 0u);
        // Checked for the rows with a sent request as well: a new key stored after a refused
        // answer would leave the owner an epoch ahead of the binding.
        EXPECT_FALSE(f.next_key_stored());
        EXPECT_TRUE(f.boards.replaced_bindings.empty());
        EXPECT_TRUE(f.boards.retired.empty());
    }
}

// Calls the function directly because run() always targets the removed member. The count of zero
// shows that the owner's own id is turned away before the board is synchronised.
TEST(MemberRemoval, TheOwnerCannotRemoveThemselves) {
    RemovalFixture f;
    auto removal = remove_ravelthorn_cloud_task_share_v2_member(f.context, f.boards, f.sync, kProject, kOwner);
    EXPECT_EQ(removal.error(), "The board owner cannot remove themselves. Unshare the board instead.");
    EXPECT_EQ(f.sync.synchronisations, 0);
}

// The last collaborator leaves a board without files, so nobody waits for a key and nothing needs
// re-encrypting.
TEST(MemberRemoval, ACurrentAnswerWhenNoEditorRemains) {
    RemovalFixture f;
    f.roster(1, Json::array({member(kRemovedMembership, kRemoved)}));
    // Media and the task that references it go together. Clearing the media alone would give the
    // refusal for a missing local file.
    f.sync.media.clear();
    f.sync.board.tasks.erase(kTaskWithFiles);
    f.answer["key_state"] = "current";
    f.answer["member_states"] = Json::array({member_state(kRemovedMembership, kRemoved, "revoked")});
    auto removal = f.run();
    ASSERT_TRUE(removal) << removal.error();
    EXPECT_EQ(removal->key_state, "current");
    // A board without files stages nothing and references no asset.
    EXPECT_TRUE(f.requests_to(finalize_path()).empty());
    auto body = parse_json(f.requests_to(remove_path()).at(0).body);
    // Both lists are sent as empty arrays, not left out or set to null.
    EXPECT_EQ((*body)["replacement_snapshot"]["asset_refs"], Json::array());
    EXPECT_EQ((*body)["remaining_editor_bootstraps"], Json::array());
}

}  // namespace
}  // namespace ravel::task_collaboration
