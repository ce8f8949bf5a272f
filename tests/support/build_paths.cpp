#include "support/build_paths.h"

namespace ravel::test {

std::filesystem::path build_program(std::string const& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

std::filesystem::path source_root() {
    // The only translation unit that names the source root, so that the
    // compiler cache serves every other test file in any checkout.
    return RAVEL_SOURCE_DIR;
}

}  // namespace ravel::test
