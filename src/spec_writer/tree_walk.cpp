#include "spec_writer/tree_walk.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "core/text.h"

namespace ravel::spec_writer {

namespace fs = std::filesystem;

namespace {

using Visitor = std::function<WalkStep(fs::path const&, std::string const&, bool, std::size_t)>;

// The most entries one walk looks at: a project's own tree stays far inside
// it, and a walk that reaches it ends there.
constexpr std::size_t kMaxWalkEntries = std::size_t{1} << 18;

enum class Outcome { Done, Stopped, Cut };

// One walk: the folders it has entered, by device and inode, and the entries
// it has looked at.
struct Walk {
    Visitor const& visit;
    std::set<std::pair<dev_t, ino_t>> entered;
    std::size_t entries = 0;
};

Outcome walk_level(fs::path const& dir, std::size_t level, Walk& walk) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Outcome::Done;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Outcome::Done;
        if (++walk.entries > kMaxWalkEntries) return Outcome::Cut;
        fs::path const path = it->path();
        std::string const raw = path.filename().native();
        std::string const name = is_valid_utf8(raw) ? raw : std::string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        bool const is_dir = S_ISDIR(st.st_mode);
        if (!is_dir && !S_ISREG(st.st_mode)) continue;
        WalkStep const step = walk.visit(path, name, is_dir, level);
        if (step == WalkStep::Stop) return Outcome::Stopped;
        if (step != WalkStep::Descend || !is_dir) continue;
        if (!walk.entered.emplace(st.st_dev, st.st_ino).second) continue;
        if (Outcome const below = walk_level(path, level + 1, walk); below != Outcome::Done) return below;
    }
    return Outcome::Done;
}

}  // namespace

bool walk_tree(fs::path const& dir, Visitor const& visit) {
    Walk walk{visit, {}, 0};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) walk.entered.emplace(st.st_dev, st.st_ino);
    return walk_level(dir, 0, walk) == Outcome::Stopped;
}

}  // namespace ravel::spec_writer
