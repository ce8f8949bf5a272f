// Content fingerprints: the short, stable identities project context gives
// bytes, texts and files, and the one number a set of changed paths
// condenses into. Their exact text is stored, so it never changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct stat;

namespace ravel {
class UniqueFd;
}

namespace ravel::project_context::fingerprint {

/// At most this many leading bytes decide whether content is text.
inline constexpr std::size_t kTextSampleBytes = 8192;
/// Files up to and including this size are hashed; larger ones get "meta:".
inline constexpr std::uint64_t kContentHashLimit = 1048576;

/// SHA-256 of the bytes as 64 lower-case hex digits.
std::string content_hash(std::string_view bytes);
/// content_hash of a text's UTF-8 bytes.
std::string text_hash(std::string_view text);
/// Whether the head of a file is to be treated as non-text content.
bool looks_binary(std::string_view bytes);
/// Size and modification time (ms) of the path itself, links not followed.
std::optional<std::pair<std::uint64_t, std::int64_t>> cheap_stat(std::string const& path);
/// Modification time of a status in ms since the epoch; 0 before it.
std::int64_t mtime_millis(struct ::stat const& status);
/// "meta:{size}:{mtime_ms}".
std::string metadata_fingerprint(std::uint64_t size, std::int64_t mtime_ms);
/// The content hash of a regular file up to 1 MiB, its metadata fingerprint
/// above; nothing for links, non-regular files and read failures.
std::optional<std::string> file_fingerprint(std::string const& path);
/// Opens a regular file read-only and non-blocking, then checks on the open
/// descriptor that its real path lies inside the canonical root; an invalid
/// descriptor for a pipe, device, directory or a path leading out of root.
UniqueFd open_contained(std::filesystem::path const& canonical_root, std::filesystem::path const& path,
                        struct ::stat* status = nullptr);
/// The bytes of an open file from its current offset, read up to one byte
/// past max_bytes (so a longer answer says the file holds more); nothing
/// on a read error.
std::optional<std::string> read_at_most(int fd, std::size_t max_bytes);

/// One number for a set of (path, fingerprint-or-marker) pairs: 0 for none,
/// otherwise in 1 .. 2^63-1, independent of order and repeats.
std::int64_t dirty_generation(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace ravel::project_context::fingerprint
