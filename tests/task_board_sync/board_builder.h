// A small shared board for the tests: a few shareable project tasks, their
// first board state, and the mutation context of this device over it.
#pragma once

#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/curve25519.h"
#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_board_sync/local_mutation.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync::testing {

inline constexpr char kBoardShare[] = "11111111-1111-4111-8111-111111111111";
inline constexpr char kBoardDevice[] = "44444444-4444-4444-8444-444444444444";
inline constexpr char kBoardPath[] = "/srv/app";

// The number has to be a single digit: 0 to 9 fill the last group to its twelve characters, while
// 10 would make it thirteen and no longer a UUID.
inline std::string task_id(int n) { return "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(n); }

// Everything that varies follows from n, so tasks differ and sort predictably: task 2 is "Task 2"
// at order index 2, created at 12 and updated at 22.
inline ProjectTask board_task(int n, std::string const& path = kBoardPath) {
    ProjectTask t;
    t.id = task_id(n);
    t.project_path = path;
    t.title = "Task " + std::to_string(n);
    t.status = "todo";
    t.order_index = n;
    t.created_at = 10 + n;
    t.updated_at = 20 + n;
    return t;
}

// An active board seen by its owner, in its first generation and key epoch. A test that needs
// another state changes the returned copy.
inline SharedTaskBoard shared_board(std::string const& path = kBoardPath) {
    SharedTaskBoard b;
    b.shared_project_id = kBoardShare;
    b.board_path = path;
    b.board_title = "app";
    b.role = "owner";
    b.owner_display_name = "Ada";
    b.membership_id = "22222222-2222-4222-8222-222222222222";
    b.state = "active";
    b.membership_generation = 1;
    b.key_epoch = 1;
    b.protocol_version = "task-sync-v2";
    b.schema_version = 2;
    b.created_at = 100;
    b.updated_at = 100;
    return b;
}

/// A context over the first state of tasks 0..count-1.
inline SharedTaskMutationContextV2 board_context(int count, crypto::Key32 signing_seed = {7}, crypto::Key32 epoch = {9}) {
    // The count can be at most 10, as the task ids take one digit; 0 gives a board without tasks.
    std::vector<ProjectTask> tasks;
    for (int n = 0; n < count; ++n) tasks.push_back(board_task(n));
    SharedTaskMutationContextV2 context;
    context.board = shared_board();
    context.device_id = kBoardDevice;
    context.state = initial_task_sync_v2_state_from_project_tasks(tasks, {}, kBoardDevice).value();
    // Derived from the state set just above, so the order of these two lines matters. A test that
    // changes the state afterwards has to derive this again, or the two no longer agree.
    context.canonical_state = canonical_reconstruction_state_v2(kBoardShare, 0, 1, 1, context.state).value();
    context.signing_key = signing_seed;
    context.epoch_key = epoch;
    return context;
}

/// The service's answer to a manifest request for an asset it holds.
inline Json manifest_answer(std::string const& asset_id, std::string const& manifest_frame, std::size_t chunk_count) {
    // The hash is worked out from the frame given, so those two agree. The asset id is passed
    // separately, which lets a test answer with a manifest that does not belong to it.
    return Json{{"asset_id", asset_id},
                {"manifest_ciphertext", manifest_frame},
                {"manifest_ciphertext_sha256", task_sync::sha256_text(manifest_frame)},
                {"chunk_count", chunk_count}};
}

/// The service's answer to a chunk request.
inline Json chunk_answer(std::string const& asset_id, std::uint64_t ordinal, std::string const& chunk_frame) {
    // Here too the hash follows the frame, so a test that wants a mismatch has to alter the answer
    // afterwards.
    return Json{{"asset_id", asset_id},
                {"chunk_ordinal", ordinal},
                {"ciphertext", chunk_frame},
                {"ciphertext_sha256", task_sync::sha256_text(chunk_frame)}};
}

/// The log entry a relay keeps for one operation a device sent.
inline Json relayed_operation(Json const& op, std::size_t sequence) {
    // The operation's short field names become the log's longer ones, op_id to operation_id and
    // actor_seq to actor_sequence, so the operation must hold each field read here. Ciphertext,
    // hash and signature are copied unchanged, as the receiver checks what the device sent. The
    // caller picks the sequence number, and the fixed time keeps the entry the same on each run.
    return Json{{"server_sequence", sequence},
                {"operation_id", op["op_id"]},
                {"actor_device_id", op["actor_device_id"]},
                {"actor_sequence", op["actor_seq"]},
                {"membership_generation", op["generation"]},
                {"key_epoch", op["key_epoch"]},
                {"schema_version", op["schema"]},
                {"operation_class", op["op_class"]},
                {"ciphertext", op["ciphertext"]},
                {"ciphertext_hash", op["ciphertext_sha256"]},
                {"signature", op["signature"]},
                {"asset_refs", op["asset_refs"]},
                {"received_at", "2026-12-18T10:00:00Z"}};
}

}  // namespace ravel::task_board_sync::testing
