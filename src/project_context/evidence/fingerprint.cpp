/*
 * Turns bytes, files and sets of changed paths into stable identities, nearly all through one
 * streaming SHA-256 context that is started, fed and finished as lower-case hex. Files are
 * identified by content up to a size limit and by size and modification time above it, with the
 * choice made again if a file grows while it is read. The text check and the contained open with
 * its bounded read serve callers that need file content. Failures to open or read come back as
 * empty results, so callers must test them.
 */
#include "project_context/evidence/fingerprint.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/dir_handle.h"
#include "core/unique_fd.h"
#include "project_context/scanner.h"

namespace ravel::project_context::fingerprint {

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest start_sha256() {
    Digest ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    return ctx;
}

// Finalising ends the digest, so the context takes no more data afterwards. SHA-256 gives 32 bytes
// and so 64 digits, high half first: 0xAF becomes "af".
std::string finish_hex(Digest const& ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return hex;
}

// Length of the valid UTF-8 prefix, and whether the only fault is a
// character cut off by the end of the bytes.
std::pair<std::size_t, bool> valid_prefix(std::string_view bytes) {
    // i moves only past complete characters, so on a fault it marks where the bad one starts. For
    // "a" followed by E2 82, the lead byte asks for two more, only one is there, and the result is
    // {1, true}.
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto const c = static_cast<unsigned char>(bytes[i]);
        std::size_t need = 0;
        unsigned min_second = 0x80, max_second = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. The tightened
        // second-byte ranges below reject overlong forms after E0 and F0, surrogates after ED, and
        // values above U+10FFFF after F4.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) min_second = 0xA0;
            if (c == 0xED) max_second = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) min_second = 0x90;
            if (c == 0xF4) max_second = 0x8F;
        } else {
            return {i, false};
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= bytes.size()) return {i, true};
            auto const b = static_cast<unsigned char>(bytes[i + k]);
            unsigned lo = k == 1 ? min_second : 0x80, hi = k == 1 ? max_second : 0xBF;
            if (b < lo || b > hi) return {i, false};
        }
        i += need + 1;
    }
    return {i, false};
}

}  // namespace

std::string content_hash(std::string_view bytes) {
    auto ctx = start_sha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish_hex(ctx);
}

std::string text_hash(std::string_view text) { return content_hash(text); }

bool looks_binary(std::string_view bytes) {
    if (bytes.empty()) return false;
    auto const sample = bytes.substr(0, kTextSampleBytes);
    if (sample.find('\0') != std::string_view::npos) return true;
    std::size_t suspicious = 0;
    for (char ch : sample) {
        auto const c = static_cast<unsigned char>(ch);
        if ((c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0xFE || c == 0xFF)
            ++suspicious;
    }
    auto const [prefix, cut_off] = valid_prefix(sample);
    if (prefix < sample.size()) {
        // A character cut by the sample's end leaves at most three bytes, since the longest has
        // four and lacks at least one. Such a tail is no sign of binary content; after any other
        // fault the whole remainder counts as suspicious.
        bool const cut_at_end = cut_off && sample.size() - prefix < 4;
        if (!cut_at_end) suspicious += sample.size() - prefix;
    }
    // The share must exceed 30 percent: of ten bytes, three suspicious ones still pass as text and
    // four do not.
    return static_cast<double>(suspicious) > 0.3 * static_cast<double>(sample.size());
}

std::int64_t mtime_millis(struct ::stat const& status) {
    auto const seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    if (seconds < 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Two guards prevent signed overflow. At the largest second count let through, the product
    // ends 807 below the maximum, while the added milliseconds can reach 999, so the sum needs its
    // own check.
    if (seconds > kMax / 1000) return kMax;
    std::int64_t const millis = seconds * 1000;
    std::int64_t const extra = status.st_mtim.tv_nsec / 1000000;
    return millis > kMax - extra ? kMax : millis + extra;
}

std::optional<std::pair<std::uint64_t, std::int64_t>> cheap_stat(std::string const& path) {
    std::filesystem::path const target(path);
    auto const name = os_path(target);
    struct ::stat status {};
    // Unlike file_fingerprint, this does not ask for a regular file, so a directory or a link
    // yields its own size and time.
    if (!name || ::lstat(*name, &status) != 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(status.st_size), mtime_millis(status)};
}

std::string metadata_fingerprint(std::uint64_t size, std::int64_t mtime_ms) {
    return "meta:" + std::to_string(size) + ":" + std::to_string(mtime_ms);
}

std::optional<std::string> file_fingerprint(std::string const& path) {
    // A path holding a NUL names no file: the system would read it cut short.
    std::filesystem::path const target(path);
    auto const name = os_path(target);
    if (!name) return std::nullopt;
    struct ::stat status {};
    if (::lstat(*name, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // The limit itself is still hashed. The status is read anew for the metadata form, so size and
    // time come from one later moment.
    if (static_cast<std::uint64_t>(status.st_size) > kContentHashLimit) {
        auto again = cheap_stat(path);
        if (!again) return std::nullopt;
        return metadata_fingerprint(again->first, again->second);
    }
    // O_NOFOLLOW and O_NONBLOCK: a path swapped for a link or a pipe after
    // the status was read neither leads elsewhere nor stalls the read.
    UniqueFd fd(::open(*name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct ::stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
    auto ctx = start_sha256();
    char buffer[65536];
    std::uint64_t total = 0;
    for (;;) {
        ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // A file that grew past the limit since its status is hashed only up
        // to what was read so far would be a wrong fingerprint: take meta.
        if (total > kContentHashLimit) {
            auto again = cheap_stat(path);
            if (!again) return std::nullopt;
            return metadata_fingerprint(again->first, again->second);
        }
        // Reached only while the total is within the limit: sixteen full buffers make exactly
        // 1048576 bytes and are hashed, and one further byte switches to metadata.
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    return finish_hex(ctx);
}

std::int64_t dirty_generation(std::vector<std::pair<std::string, std::string>> pairs) {
    if (pairs.empty()) return 0;
    std::sort(pairs.begin(), pairs.end());
    // Sorting first brings equal pairs together, which unique needs, and makes the digest
    // independent of input order.
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    auto ctx = start_sha256();
    static constexpr char kZero = '\0';
    for (auto const& [first, second] : pairs) {
        EVP_DigestUpdate(ctx.get(), first.data(), first.size());
        // The zero byte after each part keeps boundaries in the digest, so ("ab", "c") and ("a",
        // "bc") give different input.
        EVP_DigestUpdate(ctx.get(), &kZero, 1);
        EVP_DigestUpdate(ctx.get(), second.data(), second.size());
        EVP_DigestUpdate(ctx.get(), &kZero, 1);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::uint64_t value = 0;
    // The first eight digest bytes are read as a big-endian number and the top bit is cleared so
    // that it fits a non-negative signed value. A result of 0 becomes 1, because 0 is reserved for
    // an empty set.
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    value &= ~(std::uint64_t{1} << 63);
    return value == 0 ? 1 : static_cast<std::int64_t>(value);
}

UniqueFd open_contained(std::filesystem::path const& canonical_root, std::filesystem::path const& path,
                        struct ::stat* status) {
    auto const name = os_path(path);
    if (!name) return UniqueFd();
    // Non-blocking: a named pipe or device can neither stall the open nor a read.
    UniqueFd fd(::open(*name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return UniqueFd();
    char real[1024];
    auto const proc = "/proc/self/fd/" + std::to_string(fd.get());
    ssize_t const length = ::readlink(proc.c_str(), real, sizeof real);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete and is refused rather than compared with the root.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof real) return UniqueFd();
    if (!scanner::path_within(canonical_root, std::filesystem::path(std::string(real, static_cast<std::size_t>(length)))))
        return UniqueFd();
    struct ::stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return UniqueFd();
    if (status) *status = opened;
    return fd;
}

std::optional<std::string> read_at_most(int fd, std::size_t max_bytes) {
    std::string bytes;
    bytes.resize(max_bytes + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A read may return fewer bytes than asked for, so it repeats until the buffer is full or
        // the file ends.
        ssize_t const n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace ravel::project_context::fingerprint
