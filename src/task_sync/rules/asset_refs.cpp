#include "task_sync/rules/asset_refs.h"

#include <string_view>

namespace ravel::task_sync_v2 {

namespace {

constexpr std::size_t kMaxAssetRefs = 256;
/// 32 bytes in unpadded base64url.
constexpr std::size_t kEncodedLength = 43;

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

/// True for the one canonical text of 32 bytes: 43 alphabet characters whose
/// last one carries no bits beyond the 256th.
bool is_canonical_32_byte_id(std::string_view id) {
    if (id.size() != kEncodedLength) return false;
    for (char c : id)
        if (base64url_value(c) < 0) return false;
    return (base64url_value(id.back()) & 0x3) == 0;
}

}  // namespace

std::expected<void, std::string> validate_asset_refs(std::vector<std::string> const& ids) {
    auto refuse = [] {
        return std::unexpected(std::string("Task-sync-v2 plaintext does not satisfy the closed collaboration schema."));
    };
    if (ids.size() > kMaxAssetRefs) return refuse();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!is_canonical_32_byte_id(ids[i])) return refuse();
        if (i > 0 && !(ids[i - 1] < ids[i])) return refuse();
    }
    return {};
}

}  // namespace ravel::task_sync_v2
