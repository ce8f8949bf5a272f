#include "git/index_paths.h"

namespace ravel::git {

namespace {

constexpr std::size_t kOidBytes = 20;
// ctime, mtime, dev, ino, mode, uid, gid, size (ten 32-bit fields), then the
// object id: before the flags.
constexpr std::size_t kStatBytes = 40 + kOidBytes;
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

bool IndexEntry::plain() const {
    return plain_mode(mode) && !(flags & (kAssumeValid | kStageMask)) && extended_flags == 0;
}

std::string object_id_hex(unsigned char const* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(2 * size, '0');
    for (std::size_t i = 0; i < size; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return hex;
}

bool IndexContents::plain() const {
    for (auto const& e : entries)
        if (!e.plain()) return false;
    for (auto const& signature : extensions)
        if (signature == "link" || signature == "sdir" || signature == "FSMN") return false;
    return true;
}

std::optional<IndexContents> parse_index_file(std::string_view b) {
    if (b.size() < 12 + kOidBytes || b.substr(0, 4) != "DIRC") return std::nullopt;
    IndexContents out;
    out.version = be32(b, 4);
    if (out.version < 2 || out.version > 4) return std::nullopt;
    std::uint32_t const count = be32(b, 8);
    std::size_t const end = b.size() - kOidBytes;  // the trailing checksum
    if (count > end / (kStatBytes + 2)) return std::nullopt;
    out.entries.reserve(count);
    std::string previous;
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t const start = at;
        if (at > end || end - at < kStatBytes + 2 + 2) return std::nullopt;
        IndexEntry e;
        e.stat.ctime_sec = be32(b, at);
        e.stat.ctime_nsec = be32(b, at + 4);
        e.stat.mtime_sec = be32(b, at + 8);
        e.stat.mtime_nsec = be32(b, at + 12);
        e.stat.dev = be32(b, at + 16);
        e.stat.ino = be32(b, at + 20);
        e.mode = be32(b, at + 24);
        e.stat.uid = be32(b, at + 28);
        e.stat.gid = be32(b, at + 32);
        e.stat.size = be32(b, at + 36);
        for (std::size_t k = 0; k < kOidBytes; ++k) e.oid[k] = static_cast<unsigned char>(b[at + 40 + k]);
        e.flags = be16(b, at + kStatBytes);
        at += kStatBytes + 2;
        if (e.flags & kExtended) {
            if (out.version < 3) return std::nullopt;
            e.extended_flags = be16(b, at);
            at += 2;
        }
        if (out.version == 4) {
            auto strip = read_varint(b, at);
            if (!strip || *strip > previous.size()) return std::nullopt;
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            e.path.assign(previous, 0, previous.size() - *strip);
            e.path.append(b.substr(at, nul - at));
            at = nul + 1;
        } else {
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            e.path.assign(b.substr(at, nul - at));
            // Entries are padded with NULs to a multiple of eight bytes.
            at = start + ((nul + 1 - start + 7) & ~std::size_t(7));
            if (at > end) return std::nullopt;
        }
        if (e.path.empty()) return std::nullopt;
        std::size_t const named = e.flags & kNameMask;
        if (named != kNameMask && named != e.path.size()) return std::nullopt;
        // Only version 4 names an entry by its predecessor's.
        if (out.version == 4) previous = e.path;
        out.entries.push_back(std::move(e));
    }
    // Extensions: a four-byte signature and a length.
    while (at < end) {
        if (end - at < 8) return std::nullopt;
        std::uint32_t const size = be32(b, at + 4);
        out.extensions.emplace_back(b.substr(at, 4));
        at += 8;
        if (size > end - at) return std::nullopt;
        at += size;
    }
    return out;
}

std::optional<IndexGitlinks> index_gitlinks(std::string_view b, std::size_t oid_bytes) {
    constexpr std::uint32_t kGitlink = 0160000;
    std::size_t const stat_bytes = 40 + oid_bytes;
    if (b.size() < 12 + oid_bytes || b.substr(0, 4) != "DIRC") return std::nullopt;
    std::uint32_t const version = be32(b, 4);
    if (version < 2 || version > 4) return std::nullopt;
    std::uint32_t const count = be32(b, 8);
    std::size_t const end = b.size() - oid_bytes;  // the trailing checksum
    if (count > end / (stat_bytes + 2)) return std::nullopt;
    IndexGitlinks out;
    std::string previous;  // version 4 names an entry by its predecessor's
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t const start = at;
        if (at > end || end - at < stat_bytes + 2 + 1) return std::nullopt;
        std::uint32_t const mode = be32(b, at + 24);
        std::uint16_t const flags = be16(b, at + stat_bytes);
        at += stat_bytes + 2;
        if (flags & kExtended) {
            if (version < 3) return std::nullopt;
            at += 2;
        }
        std::string_view name;
        if (version == 4) {
            auto strip = read_varint(b, at);
            if (!strip || *strip > previous.size()) return std::nullopt;
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            previous.resize(previous.size() - *strip);
            previous.append(b.substr(at, nul - at));
            name = previous;
            at = nul + 1;
        } else {
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            name = b.substr(at, nul - at);
            // Entries are padded with NULs to a multiple of eight bytes.
            at = start + ((nul + 1 - start + 7) & ~std::size_t(7));
            if (at > end) return std::nullopt;
        }
        if ((mode & 0170000) != kGitlink) continue;
        if (name.empty())
            out.unnamed = true;
        else
            out.paths.emplace_back(name);
    }
    while (at < end) {
        if (end - at < 8) return std::nullopt;
        std::uint32_t const size = be32(b, at + 4);
        std::string_view const signature = b.substr(at, 4);
        at += 8;
        if (size > end - at) return std::nullopt;
        if (signature == "link" && size >= oid_bytes)
            out.shared_index = object_id_hex(reinterpret_cast<unsigned char const*>(b.data() + at), oid_bytes);
        at += size;
    }
    return out;
}

std::optional<std::vector<std::string>> plain_index_paths(std::string_view index_bytes) {
    auto contents = parse_index_file(index_bytes);
    if (!contents || !contents->plain()) return std::nullopt;
    std::vector<std::string> paths;
    paths.reserve(contents->entries.size());
    for (auto& e : contents->entries) paths.push_back(std::move(e.path));
    return paths;
}

}  // namespace ravel::git
