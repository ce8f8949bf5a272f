#include "git/index_paths.h"

#include <cstdint>

namespace ravel::git {

namespace {

constexpr std::size_t kOidBytes = 20;
// ctime, mtime, dev, ino, mode, uid, gid, size, object id: before the flags.
constexpr std::size_t kStatBytes = 40 + kOidBytes;
constexpr std::size_t kModeOffset = 24;
constexpr std::uint16_t kAssumeValid = 0x8000;
constexpr std::uint16_t kExtended = 0x4000;
constexpr std::uint16_t kStageMask = 0x3000;
constexpr std::uint16_t kNameMask = 0x0fff;

std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint16_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]));
}

bool plain_mode(std::uint32_t mode) {
    return mode == 0100644 || mode == 0100755 || mode == 0120000 || mode == 0160000;
}

// Version 4's prefix length: git's offset varint (7 bits a byte, high bit
// continues, each continuation adding one).
std::optional<std::size_t> read_varint(std::string_view b, std::size_t& at) {
    if (at >= b.size()) return std::nullopt;
    std::uint8_t c = std::uint8_t(b[at++]);
    std::uint64_t value = c & 0x7f;
    while (c & 0x80) {
        if (at >= b.size() || value > (UINT64_MAX >> 8)) return std::nullopt;
        c = std::uint8_t(b[at++]);
        value = ((value + 1) << 7) | (c & 0x7f);
    }
    return static_cast<std::size_t>(value);
}

}  // namespace

std::optional<std::vector<std::string>> plain_index_paths(std::string_view b) {
    if (b.size() < 12 + kOidBytes || b.substr(0, 4) != "DIRC") return std::nullopt;
    std::uint32_t const version = be32(b, 4);
    if (version < 2 || version > 4) return std::nullopt;
    std::uint32_t const count = be32(b, 8);
    std::size_t const end = b.size() - kOidBytes;  // the trailing checksum
    std::vector<std::string> paths;
    paths.reserve(count);
    std::string previous;
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t const start = at;
        if (at > end || end - at < kStatBytes + 2 + 2) return std::nullopt;
        if (!plain_mode(be32(b, at + kModeOffset))) return std::nullopt;
        std::uint16_t const flags = be16(b, at + kStatBytes);
        if (flags & (kAssumeValid | kStageMask)) return std::nullopt;
        at += kStatBytes + 2;
        if (flags & kExtended) {
            if (version < 3) return std::nullopt;
            // Skip-worktree, intent-to-add or anything newer.
            if (be16(b, at) != 0) return std::nullopt;
            at += 2;
        }
        std::string path;
        if (version == 4) {
            auto strip = read_varint(b, at);
            if (!strip || *strip > previous.size()) return std::nullopt;
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            path.assign(previous, 0, previous.size() - *strip);
            path.append(b.substr(at, nul - at));
            at = nul + 1;
        } else {
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            path.assign(b.substr(at, nul - at));
            // Entries are padded with NULs to a multiple of eight bytes.
            at = start + ((nul + 1 - start + 7) & ~std::size_t(7));
            if (at > end) return std::nullopt;
        }
        if (path.empty()) return std::nullopt;
        std::size_t const named = flags & kNameMask;
        if (named != kNameMask && named != path.size()) return std::nullopt;
        paths.push_back(path);
        previous = std::move(path);
    }
    // Extensions: a four-byte signature and a length. Split ("link") and
    // sparse ("sdir") indexes list entries that are not all here, and a
    // file-system monitor ("FSMN") lets git skip looking at files.
    while (at < end) {
        if (end - at < 8) return std::nullopt;
        std::string_view const signature = b.substr(at, 4);
        std::uint32_t const size = be32(b, at + 4);
        if (signature == "link" || signature == "sdir" || signature == "FSMN") return std::nullopt;
        at += 8;
        if (size > end - at) return std::nullopt;
        at += size;
    }
    return paths;
}

}  // namespace ravel::git
