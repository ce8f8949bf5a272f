#include "git/worktree_snapshot_racy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_stamps.h"
#include "core/unique_fd.h"
#include "git/tree_writer.h"

namespace ravel::git::snapshot_parts {

namespace {

// Whether a time an index entry records (in git's 32 bits) was stamped
// certainly before t, by the rule of the file system's time steps: a stamp
// in whole seconds stands for any moment of its step.
bool recorded_before(std::uint32_t sec, std::uint32_t nsec, timespec const& t) {
    timespec const stamp{static_cast<time_t>(sec), static_cast<long>(nsec)};
    return stamped_before(stamp, t);
}

}  // namespace

// Whether a file with stat data st is of the kind an index entry records: a
// regular file or a link (a submodule's commit is not in its stat data).
bool same_kind(struct stat const& st, IndexEntry const& e) {
    if ((e.mode & 0170000) == 0100000) return S_ISREG(st.st_mode);
    return e.mode == 0120000 && S_ISLNK(st.st_mode);
}

// Whether a file with stat data st has the stat data an index entry records
// for it: the same type, size, times, inode and owner.
bool has_recorded_stat(struct stat const& st, IndexEntry const& e) {
    if (!same_kind(st, e)) return false;
    IndexStat const now{static_cast<std::uint32_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                        e.stat.dev,
                        static_cast<std::uint32_t>(st.st_ino),
                        static_cast<std::uint32_t>(st.st_uid),
                        static_cast<std::uint32_t>(st.st_gid),
                        static_cast<std::uint32_t>(st.st_size)};
    return now == e.stat;
}

// git's own test that a file is unchanged: it has the recorded stat data,
// and was certainly not changed at or after index_time (when the index was
// written, or the look that recorded it began), which the recorded times
// could not tell apart from a later change within the same step of the file
// system's clock (a whole second, or two, where it stamps whole seconds).
bool matches_recorded_stat_of(struct stat const& st, IndexEntry const& e, timespec const& index_time) {
    return has_recorded_stat(st, e) && recorded_before(e.stat.mtime_sec, e.stat.mtime_nsec, index_time) &&
           recorded_before(e.stat.ctime_sec, e.stat.ctime_nsec, index_time);
}

bool same_stat_before(struct stat const& st, struct stat const& was, timespec const& moment) {
    auto same = [](timespec const& a, timespec const& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return st.st_dev == was.st_dev && st.st_ino == was.st_ino && st.st_mode == was.st_mode &&
           st.st_size == was.st_size && st.st_uid == was.st_uid && st.st_gid == was.st_gid &&
           same(st.st_mtim, was.st_mtim) && same(st.st_ctim, was.st_ctim) && stamped_before(was.st_mtim, moment) &&
           stamped_before(was.st_ctim, moment);
}

// The bytes of an open file when it holds exactly size of them: one more is
// asked for, so a file that grew since its size was read is told too.
std::optional<std::string> bytes_of_size(int fd, std::size_t size) {
    std::string body(size + 1, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        ssize_t const r = ::read(fd, body.data() + got, body.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got != size) return std::nullopt;
    body.resize(size);
    return body;
}

// The text of the link name in folder (AT_FDCWD: name is a path) when it is
// exactly size bytes long.
std::optional<std::string> link_of_size(int folder, char const* name, std::size_t size) {
    std::string target(size + 1, '\0');
    ssize_t const n = ::readlinkat(folder, name, target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) != size) return std::nullopt;
    target.resize(size);
    return target;
}

// Whether the file name in folder, whose stat data st is the one recorded
// when it was taken but within the clock tick the taking look began (when a
// later change could leave the same stat data), still holds the bytes taken:
// it is read again, as git reads a racily clean entry again.
bool holds_taken_bytes(int folder, char const* name, struct stat const& st, IndexEntry const& taken) {
    auto const size = static_cast<std::size_t>(st.st_size);
    if (size > kMaxBlobInProcess) return false;
    std::optional<std::string> body;
    if (S_ISLNK(st.st_mode)) {
        body = link_of_size(folder, name, size);
    } else {
        UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !has_recorded_stat(opened, taken)) return false;
        body = bytes_of_size(fd.get(), size);
    }
    if (!body) return false;
    auto const oid = object_id("blob", *body);
    return oid && *oid == taken.oid;
}

}  // namespace ravel::git::snapshot_parts
