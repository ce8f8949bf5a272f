/*
 * Decides whether paths name the same checkout, lie inside one another or belong to one
 * repository, and whether a stored session already claims a checkout. Worktree paths are first
 * brought to a comparable form that also works after the directory is deleted: the deepest
 * existing ancestor is resolved on disk and the missing rest is appended. The database check
 * applies that comparison row by row. Writer paths take a stricter route, which requires a
 * directory and reports failures as text.
 */
#include "session/checkout_identity.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "storage/session_queries.h"
#include "worktree/repository_identity.h"

namespace ravel::session {

namespace {

// The components of a path as the comparable form walks them: empty and "."
// components (a trailing separator, "a/./b") are not steps of their own.
std::vector<std::filesystem::path> walk_components(std::filesystem::path const& path) {
    std::vector<std::filesystem::path> out;
    for (auto const& c : path) {
        // ".." is kept, because removing it together with the name before it would be wrong where
        // that name is a symbolic link.
        if (c.empty() || c == ".") continue;
        out.push_back(c);
    }
    return out;
}

std::filesystem::path join_components(std::vector<std::filesystem::path> const& parts, std::size_t count) {
    std::filesystem::path out;
    // A count of 0 gives an empty path, which metadata_readable rejects; count must not exceed the
    // number of parts.
    for (std::size_t i = 0; i < count; ++i) out /= parts[i];
    return out;
}

bool metadata_readable(std::filesystem::path const& path) {
    struct stat st {};
    // stat follows links, so a dangling link counts as unreadable, as does a path behind a
    // directory that may not be searched.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The canonical directory of a writer path; a path that does not exist is
// returned unchanged unless that is an error too.
std::expected<std::filesystem::path, std::string> resolve_writer_directory(std::filesystem::path const& path,
                                                                           bool missing_is_error) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) {
        // Only a missing path is excused; a permission error or a link loop is still reported.
        if (!missing_is_error && ec == std::errc::no_such_file_or_directory) return path;
        return std::unexpected(
            fmt::format("Could not resolve repository writer path {}: {}", path_text(path), os_error_text(ec)));
    }
    if (!std::filesystem::is_directory(canonical, ec))
        return std::unexpected(fmt::format("Repository writer path is not a directory: {}", path_text(canonical)));
    return canonical;
}

}  // namespace

// Walks upward until something exists. With "/w" a link to "/data/w" and "/w/gone/x" missing, "x"
// and "gone" are set aside, "/w" resolves to "/data/w", and the result is "/data/w/gone/x".
std::optional<std::filesystem::path> comparable_worktree_path(std::filesystem::path const& path) {
    auto const parts = walk_components(path);
    std::vector<std::filesystem::path> tail;
    std::size_t count = parts.size();
    while (true) {
        std::filesystem::path const current = join_components(parts, count);
        if (metadata_readable(current)) {
            std::error_code ec;
            auto canonical = std::filesystem::canonical(current, ec);
            if (ec) return std::nullopt;
            // The tail was collected from the last component upward, so it is appended in reverse.
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) canonical /= *it;
            return canonical;
        }
        if (count == 0) return std::nullopt;
        std::filesystem::path const& last = parts[count - 1];
        // A ".." under an unresolved parent could lead anywhere, and a root has nothing above it,
        // so neither can be set aside as a plain name.
        if (last == ".." || last == last.root_directory() || last == last.root_name()) return std::nullopt;
        tail.push_back(last);
        --count;
        // A relative path whose first component is missing has no existing ancestor to anchor it.
        if (count == 0) return std::nullopt;
    }
}

bool same_worktree_path(std::filesystem::path const& a, std::filesystem::path const& b) {
    auto ca = comparable_worktree_path(a);
    auto cb = comparable_worktree_path(b);
    // If either side has no comparable form, only identical spelling counts: for a missing "x",
    // "x" and "./x" are different.
    if (!ca || !cb) return a.native() == b.native();
    return worktree::same_path_components(*ca, *cb);
}

bool path_is_within_exact_checkout(std::filesystem::path const& writer, std::filesystem::path const& checkout) {
    return worktree::has_path_prefix(writer, checkout);
}

// Nesting counts in both directions, so "/r" and "/r/sub" share a scope. Only separate directories
// need the git lookup, which matches linked worktrees through their common directory; a path
// without one shares nothing.
bool paths_share_repository_or_scope(std::filesystem::path const& a, std::filesystem::path const& b) {
    if (worktree::same_path_components(a, b)) return true;
    if (worktree::has_path_prefix(a, b) || worktree::has_path_prefix(b, a)) return true;
    auto common_a = worktree::canonical_git_common_dir(a);
    if (!common_a) return false;
    auto common_b = worktree::canonical_git_common_dir(b);
    if (!common_b) return false;
    return worktree::same_path_components(*common_a, *common_b);
}

std::expected<std::filesystem::path, std::string> writer_scope_comparison_path(std::filesystem::path const& path) {
    return resolve_writer_directory(path, /*missing_is_error=*/false);
}

std::expected<std::filesystem::path, std::string> canonical_existing_directory(std::filesystem::path const& path) {
    return resolve_writer_directory(path, /*missing_is_error=*/true);
}

std::expected<bool, std::string> database_worktree_has_owner(Database& db,
                                                             std::optional<std::string> const& excluded_session_id,
                                                             std::filesystem::path const& worktree_path,
                                                             bool open_only) {
    auto rows = list_sessions(db);
    // A failed listing is an error, not false, so that callers cannot take it for an unowned
    // checkout.
    if (!rows) return std::unexpected(rows.error().message());
    for (auto const& row : *rows) {
        // Lets a session ask about its own checkout without finding itself as the owner.
        if (excluded_session_id && row.id == *excluded_session_id) continue;
        if (row.isolation != "worktree") continue;
        if (open_only && (row.status == "closed" || row.status == "errored")) continue;
        if (row.worktree_path && same_worktree_path(*row.worktree_path, worktree_path)) return true;
    }
    return false;
}

}  // namespace ravel::session
