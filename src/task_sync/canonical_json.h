// The one byte form of every task-sync v2 plaintext and signed header:
// keys sorted by their UTF-8 bytes, integers 0 to 2^53 - 1 only, no white
// space, a fixed escaping.
#pragma once

#include <string_view>

#include "task_sync/codec.h"

namespace ravel::task_sync {

/// The one refusal of every task-sync record, plaintext and header check.
inline constexpr std::string_view kClosedSchemaMessage =
    "Task-sync-v2 plaintext does not satisfy the closed collaboration schema.";

/// The closed-schema message as an error value.
std::unexpected<std::string> closed_schema();

/// The canonical text of a value, or the closed-schema message.
Outcome<std::string> canonicalize(Json const& value);

/// Parses a received plaintext and accepts it only when its bytes are the
/// canonical text of its own parse (at most 196,568 bytes).
Outcome<Json> check_canonical_text(std::string_view plaintext);

/// A JSON number for a counter or index, held the way canonicalize accepts.
Json json_u64(std::uint64_t value);

}  // namespace ravel::task_sync
