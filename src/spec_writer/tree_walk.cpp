#include "spec_writer/tree_walk.h"

#include <algorithm>

#include "core/text.h"

namespace ravel::spec_writer {

namespace fs = std::filesystem;

namespace {

using Visitor = std::function<WalkStep(fs::path const&, std::string const&, bool, std::size_t)>;

bool walk_level(fs::path const& dir, std::size_t level, WalkStack& stack, Visitor const& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        fs::path const path = it->path();
        std::string const raw = path.filename().native();
        std::string const name = is_valid_utf8(raw) ? raw : std::string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        bool const is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && !S_ISREG(st.st_mode)) continue;
        WalkStep const step = visit(path, name, is_dir, level);
        if (step == WalkStep::Stop) return true;
        if (step != WalkStep::Descend || !is_dir) continue;
        std::pair<dev_t, ino_t> const id{st.st_dev, st.st_ino};
        if (std::find(stack.begin(), stack.end(), id) != stack.end()) continue;
        stack.push_back(id);
        bool const stopped = walk_level(path, level + 1, stack, visit);
        stack.pop_back();
        if (stopped) return true;
    }
    return false;
}

}  // namespace

bool walk_tree(fs::path const& dir, Visitor const& visit) {
    WalkStack stack;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) stack.emplace_back(st.st_dev, st.st_ino);
    return walk_level(dir, 0, stack, visit);
}

}  // namespace ravel::spec_writer
