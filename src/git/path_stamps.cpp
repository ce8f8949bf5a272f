#include "git/path_stamps.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/file_stamps.h"
#include "git/file_times.h"
#include "git/in_chunks.h"

namespace ravel::git {

namespace {

// Fewer stamps than this are checked on one thread.
constexpr std::size_t kStampsPerThread = 512;
constexpr std::size_t kMaxStampThreads = 8;

bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR; }

bool stamp_holds(PathStamp const& was, struct stat const& st) {
    return was.present && st.st_dev == was.dev && st.st_ino == was.ino && st.st_mode == was.mode &&
           st.st_size == was.size && same_time(st.st_mtim, was.mtime) && same_time(st.st_ctim, was.ctime);
}

}  // namespace

void PathStamps::add(std::string path, struct stat const& st) {
    // A stamp that may stand for a moment after the reading began (a whole
    // second, say, on a file system that keeps no finer) proves nothing.
    if (!stamped_before(st.st_mtim, began_) || !stamped_before(st.st_ctim, began_)) keepable_ = false;
    if (!stamped_.insert(path).second) return;
    if (S_ISDIR(st.st_mode)) folders_.insert(path);
    stamps_.push_back(PathStamp{std::move(path), true, st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim,
                                st.st_ctim});
}

void PathStamps::add_missing(std::string path) {
    std::size_t const slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && folders_.contains(path.substr(0, slash))) {
        // No entry at all, not even a link to nothing, leaves it to the
        // folder's stamp.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    }
    if (!stamped_.insert(path).second) return;
    stamps_.push_back(PathStamp{std::move(path)});
}

void PathStamps::finish() {
    stamped_ = {};
    folders_ = {};
}

bool PathStamps::look(std::string const& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) {
        add(path, st);
        return true;
    }
    int const err = errno;
    if (nothing_there(err))
        add_missing(path);
    else
        add_unknown();
    errno = err;
    return false;
}

bool PathStamps::still_hold() const {
    std::size_t const threads = std::clamp<std::size_t>(stamps_.size() / kStampsPerThread, 1, kMaxStampThreads);
    std::atomic<bool> differs{false};
    auto check = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && !differs.load(std::memory_order_relaxed); ++i) {
            PathStamp const& was = stamps_[i];
            struct stat st {};
            bool const holds = ::stat(was.path.c_str(), &st) == 0 ? stamp_holds(was, st)
                                                                  : !was.present && nothing_there(errno);
            if (!holds) differs = true;
        }
    };
    in_chunks(stamps_.size(), threads, check);
    return !differs;
}

}  // namespace ravel::git
