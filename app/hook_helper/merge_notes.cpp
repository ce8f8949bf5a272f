#include "merge_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "git/merge_notes_format.h"
#include "held_folder.h"
#include "sha256.h"

namespace ravel::hook {
namespace {

namespace format = git::merge_notes_format;

std::string hex_of(unsigned char const* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
    return out;
}

std::string file_state(struct stat const& st, std::string const& digest) {
    return std::string(format::kFile) + ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_dev) + ' ' +
           std::to_string(st.st_ino) + ' ' + std::to_string(st.st_mtim.tv_sec) + ' ' +
           std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_ctim.tv_sec) + ' ' +
           std::to_string(st.st_ctim.tv_nsec) + ' ' + digest;
}

// A regular file opened without following a link; -1 with errno otherwise
// (EINVAL for a file of another type).
int open_regular(std::string const& path, struct stat& st) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// A merge state file: its stat data and the SHA-256 of its bytes.
std::string merge_file_state(std::string const& path) {
    struct stat st {};
    int const fd = open_regular(path, st);
    if (fd < 0) return std::string(errno == ENOENT ? format::kAbsent : format::kOther);
    Sha256 digest;
    std::size_t total = 0;
    bool whole = false;
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        total += static_cast<std::size_t>(n);
        if (total > format::kMaxDigestedBytes) break;
        digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    if (!whole || total != static_cast<std::size_t>(st.st_size)) return std::string(format::kOther);
    return file_state(st, digest.hex());
}

// The index: its stat data and its trailing checksum.
std::string index_state(std::string const& path, std::size_t checksum_bytes) {
    struct stat st {};
    int const fd = open_regular(path, st);
    if (fd < 0) return std::string(errno == ENOENT ? format::kAbsent : format::kOther);
    unsigned char checksum[32];
    bool const read = checksum_bytes <= sizeof checksum && st.st_size >= static_cast<off_t>(checksum_bytes) &&
                      ::pread(fd, checksum, checksum_bytes, st.st_size - static_cast<off_t>(checksum_bytes)) ==
                          static_cast<ssize_t>(checksum_bytes);
    ::close(fd);
    if (!read) return std::string(format::kOther);
    return file_state(st, hex_of(checksum, checksum_bytes));
}

}  // namespace

bool is_noting_hook(std::string_view name) {
    return std::find(format::kNotingHooks.begin(), format::kNotingHooks.end(), name) != format::kNotingHooks.end();
}

std::optional<std::string> note_merge_state(MergeNotesPlace const& place, std::string_view point) {
    std::string text = std::string(format::kHeader) + '\n';
    text += std::string(format::kPoint) + ' ' + std::string(point) + '\n';
    text += std::string(format::kIndex) + ' ' + index_state(place.index, place.checksum_bytes) + '\n';
    for (auto const name : format::kNotedFiles)
        text += std::string(name) + ' ' + merge_file_state(place.git_dir + "/" + std::string(name)) + '\n';
    text += std::string(format::kEnd) + '\n';
    // The notes' folder is the application's own, reached without following
    // a link; the notes are replaced only where they are its own too, whole
    // or not at all: written beside them (made anew, never through what
    // stands there), flushed, renamed over them.
    std::size_t const slash = place.notes.rfind('/');
    if (slash == std::string::npos || slash + 1 == place.notes.size()) return place.notes + " names no notes file";
    auto folder = HeldFolder::open(place.notes.substr(0, slash));
    if (!folder) return folder.error();
    std::string const name = place.notes.substr(slash + 1);
    return folder->replace_file(name, name + ".new", text);
}

}  // namespace ravel::hook
