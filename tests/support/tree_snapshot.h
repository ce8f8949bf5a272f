// A folder's whole content as one comparable value, for tests that prove a
// step left files byte for byte as they were.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ravel::test {

/// Every entry below root by relative path: "dir", "link -> {target}" or
/// "file {content}"; the subtrees named in skip (relative to root) left out.
/// Links are recorded, never followed.
inline std::map<std::string, std::string> tree_snapshot(std::filesystem::path const& root,
                                                        std::vector<std::filesystem::path> const& skip = {}) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto const rel = it->path().lexically_relative(root);
        bool skipped = false;
        for (auto const& s : skip) skipped = skipped || rel == s;
        if (skipped) {
            it.disable_recursion_pending();
            continue;
        }
        auto const status = it->symlink_status(ec);
        if (fs::is_symlink(status))
            out[rel.string()] = "link -> " + fs::read_symlink(it->path(), ec).string();
        else if (fs::is_directory(status))
            out[rel.string()] = "dir";
        else
            out[rel.string()] = "file " + read_text(it->path());
    }
    return out;
}

/// The relative paths whose entry differs between two snapshots (made,
/// removed or changed), for a readable failure.
inline std::vector<std::string> changed_entries(std::map<std::string, std::string> const& before,
                                                std::map<std::string, std::string> const& after) {
    std::vector<std::string> out;
    for (auto const& [path, entry] : before)
        if (auto it = after.find(path); it == after.end() || it->second != entry) out.push_back(path);
    for (auto const& [path, entry] : after)
        if (!before.contains(path)) out.push_back(path);
    return out;
}

}  // namespace ravel::test
