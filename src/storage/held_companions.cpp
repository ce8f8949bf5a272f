/*
 * Recognises the files SQLite keeps beside a database by their names, and judges from their bytes
 * or their size alone whether they carry data the database still needs. A caller gets the kind
 * from companion_name and hands it to one of the two content checks, the descriptor-based one
 * where the file could be opened. Doubt is settled towards keeping a file: a failed fstat or read
 * counts as needed data. The remaining functions detect files this process already has open and
 * turn the result of a copy into a TakenOver value.
 */
#include "storage/held_companions.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>

#include "core/own_files.h"

namespace ravel::storage {

namespace {

// A write-ahead log's header, and each frame's header before its page.
constexpr std::size_t kLogHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
// The smallest and largest pages SQLite writes.
constexpr std::uint32_t kSmallestPage = 512;
constexpr std::uint32_t kLargestPage = 65536;
// The log's magic numbers (big-endian), one per checksum byte order.
constexpr std::uint32_t kLogMagic = 0x377f0682;
constexpr std::uint32_t kLogMagicSwapped = 0x377f0683;
// The first bytes of a rollback journal's header.
constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// A super-journal's name ends in "-mj" and nine hex digits.
constexpr std::string_view kSuperJournal = "-mj";
constexpr std::size_t kSuperJournalDigits = 9;

std::uint32_t big_endian_u32(unsigned char const* bytes) {
    // Each byte is widened before the shift, so a high first byte cannot reach an int's sign bit;
    // 00 00 10 00 gives 4096.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// Lower-case digits do not count, so a name ending in them is not taken for a super-journal's.
bool is_upper_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool one_file(struct ::stat const& a, struct ::stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads up to size bytes at offset; how many were read, or -1.
ssize_t read_some_at(int fd, void* out, std::size_t size, off_t offset) {
    // pread leaves the descriptor's offset alone. A short count is possible, so callers compare it
    // with the size they asked for.
    for (;;) {
        ssize_t const n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace

// Each suffix must leave a non-empty database name: "-wal" alone is no companion, while
// "a.db-mj01234ABCD" is a super-journal of "a.db".
std::optional<CompanionName> companion_name(std::string_view name) {
    struct Suffix {
        std::string_view text;
        CompanionKind kind;
    };
    for (auto const& [text, kind] : {Suffix{"-wal", CompanionKind::Log}, Suffix{"-shm", CompanionKind::SharedMemory},
                                     Suffix{"-journal", CompanionKind::Journal}})
        if (name.size() > text.size() && name.ends_with(text))
            return CompanionName{kind, std::string(name.substr(0, name.size() - text.size()))};
    std::size_t const tail_size = kSuperJournal.size() + kSuperJournalDigits;
    // Without this check the subtraction below would wrap around for a short name.
    if (name.size() <= tail_size) return std::nullopt;
    std::string_view const tail = name.substr(name.size() - tail_size);
    if (!tail.starts_with(kSuperJournal)) return std::nullopt;
    for (char c : tail.substr(kSuperJournal.size()))
        if (!is_upper_hex_digit(c)) return std::nullopt;
    return CompanionName{CompanionKind::SuperJournal, std::string(name.substr(0, name.size() - tail_size))};
}

bool holds_what_its_database_needs(int fd, CompanionKind kind) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return true;  // unknown: kept
    switch (kind) {
    case CompanionKind::SharedMemory: return false;
    case CompanionKind::SuperJournal: return st.st_size > 0;
    case CompanionKind::Journal: {
        std::array<unsigned char, kJournalMagic.size()> head{};
        ssize_t const n = read_some_at(fd, head.data(), head.size(), 0);
        if (n < 0) return true;
        // A journal whose header SQLite has zeroed, as in its PERSIST mode, fails this comparison
        // and counts as finished.
        return static_cast<std::size_t>(n) == head.size() && head == kJournalMagic;
    }
    case CompanionKind::Log: {
        std::array<unsigned char, kLogHeaderBytes> head{};
        ssize_t const n = read_some_at(fd, head.data(), head.size(), 0);
        if (n < 0) return true;
        if (static_cast<std::size_t>(n) < head.size()) return false;
        std::uint32_t const magic = big_endian_u32(head.data());
        if (magic != kLogMagic && magic != kLogMagicSwapped) return false;
        // A page size SQLite would not write is no reason to let the bytes go.
        std::uint32_t const page = big_endian_u32(head.data() + 8);
        bool const page_size = page >= kSmallestPage && page <= kLargestPage && (page & (page - 1)) == 0;
        // A page of 4096 needs 32 + 24 + 4096 = 4152 bytes. An invalid size such as 1000 falls
        // back to 512, so 568 bytes are enough to keep the log.
        std::size_t const frame = kFrameHeaderBytes + (page_size ? page : kSmallestPage);
        return static_cast<std::uint64_t>(st.st_size) >= kLogHeaderBytes + frame;
    }
    }
    return true;
}

// Without the bytes, magic numbers go unchecked: a log of 568 bytes or a journal of 8 counts
// whatever it contains.
bool may_hold_what_its_database_needs(struct ::stat const& st, CompanionKind kind) {
    auto const size = static_cast<std::uint64_t>(st.st_size);
    switch (kind) {
    case CompanionKind::SharedMemory: return false;
    case CompanionKind::SuperJournal: return size > 0;
    case CompanionKind::Journal: return size >= kJournalMagic.size();
    case CompanionKind::Log: return size >= kLogHeaderBytes + kFrameHeaderBytes + kSmallestPage;
    }
    return true;
}

// Compares device and inode, so a file opened under another of its names is found too. False is
// also the answer when the descriptor folder cannot be listed.
bool open_in_this_process(struct ::stat const& st) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent const* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct ::stat open {};
        // Flags of 0 follow the entry's link to the open file itself; without that, the link's own
        // inode would be compared and nothing would match.
        if (::fstatat(::dirfd(fds), entry->d_name, &open, 0) == 0 && one_file(open, st)) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

std::expected<TakenOver, std::string> take_over_by_copy(DirHandle const& folder, std::string const& name, int from,
                                                        struct ::stat const& st) {
    // A run as root keeps the database's owner, as SQLite does with what it
    // makes.
    auto placed = place_own_copy(folder, name, from, st, {.owner = true});
    if (!placed) return std::unexpected(placed.error().cause());
    return *placed ? TakenOver::Done : TakenOver::Changed;
}

}  // namespace ravel::storage
