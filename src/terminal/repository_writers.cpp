// Which open terminals could still write a repository or a checkout.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "terminal/terminal_pool.h"
#include "worktree/repository_identity.h"

namespace ravel {

namespace {

// True for equal paths and when either one contains the other, so a terminal above the repository
// counts as much as one inside it.
bool overlaps_lexically(std::filesystem::path const& a, std::filesystem::path const& b) {
    return worktree::same_path_components(a, b) || worktree::has_path_prefix(a, b) || worktree::has_path_prefix(b, a);
}

}  // namespace

// Tries three tests in turn: the paths as written, the paths with symbolic links resolved, and the
// shared git directory. The last catches linked worktrees, which lie in separate directories but
// belong to one repository.
bool terminal_path_overlaps_repository(std::filesystem::path const& terminal_cwd,
                                       std::filesystem::path const& repository) {
    if (overlaps_lexically(terminal_cwd.lexically_normal(), repository.lexically_normal())) return true;
    std::error_code ec_a, ec_b;
    auto a = std::filesystem::weakly_canonical(terminal_cwd, ec_a);
    auto b = std::filesystem::weakly_canonical(repository, ec_b);
    // An error in resolving either path skips this test and leaves the decision to the git
    // directories.
    if (!ec_a && !ec_b && overlaps_lexically(a, b)) return true;
    auto common_a = worktree::canonical_git_common_dir(terminal_cwd);
    if (!common_a) return false;
    auto common_b = worktree::canonical_git_common_dir(repository);
    return common_b && worktree::same_path_components(*common_a, *common_b);
}

// Lists the terminals that stand in the way, or succeeds if there are none. The session's own
// terminals count wherever they are; those of other sessions count if their directory overlaps one
// of the scopes.
Result<void, std::string> TerminalPool::reject_repository_writers(std::string const& session_id,
                                                                  std::vector<std::string> const& scopes) {
    // Each map is copied under its own lock; the two are never held together.
    std::unordered_map<std::string, std::string> cwds = *terminal_cwds.lock();
    std::vector<std::string> own;
    {
        auto sessions = session_terminals.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) own = it->second;
    }
    // The union is needed because the two maps are read at different moments, and a terminal of
    // this session may have no recorded directory.
    std::set<std::string> ids(own.begin(), own.end());
    for (auto const& [id, cwd] : cwds) ids.insert(id);

    std::vector<std::pair<std::string, std::string>> writers;
    for (auto const& id : ids) {
        auto cwd = cwds.find(id);
        if (std::find(own.begin(), own.end(), id) != own.end()) {
            // A missing directory does not excuse the session's own terminal; it is reported with
            // a placeholder.
            writers.emplace_back(id, cwd == cwds.end() ? std::string("<cwd unavailable>") : cwd->second);
            continue;
        }
        if (cwd == cwds.end()) continue;
        for (auto const& scope : scopes) {
            // Blank scopes name no repository and are passed over.
            if (trim(scope).empty()) continue;
            if (terminal_path_overlaps_repository(cwd->second, scope)) {
                writers.emplace_back(id, cwd->second);
                // One overlapping scope is enough, and stopping here lists the terminal once.
                break;
            }
        }
    }
    if (writers.empty()) return {};
    std::sort(writers.begin(), writers.end());
    std::vector<std::string> listed;
    for (auto const& [id, cwd] : writers) listed.push_back(fmt::format("{} ({})", id, cwd));
    return std::unexpected(fmt::format(
        "Cannot start supervised integration while a terminal can still write this repository: {}. Stop the "
        "terminal, wait for confirmed shutdown, and retry.",
        join(listed, ", ")));
}

}  // namespace ravel
