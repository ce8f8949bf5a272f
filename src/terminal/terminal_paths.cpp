/*
 * Picks the shell for a terminal, quotes words for its command line and compares terminal
 * directories with repositories, going from the cheap test on the paths as given to file system
 * and git lookups.
 */
#include "terminal/terminal_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/text.h"
#include "process/login_path.h"
#include "worktree/integration_guard.h"
#include "worktree/repository_identity.h"

namespace ravel {

namespace fs = std::filesystem;

std::string default_shell() {
    if (char const* shell = std::getenv("SHELL"); shell && is_valid_utf8(shell)) return shell;
    if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
    return user_login_shell();
}

std::string shell_quote(std::string_view word) {
    // Unquoted, an empty word would vanish from the command line and shift the arguments after it.
    if (word.empty()) return "''";
    bool plain = true;
    for (char c : word) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' || c == '_';
        plain = plain && safe;
    }
    if (plain) return std::string(word);
    return shell_single_quote(word);
}

bool terminal_path_overlaps_repository(fs::path const& terminal_dir, fs::path const& repository) {
    using worktree::has_path_prefix;
    // Works on the text alone, so it also answers for paths that no longer exist, which
    // canonical() cannot resolve.
    if (has_path_prefix(terminal_dir, repository) || has_path_prefix(repository, terminal_dir)) return true;
    std::error_code ec_a, ec_b;
    fs::path const a = fs::canonical(terminal_dir, ec_a);
    fs::path const b = fs::canonical(repository, ec_b);
    if (!ec_a && !ec_b && (has_path_prefix(a, b) || has_path_prefix(b, a))) return true;
    // Separate directories can still share one repository, as linked worktrees do; a failed lookup
    // on either side counts as no overlap.
    auto common_a = worktree::canonical_git_common_dir(terminal_dir);
    if (!common_a) return false;
    auto common_b = worktree::canonical_git_common_dir(repository);
    return common_b && *common_a == *common_b;
}

bool terminal_path_is_same_or_descendant(fs::path const& path, fs::path const& root) {
    return worktree::path_is_same_or_descendant(path, root);
}

}  // namespace ravel
