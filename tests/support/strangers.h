// Entries that are none of the application's own files, planted at a name
// in one of its folders for the tests of its sweeps (a folder of the user's
// with a file in it, a second name of a file, another user's file, a link),
// and checked afterwards to stand exactly as planted, with what they hold or
// name. A thread that swaps one of its folders for a link to a folder of the
// user's again and again, for the tests of a sweep that must never follow it,
// and such a folder of the user's, checked to be left as it was.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/other_owner.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace ravel::test {

/// What is planted.
enum class StrangerKind { UsersFolder, SecondName, OtherUsersFile, Link };

inline constexpr StrangerKind kStrangerKinds[] = {StrangerKind::UsersFolder, StrangerKind::SecondName,
                                                  StrangerKind::OtherUsersFile, StrangerKind::Link};

inline char const* describe(StrangerKind kind) {
    switch (kind) {
        case StrangerKind::UsersFolder: return "a folder of the user's with a file in it";
        case StrangerKind::SecondName: return "a second name of a file outside";
        case StrangerKind::OtherUsersFile: return "another user's file";
        case StrangerKind::Link: return "a link to a file outside";
    }
    return "";
}

/// A stranger planted at a name, as it stood then.
struct PlantedStranger {
    StrangerKind kind;
    std::filesystem::path at;
    std::filesystem::path holds;  ///< the file whose text it keeps: inside it, named by it, or itself
    std::string text;             ///< that text
    struct ::stat planted {};
};

inline constexpr char kStrangersText[] = "the user's own text\n";

/// Plants kind at `at`, keeping text; the file a second name or a link names
/// is made in outside. None where it cannot be made here (another user's file
/// needs a process that may give files away).
inline std::optional<PlantedStranger> plant_stranger(StrangerKind kind, std::filesystem::path const& at,
                                                     std::filesystem::path const& outside,
                                                     std::string const& text = kStrangersText) {
    namespace fs = std::filesystem;
    PlantedStranger out{kind, at, at, text, {}};
    fs::path const named = outside / (at.filename().string() + ".users");
    fs::create_directories(at.parent_path());
    switch (kind) {
        case StrangerKind::UsersFolder:
            out.holds = at / "inside.txt";
            write_text(out.holds, text);
            break;
        case StrangerKind::SecondName:
            write_text(named, text);
            fs::create_hard_link(named, at);
            out.holds = named;
            break;
        case StrangerKind::OtherUsersFile:
            write_text(at, text);
            if (::geteuid() == kOtherOwner || ::lchown(at.c_str(), kOtherOwner, kOtherOwner) != 0) {
                fs::remove(at);
                return std::nullopt;
            }
            break;
        case StrangerKind::Link:
            write_text(named, text);
            fs::create_symlink(named, at);
            out.holds = named;
            break;
    }
    if (::lstat(at.c_str(), &out.planted) != 0) return std::nullopt;
    return out;
}

/// The stranger as it stands once moved whole to `to`.
inline PlantedStranger moved_to(PlantedStranger s, std::filesystem::path const& to) {
    if (s.holds == s.at)
        s.holds = to;
    else if (s.kind == StrangerKind::UsersFolder)
        s.holds = to / s.holds.filename();
    s.at = to;
    return s;
}

/// Whether the stranger still stands as planted, and what it holds or names
/// is as it was.
inline ::testing::AssertionResult stands_as_planted(PlantedStranger const& s) {
    struct ::stat now {};
    if (::lstat(s.at.c_str(), &now) != 0)
        return ::testing::AssertionFailure() << describe(s.kind) << " at " << s.at << " is gone";
    if (now.st_ino != s.planted.st_ino || now.st_mode != s.planted.st_mode || now.st_uid != s.planted.st_uid ||
        now.st_nlink != s.planted.st_nlink)
        return ::testing::AssertionFailure() << describe(s.kind) << " at " << s.at << " was changed";
    if (read_text(s.holds) != s.text)
        return ::testing::AssertionFailure() << "what " << describe(s.kind) << " at " << s.at << " keeps was changed";
    return ::testing::AssertionSuccess();
}

/// A folder of the user's (mode 0755, holding the files given, by path below
/// it) that one of the application's folders is made a link to, or swapped
/// with, for the tests of the writers that must never reach it.
class UsersFolder {
public:
    explicit UsersFolder(std::filesystem::path at, std::map<std::string, std::string> const& files = {
                                                       {"notes.txt", kStrangersText}})
        : at_(std::move(at)) {
        std::filesystem::create_directories(at_);
        for (auto const& [name, text] : files) write_text(at_ / name, text);
        ::chmod(at_.c_str(), 0755);
        before_ = tree_snapshot(at_);
    }

    std::filesystem::path const& path() const { return at_; }

    /// Puts a link to this folder at folder, in place of what stood there.
    void link_at(std::filesystem::path const& folder) const {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder.parent_path());
        std::filesystem::create_directory_symlink(at_, folder);
    }

    /// Whether nothing in the folder was made, changed or removed, and its
    /// mode is as it was.
    ::testing::AssertionResult untouched() const {
        struct ::stat st {};
        if (::stat(at_.c_str(), &st) != 0) return ::testing::AssertionFailure() << "the user's folder " << at_ << " is gone";
        if ((st.st_mode & 07777) != 0755) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return ::testing::AssertionFailure() << "the user's folder " << at_ << " is now of mode " << mode;
        }
        auto const changed = changed_entries(before_, tree_snapshot(at_));
        if (changed.empty()) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << changed.size() << " made, changed or removed in the user's folder "
                                                     << at_ << ":";
        for (std::size_t i = 0; i < changed.size() && i < 4; ++i) failure << " " << changed[i];
        return failure;
    }

private:
    std::filesystem::path at_;
    std::map<std::string, std::string> before_;
};

/// Exchanges the folder at `at` with a link to `users` beside it as fast as
/// it can until dropped (renameat2's exchange; where the file system has
/// none, by renames through a name aside). `at` holds either when dropped.
class FolderSwapper {
public:
    FolderSwapper(std::filesystem::path at, std::filesystem::path const& users)
        : at_(std::move(at)), link_(at_.string() + ".swap-link"), aside_(at_.string() + ".swap-aside") {
        std::filesystem::create_directory_symlink(users, link_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                ++swaps_;
                if (::renameat2(AT_FDCWD, at_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) continue;
                if (errno != EINVAL) continue;
                // Renames alone leave `at` empty for a moment.
                if (::rename(at_.c_str(), aside_.c_str()) != 0) continue;
                (void)::rename(link_.c_str(), at_.c_str());
                (void)::rename(at_.c_str(), link_.c_str());
                (void)::rename(aside_.c_str(), at_.c_str());
            }
        });
        // The thread has begun swapping before the caller goes on, however
        // late a loaded machine lets it start.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (swaps_.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FolderSwapper() {
        stop_.store(true);
        thread_.join();
    }
    FolderSwapper(FolderSwapper const&) = delete;
    FolderSwapper& operator=(FolderSwapper const&) = delete;

    /// How many swaps were tried so far.
    unsigned long swaps() const { return swaps_.load(); }

private:
    std::filesystem::path at_, link_, aside_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> swaps_{0};
    std::thread thread_;
};

}  // namespace ravel::test
