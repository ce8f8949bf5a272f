#include "git/index_paths.h"

#include <algorithm>
#include <climits>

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
// Of the extended flags (format 3 and later).
constexpr std::uint16_t kSkipWorktree = 0x4000;
// git's paths are opened whole, so none is longer than this.
constexpr std::size_t kMaxPathBytes = PATH_MAX;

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

// One entry of an index file as the walk over its bytes meets it.
struct RawEntry {
    std::size_t at;  ///< where its fixed fields start
    std::uint16_t flags;
    std::uint16_t extended_flags;
    std::string_view path;  ///< its whole path, valid until the next entry
};

// Where an index file's entries end (and its extensions begin), handing each
// entry to each in file order, as git reads them (a split index's entry that
// takes its name from the shared index has an empty one): nothing when the
// bytes do not parse or each refuses an entry. oid_bytes is 20 for SHA-1 and
// 32 for SHA-256. With nul_padding, a version 2 or 3 entry padded with
// anything but the NULs git pads with does not parse either, so an index of
// ids of the other size never reads as one of these.
template <class Each>
std::optional<std::size_t> walk_entries(std::string_view b, std::size_t oid_bytes, bool nul_padding, Each&& each) {
    std::size_t const stat_bytes = 40 + oid_bytes;
    if (b.size() < 12 + oid_bytes || b.substr(0, 4) != "DIRC") return std::nullopt;
    std::uint32_t const version = be32(b, 4);
    if (version < 2 || version > 4) return std::nullopt;
    std::uint32_t const count = be32(b, 8);
    std::size_t const end = b.size() - oid_bytes;  // the trailing checksum
    if (count > end / (stat_bytes + 2)) return std::nullopt;
    // Version 4 names an entry by its predecessor's path: what it strips from
    // that path's end and what it adds. The path is kept once, so it never
    // grows past the file's size.
    std::string previous;
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t const start = at;
        if (at > end || end - at < stat_bytes + 2 + 1) return std::nullopt;
        RawEntry e{start, be16(b, at + stat_bytes), 0, {}};
        at += stat_bytes + 2;
        if (e.flags & kExtended) {
            if (version < 3 || end - at < 2 + 1) return std::nullopt;
            e.extended_flags = be16(b, at);
            at += 2;
        }
        if (version == 4) {
            auto strip = read_varint(b, at);
            if (!strip || *strip > previous.size()) return std::nullopt;
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            previous.resize(previous.size() - *strip);
            previous.append(b.substr(at, nul - at));
            e.path = previous;
            at = nul + 1;
        } else {
            std::size_t const nul = b.find('\0', at);
            if (nul == std::string_view::npos || nul >= end) return std::nullopt;
            e.path = b.substr(at, nul - at);
            // Entries are padded with NULs to a multiple of eight bytes.
            at = start + ((nul + 1 - start + 7) & ~std::size_t(7));
            if (at > end) return std::nullopt;
            if (nul_padding && b.substr(nul, at - nul).find_first_not_of('\0') != std::string_view::npos)
                return std::nullopt;
        }
        std::size_t const named = e.flags & kNameMask;
        if (named != kNameMask && named != e.path.size()) return std::nullopt;
        if (!each(e)) return std::nullopt;
    }
    return at;
}

// Hands each extension after the entries (from at) to each as git reads
// them: a four-byte signature and a length, while eight bytes are left
// before the checksum (fewer are ignored); an extension whose length runs
// past the checksum is the last, with what bytes there are. each answers
// false to refuse the file.
template <class Each>
bool walk_extensions(std::string_view b, std::size_t at, std::size_t oid_bytes, Each&& each) {
    std::size_t const end = b.size() - oid_bytes;
    while (at <= end && end - at >= 8) {
        std::string_view const signature = b.substr(at, 4);
        std::uint32_t const size = be32(b, at + 4);
        at += 8;
        if (!each(signature, b.substr(at, std::min<std::size_t>(size, end - at)), size)) return false;
        if (size > end - at) break;
        at += size;
    }
    return true;
}

// The path bytes a reading keeps, against the file's size: a version-4 index
// can name a long path over and over in a few bytes each time.
class KeptPaths {
public:
    explicit KeptPaths(std::size_t file_bytes) : bound_(kKeptPathBytesPerFileByte * file_bytes) {}
    // Whether a path that long may be kept as well.
    bool keep(std::size_t path_bytes) {
        kept_ += path_bytes;
        return kept_ <= bound_;
    }

private:
    static constexpr std::size_t kKeptPathBytesPerFileByte = 4;
    std::size_t bound_;
    std::size_t kept_ = 0;
};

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
    IndexContents out;
    if (b.size() >= 12) out.entries.reserve(std::min<std::size_t>(be32(b, 8), b.size() / (kStatBytes + 2)));
    KeptPaths kept(b.size());
    auto entries_end = walk_entries(b, kOidBytes, /*nul_padding=*/true, [&](RawEntry const& raw) {
        // No longer path can be opened, nor git's checkout hold one.
        if (raw.path.empty() || raw.path.size() > kMaxPathBytes || !kept.keep(raw.path.size())) return false;
        IndexEntry e;
        std::size_t const at = raw.at;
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
        e.flags = raw.flags;
        e.extended_flags = raw.extended_flags;
        e.path.assign(raw.path);
        out.entries.push_back(std::move(e));
        return true;
    });
    if (!entries_end) return std::nullopt;
    out.version = be32(b, 4);
    walk_extensions(b, *entries_end, kOidBytes, [&](std::string_view signature, std::string_view, std::uint32_t) {
        out.extensions.emplace_back(signature);
        return true;
    });
    return out;
}

std::optional<IndexGitlinks> index_gitlinks(std::string_view b, std::size_t oid_bytes) {
    constexpr std::uint32_t kGitlink = 0160000;
    IndexGitlinks out;
    KeptPaths kept(b.size());
    auto entries_end = walk_entries(b, oid_bytes, /*nul_padding=*/false, [&](RawEntry const& raw) {
        if ((be32(b, raw.at + 24) & 0170000) != kGitlink) return true;
        if (raw.path.empty()) {
            out.unnamed = true;
            return true;
        }
        // git looks into a submodule from the top of its checkout, which no
        // longer path can be opened from.
        if (raw.path.size() > kMaxPathBytes) return true;
        if (!kept.keep(raw.path.size())) return false;
        out.paths.emplace_back(raw.path);
        return true;
    });
    if (!entries_end) return std::nullopt;
    bool const read = walk_extensions(b, *entries_end, oid_bytes,
                                      [&](std::string_view signature, std::string_view data, std::uint32_t size) {
                                          if (signature != "link" || size < oid_bytes) return true;
                                          // A shared index git would name from past the checksum.
                                          if (data.size() < oid_bytes) return false;
                                          out.shared_index = object_id_hex(
                                              reinterpret_cast<unsigned char const*>(data.data()), oid_bytes);
                                          return true;
                                      });
    if (!read) return std::nullopt;
    return out;
}

std::optional<bool> index_steers_add(std::string_view b, std::size_t oid_bytes) {
    bool steers = false;
    auto entries_end = walk_entries(b, oid_bytes, /*nul_padding=*/false, [&](RawEntry const& raw) {
        if ((raw.flags & kAssumeValid) || raw.extended_flags != 0) steers = true;
        return true;
    });
    if (!entries_end) return std::nullopt;
    walk_extensions(b, *entries_end, oid_bytes, [&](std::string_view signature, std::string_view, std::uint32_t) {
        if (signature == "link" || signature == "sdir") steers = true;
        return true;
    });
    return steers;
}

std::optional<bool> index_may_flag_entries(std::string_view b, std::size_t oid_bytes) {
    bool flagged = false;
    auto entries_end = walk_entries(b, oid_bytes, /*nul_padding=*/false, [&](RawEntry const& raw) {
        if ((raw.flags & kAssumeValid) || (raw.extended_flags & kSkipWorktree)) flagged = true;
        return true;
    });
    if (!entries_end) return std::nullopt;
    walk_extensions(b, *entries_end, oid_bytes, [&](std::string_view signature, std::string_view, std::uint32_t) {
        if (signature == "link") flagged = true;
        return true;
    });
    return flagged;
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
