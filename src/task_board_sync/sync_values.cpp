/*
 * Derives the numbers and keys that shared-board requests carry. A new field version comes from
 * scanning the versions already on the board, a request key from hashing its parts, and integers
 * pass between signed local and unsigned protocol form through range checks. Nothing is kept
 * between calls, so equal input gives equal output. A value out of range comes back as error text
 * and is not clamped.
 */
#include "task_board_sync/sync_values.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "crypto/hash.h"
#include "task_sync/records.h"

namespace ravel::task_board_sync {

namespace {

constexpr std::uint64_t kMaxUint53 = 9'007'199'254'740'991ULL;

std::unexpected<std::string> invalid_for_sharing(std::string_view label) {
    return std::unexpected(fmt::format("A task has an invalid {} for encrypted sharing.", label));
}

}  // namespace

Outcome<std::uint64_t> next_lamport_v2(task_sync::TaskSyncV2BoardState const& board) {
    std::uint64_t largest = 0;
    for (auto const& [id, state_task] : board.tasks)
        for (auto const& [field, version] : state_task.task.field_versions) largest = std::max(largest, version);
    // A largest version of 2^53 - 2 still yields 2^53 - 1; one step further would leave the range
    // the conversions below accept.
    if (largest >= kMaxUint53) return std::unexpected(std::string("The shared task-board version counter is exhausted."));
    return largest + 1;
}

std::string task_sync_v2_idempotency_key(std::string_view first, std::string_view second,
                                         std::optional<std::uint64_t> number) {
    auto text = fmt::format("task-sync-v2/{}/{}", first, second);
    // An absent number and 0 hash different texts, ending in "/b" and "/b/0" for a second part
    // "b", so their keys differ.
    if (number) text += fmt::format("/{}", *number);
    auto digest = crypto::sha256(crypto::as_bytes(text));
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), 16, bytes.begin());
    // The low four bits survive, so 0xAB becomes 0x4B; the next line keeps six bits, so 0xFF
    // becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

Outcome<std::int64_t> task_sync_i64(std::uint64_t value, std::string_view label) {
    // Tested first because the next check would also catch these values, but with the other error
    // text.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(fmt::format("The decrypted task board has an invalid {}.", label));
    if (value > kMaxUint53) return invalid_for_sharing(label);
    return static_cast<std::int64_t>(value);
}

Outcome<std::uint64_t> task_sync_nonnegative_uint53(std::int64_t value, std::string_view label) {
    if (value < 0 || static_cast<std::uint64_t>(value) > kMaxUint53) return invalid_for_sharing(label);
    return static_cast<std::uint64_t>(value);
}

Outcome<std::uint64_t> task_u64(std::int64_t value, std::string_view label) {
    return task_sync_nonnegative_uint53(value, label);
}

}  // namespace ravel::task_board_sync
