// Checkout path identity: whether two paths name the same checkout, whether a
// writer lies inside a checkout or shares its repository, how writer paths
// are resolved, and whether another stored session still owns a checkout.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ravel {
class Database;
}

namespace ravel::session {

/// The canonical path of the deepest existing ancestor followed by the
/// missing trailing components; none when an existing ancestor cannot be
/// canonicalised, when a missing component is "..", or when no ancestor exists.
std::optional<std::filesystem::path> comparable_worktree_path(std::filesystem::path const& path);

/// Equal comparable forms (component by component); byte equality of the
/// texts when either has no form.
bool same_worktree_path(std::filesystem::path const& a, std::filesystem::path const& b);

/// Lexical: the writer path equals the checkout or starts with all its components.
bool path_is_within_exact_checkout(std::filesystem::path const& writer, std::filesystem::path const& checkout);

/// Equal, one inside the other, or two checkouts of one repository (the same
/// canonical common git directory; runs git).
bool paths_share_repository_or_scope(std::filesystem::path const& a, std::filesystem::path const& b);

/// The canonical directory of a writer path, the path unchanged when it does
/// not exist. Errors: "Could not resolve repository writer path {}: {}",
/// "Repository writer path is not a directory: {}".
std::expected<std::filesystem::path, std::string> writer_scope_comparison_path(std::filesystem::path const& path);

/// As writer_scope_comparison_path, but a missing path is an error too.
std::expected<std::filesystem::path, std::string> canonical_existing_directory(std::filesystem::path const& path);

/// Whether a stored session other than the excluded one, isolated in a
/// worktree ("worktree"), records the same checkout; with open_only, closed
/// and errored rows do not count. The storage error's message on failure.
std::expected<bool, std::string> database_worktree_has_owner(Database& db,
                                                             std::optional<std::string> const& excluded_session_id,
                                                             std::filesystem::path const& worktree_path,
                                                             bool open_only);

}  // namespace ravel::session
