#include "storage/held_companions.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>

#include "core/entry_moves.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/unique_fd.h"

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
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

bool is_upper_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool one_file(struct ::stat const& a, struct ::stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads up to size bytes at offset; how many were read, or -1.
ssize_t read_some_at(int fd, void* out, std::size_t size, off_t offset) {
    for (;;) {
        ssize_t const n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Copies what from holds, to its end as it is now, into to.
int copy_to_end(int from, int to) {
    std::array<char, 1 << 16> buffer{};
    for (off_t offset = 0;;) {
        ssize_t const n = read_some_at(from, buffer.data(), buffer.size(), offset);
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t const w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            done += w;
        }
        offset += n;
    }
}

}  // namespace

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
        std::size_t const frame = kFrameHeaderBytes + (page_size ? page : kSmallestPage);
        return static_cast<std::uint64_t>(st.st_size) >= kLogHeaderBytes + frame;
    }
    }
    return true;
}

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

bool open_in_this_process(struct ::stat const& st) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool found = false;
    while (dirent const* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct ::stat open {};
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
    std::string const temp = temporary_name_for(name);
    UniqueFd copy(::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return std::unexpected(os_error_text(errno));
    auto const drop = [&] {
        copy.reset();
        ::unlinkat(folder.fd(), temp.c_str(), 0);
    };
    auto const fail = [&](int err) -> std::expected<TakenOver, std::string> {
        drop();
        return std::unexpected(os_error_text(err));
    };
    // The creation mode passed through the umask; the exact bits, and the
    // owner of the file it stands in for (a run as root keeps the database's
    // owner, as SQLite does with what it makes).
    if (::fchmod(copy.get(), 0600) != 0) return fail(errno);
    if (st.st_uid != ::geteuid() && ::fchown(copy.get(), st.st_uid, st.st_gid) != 0) return fail(errno);
    if (int const err = copy_to_end(from, copy.get()); err != 0) return fail(err);
    if (::fsync(copy.get()) != 0) return fail(errno);
    copy.reset();

    auto exchanged = exchange_entries({folder, temp}, {folder, name});
    if (exchanged) {
        // What left the name stands under the temporary name now: the file
        // copied loses this one of its names, the others keep it.
        struct ::stat left {};
        if (::fstatat(folder.fd(), temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 && !one_file(left, st)) {
            // Something else came to the name meanwhile: it goes back.
            if (exchange_entries({folder, temp}, {folder, name})) {
                ::unlinkat(folder.fd(), temp.c_str(), 0);
                return TakenOver::Changed;
            }
            return std::unexpected(std::string("what came to the name meanwhile could not be put back"));
        }
        if (::unlinkat(folder.fd(), temp.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(os_error_text(errno));
    } else if (rename_flag_unsupported(exchanged.error())) {
        // No exchange on this file system: a rename over the same file.
        struct ::stat now {};
        if (::fstatat(folder.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !one_file(now, st)) {
            drop();
            return TakenOver::Changed;
        }
        if (::renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) return fail(errno);
    } else if (exchanged.error().is(ENOENT)) {
        drop();  // the name was freed meanwhile
        return TakenOver::Changed;
    } else {
        return fail(exchanged.error().code);
    }
    if (::fsync(folder.fd()) != 0 && errno != EINVAL) return std::unexpected(os_error_text(errno));
    return TakenOver::Done;
}

}  // namespace ravel::storage
