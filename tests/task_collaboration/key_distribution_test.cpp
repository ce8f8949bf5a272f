/*
 * Plays the owner's desktop handing the epoch key to an editor device that asked for it. A run
 * reads the local board binding, fetches the pending requests, compares each with the cloud's
 * record of the recipient device, and posts one sealed and signed envelope per request. The
 * fixture scripts answers under which one request succeeds, and each test then changes a single
 * part. Besides the error text, the tests count the envelopes already posted, because a run that
 * fails midway does not take back what it sent.
 */
#include "task_collaboration/key_distribution.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/curve25519.h"
#include "json/json.h"
#include "task_collaboration/collaboration_fixture.h"
#include "task_collaboration/fake_board_store.h"
#include "task_collaboration/key_requests.h"
#include "task_sync/codec.h"
#include "task_sync/key_envelopes.h"

namespace ravel::task_collaboration {
namespace {

using testing::CollaborationFixture;
using testing::kDevice;
using testing::kProject;

constexpr char kEditorDevice[] = "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";

Key32 filled(std::uint8_t v) {
    Key32 k{};
    k.fill(v);
    return k;
}

std::string b64(Key32 const& k) { return task_sync::encode_base64url(k); }

// Pads the number to twelve digits so that the id stays a canonical UUID: 1 gives
// aaaaaaaa-0000-4000-8000-000000000001.
std::string request_id(int i) { return fmt::format("aaaaaaaa-0000-4000-8000-{:012}", i); }

// The owner's desktop (device kDevice) with a root key, one editor device
// and a listing of n requests for epoch 1.
struct DistributionFixture : CollaborationFixture {
    testing::FakeBoardStore boards;
    // The constructor puts this into the vault, and the envelope test derives the expected epoch
    // key from it.
    Key32 root = filled(3);
    Key32 editor_signing = filled(11);
    Key32 editor_wrapping = filled(12);

    DistributionFixture() {
        store_identity();
        boards.board = testing::owner_board();
        store->entries[{std::string(cloud::kTaskSyncService), std::string("root-key-v1:acct-1:") + kProject}] = b64(root);
        answer_device(kEditorDevice, *crypto::ed25519_public_key(editor_signing),
                      *crypto::x25519_public_key(editor_wrapping));
        // The owner device's own record. The bytes 7 and 9 are the secrets of the stored identity,
        // as the signature and key checks in the envelope test confirm, so they must change
        // together with it.
        answer_device(kDevice, *crypto::ed25519_public_key(filled(7)), *crypto::x25519_public_key(filled(9)));
        // The epoch in this answer has to match the board's epoch 1, or the run reports an invalid
        // result.
        cloud.answer(envelopes_path(), 200, R"({"ok":true,"key_epoch":1})");
    }
    static std::string requests_path() { return std::string("/v1/task-shares/") + kProject + "/key-requests"; }
    static std::string envelopes_path() { return std::string("/v1/task-shares/") + kProject + "/key-envelopes"; }
    // One number serves as both generation and key epoch, matching the rule that the two agree.
    void answer_device(std::string const& id, Key32 const& signing, Key32 const& wrapping, int epoch = 1) {
        cloud.answer(std::string("/v1/task-shares/") + kProject + "/participant-devices/" + id, 200,
                     Json{{"device_id", id}, {"signing_public_key", b64(signing)}, {"wrapping_public_key", b64(wrapping)},
                          {"protocol_version", "task-sync-v2"}, {"membership_generation", epoch}, {"key_epoch", epoch}}
                         .dump());
    }
    // The keys come from the same secrets as the editor's device record, so an unchanged request
    // agrees with it.
    Json request(int i, int epoch = 1) const {
        return Json{{"key_request_id", request_id(i)},
                    {"membership_id", "bbbbbbbb-0000-4000-8000-000000000001"},
                    {"member_account_id", "cccccccc-0000-4000-8000-000000000001"},
                    {"recipient_device_id", kEditorDevice},
                    {"recipient_signing_public_key", b64(*crypto::ed25519_public_key(editor_signing))},
                    {"recipient_wrapping_public_key", b64(*crypto::x25519_public_key(editor_wrapping))},
                    {"key_epoch", epoch},
                    {"requested_at", "2026-12-18T09:00:00Z"}};
    }
    void list(Json requests) { cloud.answer(requests_path(), 200, Json{{"requests", std::move(requests)}}.dump()); }
    Outcome<std::uint64_t> run() {
        return complete_ravelthorn_cloud_task_share_pending_connections(context, boards, kProject);
    }
};

TEST(KeyDistribution, TheEditorOpensTheEnvelopeAndChecksItsSignature) {
    DistributionFixture f;
    f.list(Json::array({f.request(1)}));
    auto delivered = f.run();
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, 1u);

    auto posted = f.requests_to(f.envelopes_path());
    ASSERT_EQ(posted.size(), 1u);
    auto body = parse_json(posted[0].body);
    ASSERT_TRUE(body);
    std::vector<std::string> keys;
    for (auto const& [k, v] : body->items()) keys.push_back(k);
    // Fixes the members of the posted body and their order.
    EXPECT_EQ(keys, (std::vector<std::string>{"recipient_device_id", "sender_device_id", "envelope_ciphertext",
                                              "signature", "ciphertext_sha256"}));
    auto frame = (*body)["envelope_ciphertext"].get<std::string>();
    // The hash is taken over the frame text as sent, not over the bytes it encodes.
    EXPECT_EQ((*body)["ciphertext_sha256"], task_sync::sha256_text(frame));

    // Recipient comes before sender. The same header is needed for the signature and for opening
    // the frame, so swapping the two ids would break both.
    task_sync::EnvelopeHeader header{kProject, kEditorDevice, kDevice, 1, 1};
    EXPECT_TRUE(task_sync::verify_envelope_signature(b64(*crypto::ed25519_public_key(filled(7))), header,
                                                     task_sync::sha256_text(frame),
                                                     (*body)["signature"].get<std::string>()));
    // The editor combines its own secret with the owner's public key and arrives at the key the
    // owner made from the opposite halves. That is why the test can open the envelope without the
    // owner's secret.
    auto key = task_sync::derive_envelope_key(f.editor_wrapping, b64(*crypto::x25519_public_key(filled(9))), kProject,
                                              1, kEditorDevice, kDevice);
    ASSERT_TRUE(key);
    auto aad = task_sync::envelope_aad(header);
    auto opened = task_sync::open_frame_kind(*key, crypto::as_bytes(*aad), frame, task_sync::FrameKind::KeyEnvelope);
    ASSERT_TRUE(opened) << opened.error();
    auto plaintext = parse_json(std::string(opened->begin(), opened->end()));
    ASSERT_TRUE(plaintext);
    // The envelope carries the key derived for epoch 1, not the root it comes from.
    EXPECT_EQ((*plaintext)["epoch_key"], b64(*task_sync::derive_epoch_key(f.root, kProject, 1)));
    EXPECT_EQ((*plaintext)["kind"], "key-envelope");
}

TEST(KeyDistribution, RefusalsAndWhatIsSentBeforeThem) {
    struct Case {
        char const* name;
        std::function<void(DistributionFixture&)> setup;
        std::string expected;  // "" answers the count
        std::size_t count = 0;
        // Envelopes that reached the cloud, counted even when the run ends in an error. Rows that
        // leave out both numbers expect none.
        std::size_t posts = 0;
    };
    Case const cases[] = {
        {"an editor binding asks nothing", [](auto& f) { f.boards.board = testing::owner_board(1, "editor"); }, "", 0, 0},
        {"a paused owner asks nothing", [](auto& f) { f.boards.board->state = "paused"; }, "", 0, 0},
        {"no binding", [](auto& f) { f.boards.board.reset(); }, "This shared-board binding is not stored locally."},
        {"empty list", [](auto& f) { f.list(Json::array()); }, "", 0, 0},
        {"a malformed request stops the run before any envelope",
         [](auto& f) {
             // The bad request stands second, behind a valid one. With no envelope posted, the
             // whole list must have been checked before the first was sent.
             auto bad = f.request(2);
             bad["requested_at"] = " ";
             f.list(Json::array({f.request(1), bad}));
         },
         "Ravelthorn Cloud returned an invalid key request."},
        {"another epoch", [](auto& f) { f.list(Json::array({f.request(1, 2)})); },
         "The editor key request belongs to a different task-board epoch."},
        {"generation and epoch apart",
         [](auto& f) {
             // The generation stays 1, so the board now says 1 and 2 and is refused on its own,
             // whatever the requests contain.
             f.boards.board->key_epoch = 2;
             f.list(Json::array({f.request(1)}));
         },
         "The local shared-board generation and key epoch do not match."},
        {"a moved wrapping key",
         [](auto& f) {
             // The record now has a wrapping key made from 13 while the request still names the
             // one from 12. The signing key is unchanged, so one differing key is enough to
             // refuse.
             f.answer_device(kEditorDevice, *crypto::ed25519_public_key(f.editor_signing), *crypto::x25519_public_key(filled(13)));
             f.list(Json::array({f.request(1)}));
         },
         "The editor device no longer has the verified current key binding."},
        {"to itself",
         [](auto& f) {
             // Id and both keys are changed together so that the request agrees with the owner's
             // device record. What remains wrong is that sender and recipient are the same.
             auto self = f.request(1);
             self["recipient_device_id"] = kDevice;
             self["recipient_signing_public_key"] = b64(*crypto::ed25519_public_key(filled(7)));
             self["recipient_wrapping_public_key"] = b64(*crypto::x25519_public_key(filled(9)));
             f.list(Json::array({self}));
         },
         "A task-board epoch key cannot be sent to the same device."},
        {"an answer for another epoch",
         [](auto& f) {
             f.list(Json::array({f.request(1)}));
             // Replaces the fixture's answer. The mismatch can only be seen after posting, hence
             // one envelope together with an error.
             f.cloud.answer(f.envelopes_path(), 200, R"({"ok":true,"key_epoch":2})");
         },
         "Ravelthorn Cloud returned an invalid task-board key-envelope result.", 0, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DistributionFixture f;
        // Rows that do not script a listing get an empty one. It has to come before setup, which
        // may replace it.
        f.list(Json::array());
        c.setup(f);
        auto delivered = f.run();
        if (c.expected.empty()) {
            ASSERT_TRUE(delivered) << delivered.error();
            EXPECT_EQ(*delivered, c.count);
        } else {
            ASSERT_FALSE(delivered);
            EXPECT_EQ(delivered.error(), c.expected);
        }
        EXPECT_EQ(f.requests_to(f.envelopes_path()).size(), c.posts);
        // Stricter than the envelope count: an editor's run must not contact the cloud at all, not
        // even for the list.
        if (f.boards.board && f.boards.board->role == "editor") EXPECT_TRUE(f.cloud.requests().empty());
    }
}

TEST(KeyDistribution, TheSecondOfThreeFailsAfterTheFirstEnvelope) {
    DistributionFixture f;
    auto second = f.request(2);
    second["recipient_device_id"] = "dddddddd-0000-4000-8000-000000000001";  // no participant record: 404
    // All three are well formed, so the list check passes and the fault appears only when the
    // second device is looked up. The first envelope is out by then, the third is not attempted,
    // and the caller gets the error instead of a count of 1.
    f.list(Json::array({f.request(1), second, f.request(3)}));
    auto delivered = f.run();
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(), "Ravelthorn Cloud rejected the task-sync request (HTTP 404).");
    EXPECT_EQ(f.requests_to(f.envelopes_path()).size(), 1u);
}

TEST(KeyDistribution, ARequestNoLongerListedIsRefused) {
    DistributionFixture f;
    // Ids 1 and 3 are listed and 2 is left out, so the refusal below comes from a lookup by id in
    // a list that is not empty.
    f.list(Json::array({f.request(1), f.request(3)}));
    ASSERT_TRUE(send_ravelthorn_cloud_task_share_key_envelope(f.context, f.boards, kProject, request_id(1)));
    EXPECT_EQ(send_ravelthorn_cloud_task_share_key_envelope(f.context, f.boards, kProject, request_id(2)).error(),
              "That editor key request is no longer pending.");
}

TEST(ParticipantDevices, ChecksInOrder) {
    Key32 pub = filled(1);
    ParticipantDeviceWire good{kEditorDevice, b64(pub), b64(pub), "task-sync-v2", 3, 3};
    struct Case {
        char const* name;
        std::function<void(ParticipantDeviceWire&)> change;
        std::string expected;
    };
    // The texts show which check answers. An upper-case id gets the UUID error, not the binding
    // error, so its form is examined before it is compared with the expected device. "AAAA" is
    // valid base64url but decodes to 3 bytes. 9007199254740992 is 2^53, one more than the largest
    // uint53 value, and 0 is below the allowed range.
    Case const cases[] = {
        {"good", [](auto&) {}, ""},
        {"upper-case id", [](auto& w) { w.device_id = "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5"; },
         "Task-sync identifiers must be canonical lowercase UUIDs."},
        {"short key", [](auto& w) { w.signing_public_key = "AAAA"; }, "Task-sync signing public key must be exactly 32 bytes."},
        {"another device", [](auto& w) { w.device_id = kDevice; },
         "Ravelthorn Cloud returned an invalid participant-device binding."},
        {"another protocol", [](auto& w) { w.protocol_version = "task-sync-v1"; },
         "Ravelthorn Cloud returned an invalid participant-device binding."},
        {"generation 0", [](auto& w) { w.membership_generation = 0; },
         "Task-sync membership generation is outside the uint53 range."},
        {"epoch 2^53", [](auto& w) { w.key_epoch = 9'007'199'254'740'992ULL; },
         "Task-sync key epoch is outside the uint53 range."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from a copy of the good record, so exactly the changed field explains
        // the result.
        auto wire = good;
        c.change(wire);
        auto checked = validate_participant_device(wire, kProject, kEditorDevice);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.expected);
    }
}

}  // namespace
}  // namespace ravel::task_collaboration
