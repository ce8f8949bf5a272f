// A neighbour sharing a temporary folder that every user may write and no
// sticky bit guards (mode 0777): there another user may rename any entry of
// the user's, though not remove it, and put one of their own at its name.
// The tests of what the application makes in the temporary folder and hands
// to another program by its path let the neighbour do so between the
// application's steps, and see that nothing it put there is ever used.
#pragma once

#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/other_owner.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// dir/"tmp", made open to every user's writes without the sticky bit (dir
/// itself 0755, so another user may reach it).
inline std::filesystem::path open_temp_folder(TempDir const& dir) {
    std::filesystem::path const tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(tmp.c_str(), 0777);
    return tmp;
}

/// The neighbour's files: a relative path and its text.
using NeighboursFiles = std::vector<std::pair<std::string, std::string>>;

/// Every entry of folder whose name starts with prefix is renamed aside (to
/// "{name}.taken") and a folder of the neighbour's own (kOtherOwner where this
/// process may give entries away), 0777, holding files, put at its name.
/// Answers how many names were taken.
inline int take_names(std::filesystem::path const& folder, std::string_view prefix, NeighboursFiles const& files) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    for (auto const& entry : fs::directory_iterator(folder)) {
        std::string const name = entry.path().filename().string();
        if (name.starts_with(prefix) && !name.ends_with(".taken")) found.push_back(entry.path());
    }
    for (auto const& at : found) {
        fs::rename(at, at.string() + ".taken");
        fs::create_directory(at);
        for (auto const& [relative, text] : files) write_text(at / relative, text);
        for (auto const& entry : fs::recursive_directory_iterator(at)) ::chmod(entry.path().c_str(), 0777);
        ::chmod(at.c_str(), 0777);
        (void)give_to_another_user(at);
    }
    return static_cast<int>(found.size());
}

/// take_names as a shell action (for a step between two git commands, say):
/// each entry of folder whose name starts with prefix is renamed aside and
/// a copy of the file `with` put at its name.
inline std::string take_names_action(std::filesystem::path const& folder, std::string const& prefix,
                                     std::filesystem::path const& with) {
    return "for f in '" + folder.string() + "'/" + prefix + "*; do [ -e \"$f\" ] || continue; case \"$f\" in "
           "*.taken) continue ;; esac; mv \"$f\" \"$f.taken\" && cp '" + with.string() + "' \"$f\"; done";
}

/// A neighbour who, in the open folder that holds the user's own temporary
/// folder (TMPDIR a private folder of the user's there), exchanges that
/// folder with a folder of the neighbour's own (kOtherOwner where this
/// process may give entries away, 0777) in a loop, and copies every new
/// entry of the user's whose name starts with prefix into its own folder as
/// a folder of the neighbour's files: whoever reaches the user's folder by
/// its path then finds the neighbour's files at the names of the user's.
class ExchangingNeighbour {
public:
    /// users: the user's folder; theirs: the neighbour's, made beside it.
    ExchangingNeighbour(std::filesystem::path users, std::filesystem::path theirs, std::string prefix,
                        NeighboursFiles files)
        : users_(std::move(users)), theirs_(std::move(theirs)), prefix_(std::move(prefix)), files_(std::move(files)) {
        std::filesystem::create_directories(theirs_);
        ::chmod(theirs_.c_str(), 0777);
        (void)give_to_another_user(theirs_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                copy_new_names();
                if (::renameat2(AT_FDCWD, users_.c_str(), AT_FDCWD, theirs_.c_str(), RENAME_EXCHANGE) == 0)
                    exchanged_ = !exchanged_;
                ++rounds_;
            }
        });
        // The neighbour is at work before the caller goes on, however late a
        // loaded machine lets it start.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (rounds_.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ExchangingNeighbour() { stop(); }
    ExchangingNeighbour(ExchangingNeighbour const&) = delete;
    ExchangingNeighbour& operator=(ExchangingNeighbour const&) = delete;

    /// Stops, leaving the neighbour's folder at the user's folder's path
    /// with a copy of every name of the user's there.
    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
        copy_new_names();
        if (!exchanged_ && ::renameat2(AT_FDCWD, users_.c_str(), AT_FDCWD, theirs_.c_str(), RENAME_EXCHANGE) == 0)
            exchanged_ = true;
    }
    /// The user's folder's path now (the neighbour's name once exchanged).
    std::filesystem::path const& users_folder() const { return exchanged_ ? theirs_ : users_; }
    /// How many rounds were run so far.
    unsigned long rounds() const { return rounds_.load(); }

private:
    void copy_new_names() {
        namespace fs = std::filesystem;
        fs::path const& users = users_folder();
        fs::path const& theirs = exchanged_ ? users_ : theirs_;
        std::error_code ec;
        for (auto it = fs::directory_iterator(users, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string const name = it->path().filename().string();
            if (!name.starts_with(prefix_) || fs::exists(fs::symlink_status(theirs / name))) continue;
            fs::create_directory(theirs / name, ec);
            for (auto const& [relative, text] : files_) write_text(theirs / name / relative, text);
            (void)give_to_another_user(theirs / name);
        }
    }

    std::filesystem::path users_, theirs_;
    std::string prefix_;
    NeighboursFiles files_;
    bool exchanged_ = false;  ///< the two folders stand at each other's names (the thread's alone while it runs)
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> rounds_{0};
    std::thread thread_;
};

}  // namespace ravel::test
