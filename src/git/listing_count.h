// The views' count of what a git listing names, taken as git writes it:
// records of NUL-separated bytes, each kept as a digest and a short head,
// never the listing itself, within bounds of entries, bytes and time. A
// crafted checkout can have git list a gigabyte of paths in a few seconds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_runner.h"

namespace ravel::git {

/// How much of one listing a view reads.
struct ListingBounds {
    std::size_t entries = std::size_t{1} << 20;  ///< records
    std::uint64_t bytes = std::uint64_t{64} << 20;
    Duration deadline = kGitDeadline;
};

/// The digest a record is known by (the first 16 bytes of its SHA-256).
using RecordDigest = std::array<unsigned char, 16>;

/// One record of a listing as a reader is handed it.
struct ListedRecord {
    std::string_view head;  ///< its first bytes (kRecordHeadBytes at most)
    std::uint64_t size = 0;  ///< its whole length
    /// Where the part it is known by begins (a path after a status's
    /// fields); npos when that lies beyond the head.
    std::size_t key_start = 0;
    RecordDigest digest{};  ///< of its bytes from key_start on
};

/// How many bytes of a record ListedRecord::head holds.
inline constexpr std::size_t kRecordHeadBytes = 512;

/// Where in a record (given its head) the part it is known by begins: npos
/// when it lies beyond the head.
using RecordKeyStart = std::function<std::size_t(std::string_view head)>;

/// What one listing came to.
struct ListingReading {
    GitResult<GitProcessOutput> run;  ///< the run (its standard output not kept)
    /// Why the listing was not read to its end: past a bound, or git did not
    /// finish within the deadline. Set, the records seen are not all of it.
    std::optional<std::string> past_bounds;
};

/// Runs command (git, its deadline the bounds') and hands each record of
/// its standard output to on_record in order, until a bound is passed; a
/// record not ended by NUL when git has finished is handed over too. Each
/// record is known by its bytes from key_start on (the whole record
/// without one).
ListingReading read_listing(PreparedCommand const& command, ListingBounds const& bounds,
                            std::function<void(ListedRecord const&)> const& on_record,
                            RecordKeyStart const& key_start = {});

/// The distinct records of one or more listings, by digest.
class DistinctRecords {
public:
    void add(RecordDigest const& digest) { digests_.push_back(digest); }
    void add_all(DistinctRecords&& other);
    /// How many distinct ones were added.
    std::size_t count();

private:
    std::vector<RecordDigest> digests_;
};

}  // namespace ravel::git
