#include "git/cached_tree.h"

#include <cstdint>

#include "git/index_paths.h"

namespace ravel::git {

namespace {

// ctime, mtime, dev, ino, mode, uid, gid, size: what comes before an
// entry's object id, and then its flags.
constexpr std::size_t kEntryStatBytes = 40;
constexpr std::uint16_t kFlagExtended = 0x4000;
constexpr std::uint16_t kFlagStage = 0x3000;
constexpr std::uint16_t kExtendedIntentToAdd = 0x2000;

std::uint32_t read_be32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint16_t read_be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint16_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]));
}

// Steps over version 4's prefix length (git's offset varint).
bool skip_offset_varint(std::string_view b, std::size_t& at) {
    for (std::size_t n = 0; n < 10; ++n) {
        if (at >= b.size()) return false;
        if (!(std::uint8_t(b[at++]) & 0x80)) return true;
    }
    return false;
}

constexpr std::uint16_t kFlagAssumeValid = 0x8000;
constexpr std::uint32_t kModeGitlink = 0160000;
constexpr std::uint32_t kModeTypeMask = 0170000;

// The entries' walk: where the extensions begin, whether an entry is
// unmerged or intended to be added (the tree cache then does not stand for
// the index), and whether every entry is plain. Nothing when an entry does
// not parse, or a version 2 or 3 entry is padded with anything but the NULs
// git pads with (so ids of another size never read as these).
struct EntriesWalk {
    std::size_t end = 0;
    bool tree_may_stand = true;
    bool plain = true;
};

std::optional<EntriesWalk> walk_entries(std::string_view b, std::size_t end, std::size_t id_bytes) {
    std::size_t const head_bytes = kEntryStatBytes + id_bytes;
    std::uint32_t const version = read_be32(b, 4);
    if (version < 2 || version > 4) return std::nullopt;
    std::uint32_t const count = read_be32(b, 8);
    EntriesWalk walk;
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t const start = at;
        if (at > end || end - at < head_bytes + 2) return std::nullopt;
        std::uint32_t const mode = read_be32(b, at + 24);
        std::uint16_t const flags = read_be16(b, at + head_bytes);
        at += head_bytes + 2;
        std::uint16_t extended = 0;
        if (flags & kFlagExtended) {
            if (version < 3 || end - at < 2) return std::nullopt;
            extended = read_be16(b, at);
            at += 2;
        }
        if ((flags & kFlagStage) || (extended & kExtendedIntentToAdd)) walk.tree_may_stand = false;
        if ((flags & (kFlagStage | kFlagAssumeValid)) || extended != 0 || (mode & kModeTypeMask) == kModeGitlink)
            walk.plain = false;
        if (version == 4 && !skip_offset_varint(b, at)) return std::nullopt;
        std::size_t const nul = b.find('\0', at);
        if (nul == std::string_view::npos || nul >= end) return std::nullopt;
        // Versions 2 and 3 pad each entry with NULs to a multiple of eight.
        at = version == 4 ? nul + 1 : start + ((nul + 1 - start + 7) & ~std::size_t(7));
        if (at > end) return std::nullopt;
        if (version != 4 && b.substr(nul, at - nul).find_first_not_of('\0') != std::string_view::npos)
            return std::nullopt;
    }
    walk.end = at;
    return walk;
}

// The root of a "TREE" extension: "" NUL, entry count, space, subtree
// count, line feed, then the tree id when the count is not negative.
std::optional<std::string> root_of_tree_cache(std::string_view data, std::size_t id_bytes) {
    if (data.empty() || data[0] != '\0') return std::nullopt;
    std::size_t const newline = data.find('\n', 1);
    if (newline == std::string_view::npos) return std::nullopt;
    std::string_view const counts = data.substr(1, newline - 1);
    if (counts.empty() || counts[0] == '-' || counts[0] < '0' || counts[0] > '9') return std::nullopt;
    if (data.size() - (newline + 1) < id_bytes) return std::nullopt;
    return object_id_hex(reinterpret_cast<unsigned char const*>(data.data() + newline + 1), id_bytes);
}

}  // namespace

std::optional<CachedIndexFacts> read_cached_index_facts(std::string_view b, ObjectFormat format) {
    std::size_t const id_size = id_bytes(format);
    if (b.size() < 12 + id_size || b.substr(0, 4) != "DIRC") return std::nullopt;
    std::size_t const end = b.size() - id_size;  // the trailing checksum
    auto walk = walk_entries(b, end, id_size);
    if (!walk) return std::nullopt;
    CachedIndexFacts facts;
    facts.plain = walk->plain;
    std::optional<std::string> root;
    bool split = false;
    for (std::size_t at = walk->end; at < end;) {
        if (end - at < 8) return std::nullopt;
        std::string_view const signature = b.substr(at, 4);
        std::uint32_t const size = read_be32(b, at + 4);
        at += 8;
        if (size > end - at) return std::nullopt;
        if (signature == "TREE") root = root_of_tree_cache(b.substr(at, size), id_size);
        // A split index keeps entries in another file; a sparse one folds
        // folders into single entries; a monitored one may skip files.
        split = split || signature == "link";
        if (signature == "link" || signature == "sdir" || signature == "FSMN") facts.plain = false;
        at += size;
    }
    if (walk->tree_may_stand && !split) facts.tree = std::move(root);
    return facts;
}

}  // namespace ravel::git
