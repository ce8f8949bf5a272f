// A neighbour: another local user who shares a folder anyone may write to
// (as the system's temporary folder is shared) and plants entries of its own
// at every name the application may pick there, for the tests of the writers
// that must make their files elsewhere and never follow, write, wait on or
// remove what stands there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "support/file_strangers.h"
#include "support/other_owner.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// What the neighbour plants at each name.
enum class NeighbourPlant { LinkToUsersFile, LinkToUsersFolder, DanglingLink, SecondName, Fifo, OwnFile, OwnFolder };

inline constexpr NeighbourPlant kNeighbourPlants[] = {
    NeighbourPlant::LinkToUsersFile, NeighbourPlant::LinkToUsersFolder, NeighbourPlant::DanglingLink,
    NeighbourPlant::SecondName,      NeighbourPlant::Fifo,              NeighbourPlant::OwnFile,
    NeighbourPlant::OwnFolder};

inline char const* describe(NeighbourPlant plant) {
    switch (plant) {
        case NeighbourPlant::LinkToUsersFile: return "links to a file of the user's";
        case NeighbourPlant::LinkToUsersFolder: return "links to a folder of the user's";
        case NeighbourPlant::DanglingLink: return "dangling links into a folder of the user's";
        case NeighbourPlant::SecondName: return "second names of a file of the user's";
        case NeighbourPlant::Fifo: return "named pipes";
        case NeighbourPlant::OwnFile: return "the neighbour's own empty 0666 files";
        case NeighbourPlant::OwnFolder: return "the neighbour's own 0777 folders";
    }
    return "";
}

/// The plant as a test's name.
inline char const* plant_name(NeighbourPlant plant) {
    switch (plant) {
        case NeighbourPlant::LinkToUsersFile: return "LinksToAFile";
        case NeighbourPlant::LinkToUsersFolder: return "LinksToAFolder";
        case NeighbourPlant::DanglingLink: return "DanglingLinks";
        case NeighbourPlant::SecondName: return "SecondNames";
        case NeighbourPlant::Fifo: return "Fifos";
        case NeighbourPlant::OwnFile: return "OwnFiles";
        case NeighbourPlant::OwnFolder: return "OwnFolders";
    }
    return "";
}

inline void PrintTo(NeighbourPlant plant, std::ostream* out) { *out << describe(plant); }

/// "{prefix}{ms}{suffix}" for every millisecond since the Unix epoch from one
/// second back to 25 s ahead.
inline std::vector<std::string> names_by_the_millisecond(std::string_view prefix, std::string_view suffix) {
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<std::string> out;
    for (std::int64_t ms = now - 1000; ms <= now + 25000; ++ms)
        out.push_back(std::string(prefix) + std::to_string(ms) + std::string(suffix));
    return out;
}

/// SIGPIPE ignored while it lives: a writer let go at a pipe no one reads
/// fails instead of ending the test program.
class IgnoredSigpipe {
public:
    IgnoredSigpipe() { ::sigaction(SIGPIPE, &ignore_, &saved_); }
    ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    IgnoredSigpipe(IgnoredSigpipe const&) = delete;
    IgnoredSigpipe& operator=(IgnoredSigpipe const&) = delete;

private:
    struct ::sigaction ignore_ = [] {
        struct ::sigaction a {};
        a.sa_handler = SIG_IGN;
        return a;
    }();
    struct ::sigaction saved_ {};
};

/// A folder shared with the neighbour (mode 01777, as the system's temporary
/// folder is), beside a folder of the user's (0755, holding "notes.txt")
/// that the neighbour's links and second names lead to.
class SharedFolder {
public:
    explicit SharedFolder(std::filesystem::path const& root)
        : shared_(root / "shared"), users_(root / "users"), users_file_(users_.path() / "notes.txt") {
        std::filesystem::create_directories(shared_);
        ::chmod(shared_.c_str(), 01777);
        ::chmod(users_file_.c_str(), 0644);
        ::lstat(users_file_.c_str(), &users_file_planted_);
    }

    std::filesystem::path const& path() const { return shared_; }

    /// Plants kind at each of names, each the neighbour's own (kOtherOwner)
    /// but a second name, which is the user's file; false where this process
    /// cannot give entries away.
    bool plant(NeighbourPlant kind, std::vector<std::string> const& names) {
        namespace fs = std::filesystem;
        if (::geteuid() == kOtherOwner) return false;
        for (auto const& name : names) {
            fs::path const at = shared_ / name;
            bool made = false;
            switch (kind) {
                case NeighbourPlant::LinkToUsersFile: made = ::symlink(users_file_.c_str(), at.c_str()) == 0; break;
                case NeighbourPlant::LinkToUsersFolder: made = ::symlink(users_.path().c_str(), at.c_str()) == 0; break;
                case NeighbourPlant::DanglingLink:
                    made = ::symlink((users_.path() / name).c_str(), at.c_str()) == 0;
                    break;
                case NeighbourPlant::SecondName: made = ::link(users_file_.c_str(), at.c_str()) == 0; break;
                case NeighbourPlant::Fifo: made = ::mkfifo(at.c_str(), 0666) == 0 && ::chmod(at.c_str(), 0666) == 0; break;
                case NeighbourPlant::OwnFile: {
                    UniqueFd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
                    made = fd.valid() && ::fchmod(fd.get(), 0666) == 0;
                    break;
                }
                case NeighbourPlant::OwnFolder: made = ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0; break;
            }
            if (!made) return false;
            if (kind != NeighbourPlant::SecondName && ::lchown(at.c_str(), kOtherOwner, kOtherOwner) != 0) return false;
            struct ::stat st {};
            if (::lstat(at.c_str(), &st) != 0) return false;
            planted_.emplace_back(at, st);
        }
        if (kind == NeighbourPlant::SecondName) {
            // Each name planted added one to the count of names every one shows.
            ::lstat(users_file_.c_str(), &users_file_planted_);
            for (auto& [at, planted] : planted_) planted.st_nlink = users_file_planted_.st_nlink;
        }
        return true;
    }

    /// Whether path is one of the entries planted.
    bool planted_at(std::filesystem::path const& path) const {
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        for (auto const& [at, planted] : planted_)
            if (planted.st_dev == st.st_dev && planted.st_ino == st.st_ino) return true;
        return false;
    }

    /// Whether every entry planted stands as planted, and the user's folder
    /// and file are as they were.
    ::testing::AssertionResult untouched() const {
        for (auto const& [at, planted] : planted_) {
            struct ::stat now {};
            if (!is_planted_entry(planted, at) || ::lstat(at.c_str(), &now) != 0 || now.st_size != planted.st_size)
                return ::testing::AssertionFailure() << "the neighbour's " << at << " was changed or removed";
        }
        if (!users_.untouched()) return users_.untouched();
        struct ::stat now {};
        if (::lstat(users_file_.c_str(), &now) != 0 || now.st_mode != users_file_planted_.st_mode ||
            now.st_nlink != users_file_planted_.st_nlink)
            return ::testing::AssertionFailure() << "the user's file " << users_file_ << " was changed";
        return ::testing::AssertionSuccess();
    }

    /// Opens each pipe planted for reading, and closes it again, so a writer
    /// waiting at one goes on (and fails: an IgnoredSigpipe keeps its
    /// SIGPIPE from ending the test program).
    void release_pipe_writers() const;

    /// Takes every entry planted away.
    void clear() {
        for (auto const& [at, planted] : planted_)
            if (S_ISDIR(planted.st_mode) ? ::rmdir(at.c_str()) != 0 : ::unlink(at.c_str()) != 0) {
                std::error_code ec;
                std::filesystem::remove_all(at, ec);
            }
        planted_.clear();
        ::lstat(users_file_.c_str(), &users_file_planted_);
    }

private:
    std::filesystem::path shared_;
    UsersFolder users_;
    std::filesystem::path users_file_;
    struct ::stat users_file_planted_ {};
    std::vector<std::pair<std::filesystem::path, struct ::stat>> planted_;
};

/// Opens the named pipe at path for reading, and closes it again, so a
/// writer waiting at it goes on (and fails: an IgnoredSigpipe keeps its
/// SIGPIPE from ending the test program). Anything else there is left.
inline void release_pipe_writer(std::filesystem::path const& path) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

/// Runs call on a thread of its own and returns what it returns. Where it has
/// not returned by the deadline (it waits to open a pipe for writing), a
/// failure is added and release is called until it returns.
template <class R, class F>
auto within_pipe_writer_deadline(R&& release, F&& call, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    IgnoredSigpipe sigpipe;
    auto running = std::async(std::launch::async, std::forward<F>(call));
    if (running.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "waited to open a pipe for writing";
        while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) release();
    }
    return running.get();
}

inline void SharedFolder::release_pipe_writers() const {
    for (auto const& [at, planted] : planted_)
        if (S_ISFIFO(planted.st_mode)) release_pipe_writer(at);
}

/// within_pipe_writer_deadline for a call that may wait at one of the
/// neighbour's pipes.
template <class F>
auto within_neighbours_deadline(SharedFolder const& folder, F&& call,
                                std::chrono::seconds deadline = std::chrono::seconds(20)) {
    return within_pipe_writer_deadline([&] { folder.release_pipe_writers(); }, std::forward<F>(call), deadline);
}

}  // namespace ravel::test
