// The attachment references of a task-sync v2 operation: at most 256 ids in
// strictly ascending byte order, each the canonical unpadded base64url text
// of 32 bytes.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace ravel::task_sync_v2 {

/// Succeeds for a valid list; the closed-schema refusal otherwise.
std::expected<void, std::string> validate_asset_refs(std::vector<std::string> const& ids);

}  // namespace ravel::task_sync_v2
