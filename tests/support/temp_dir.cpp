/*
 * Gives each test a scratch directory that lives as long as its TempDir, plus helpers that write,
 * read and list files by whole contents or sorted names.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ravel::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ravel-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own mutable buffer; tmpl
    // then holds the real name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
    // Errors land in ec because a throw from a destructor would end the test process.
    std::error_code ec;
    // Make every directory writable first so read-only fixtures can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the symlink test a link's target outside the tree
        // would get its mode changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_text(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names_in(std::filesystem::path const& dir) {
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ravel::test
