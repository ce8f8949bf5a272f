// An index file as the user's git left it (its bytes, time stamp and inode),
// and what changed in it: what a read of the application's must never change.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ravel::test {

/// An index file as the user's git left it: what a read must not change.
struct IndexFileState {
    bool exists = false;
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::string bytes;
    bool operator==(IndexFileState const&) const = default;
};

inline IndexFileState index_file_state(std::filesystem::path const& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, read_text(file)};
}

inline std::vector<IndexFileState> index_file_states(std::vector<std::filesystem::path> const& files) {
    std::vector<IndexFileState> out;
    for (auto const& f : files) out.push_back(index_file_state(f));
    return out;
}

/// What changed in each file, "" where nothing did.
inline std::string index_changes(std::vector<std::filesystem::path> const& files,
                                 std::vector<IndexFileState> const& before, std::vector<IndexFileState> const& after) {
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (before[i] == after[i]) continue;
        out += files[i].string() + ":";
        if (before[i].exists != after[i].exists) out += after[i].exists ? " made" : " removed";
        if (before[i].inode != after[i].inode) out += " another inode";
        if (before[i].bytes != after[i].bytes) out += " other bytes";
        if (before[i].mtime_ns != after[i].mtime_ns) out += " another time stamp";
        out += "\n";
    }
    return out;
}

/// What changed in file since before, "" where nothing did.
inline std::string index_changes_since(std::filesystem::path const& file, IndexFileState const& before) {
    return index_changes({file}, {before}, {index_file_state(file)});
}

}  // namespace ravel::test
