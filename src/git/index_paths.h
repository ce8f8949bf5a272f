// A git index file read in-process: its entries with their modes, object ids
// and stat data, for the working-tree snapshot's checks of the repository's
// index and of its own private one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::git {

/// The stat data git records for an entry (each field as git stores it, in
/// 32 bits).
struct IndexStat {
    std::uint32_t ctime_sec = 0, ctime_nsec = 0;
    std::uint32_t mtime_sec = 0, mtime_nsec = 0;
    std::uint32_t dev = 0, ino = 0;
    std::uint32_t uid = 0, gid = 0;
    std::uint32_t size = 0;

    bool operator==(IndexStat const&) const = default;
};

/// One entry of an index file.
struct IndexEntry {
    std::string path;
    std::uint32_t mode = 0;
    std::array<unsigned char, 20> oid{};
    std::uint16_t flags = 0;           ///< assume-valid, extended and stage bits, name length
    std::uint16_t extended_flags = 0;  ///< skip-worktree, intent-to-add (format 3 and later)
    IndexStat stat;

    unsigned stage() const { return (flags >> 12) & 3u; }
    /// Stage 0, a file, link or submodule, and none of the assume-unchanged,
    /// skip-worktree or intent-to-add flags.
    bool plain() const;
};

/// The entries of an index file's contents (format versions 2 to 4, SHA-1
/// object ids) in file order, and the signatures of its extensions.
struct IndexContents {
    std::uint32_t version = 0;
    std::vector<IndexEntry> entries;
    std::vector<std::string> extensions;

    /// Every entry plain, and no split ("link"), sparse ("sdir") or
    /// file-system monitor ("FSMN") extension: the file lists every entry and
    /// git looks at every file.
    bool plain() const;
};

/// An object id's bytes as lower-case hexadecimal digits.
std::string object_id_hex(unsigned char const* bytes, std::size_t size);

/// Nothing when the bytes do not parse (a SHA-256 repository's index among
/// them: a version 2 or 3 entry must be padded with NULs as git pads it), an
/// entry's path is longer than a path can be, or the paths would take more
/// than a small multiple of the file's size (a version-4 file names each path
/// by the one before). Extensions are
/// read as git reads them: fewer than eight bytes before the checksum are
/// none, and one whose length runs past the checksum is the last.
std::optional<IndexContents> parse_index_file(std::string_view index_bytes);

/// The submodule entries (mode 160000) of an index file's contents: what git
/// looks into when it compares the working tree with the index.
struct IndexGitlinks {
    std::vector<std::string> paths;  ///< each named entry's path, in file order
    /// The object id (hexadecimal) of the shared index a split index names
    /// (its "link" extension): the entries it does not repeat are there.
    std::optional<std::string> shared_index;
    /// A split index's entry that replaces one of the shared index and so
    /// takes its name from there.
    bool unnamed = false;
};

/// Nothing when the bytes do not parse (as for parse_index_file, the padding
/// read as git reads it, unchecked); oid_bytes is
/// 20 for SHA-1 and 32 for SHA-256 repositories. Only the submodule entries'
/// paths are kept, none longer than a path can be (git cannot look into such
/// a submodule either).
std::optional<IndexGitlinks> index_gitlinks(std::string_view index_bytes, std::size_t oid_bytes);

/// Whether an index file tells "git add" what to do with working files
/// beside their bytes: an assume-unchanged, skip-worktree or intent-to-add
/// entry, or a sparse ("sdir") or split ("link") index. Nothing when the
/// bytes do not parse (the padding read as git reads it, unchecked); oid_bytes
/// is 20 for SHA-1 and 32 for SHA-256 repositories.
std::optional<bool> index_steers_add(std::string_view index_bytes, std::size_t oid_bytes);

/// Whether an index file may give an entry git's assume-unchanged or
/// skip-worktree flag: an entry of its own carries one, or it is split (a
/// "link" extension: the shared index holds entries it does not repeat).
/// Nothing when the bytes do not parse (the padding read as git reads it,
/// unchecked); oid_bytes is 20 for SHA-1 and 32 for SHA-256 repositories.
std::optional<bool> index_may_flag_entries(std::string_view index_bytes, std::size_t oid_bytes);

/// The paths of an index file's contents in file order, when it is plain (see
/// IndexContents::plain); nothing otherwise or when it does not parse.
std::optional<std::vector<std::string>> plain_index_paths(std::string_view index_bytes);

}  // namespace ravel::git
