// A neighbour sharing a temporary folder that every user may write and no
// sticky bit guards (mode 0777): there another user may rename any entry of
// the user's, though not remove it, and put one of their own at its name.
// The tests of what the application makes in the temporary folder and hands
// to another program by its path let the neighbour do so between the
// application's steps, and see that nothing it put there is ever used.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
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

}  // namespace ravel::test
