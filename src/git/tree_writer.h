// Tree objects written in-process from an index's entries, byte for byte the
// objects "git write-tree" writes, so that a tree id costs no git process:
// entries in git's tree order (a folder's name sorts as if it ended in "/"),
// modes 100644, 100755, 120000 and 160000 (gitlinks are written, never
// followed), intent-to-add entries left out; each object hashed with SHA-1,
// zlib-compressed into a private file of its fan-out folder and linked into
// place unless that loose object is already there; the folders at the top of a
// large tree are built side by side. It declines (and git writes instead) for
// unmerged or unsorted entries, sparse folder entries, a split index, an object
// format other than SHA-1, a shared repository and a configuration that
// includes other files; the variables that would move the repository or its
// objects reach none of the application's git runs (git_runner.h), so the
// writer and git write to one store. Unlike git write-tree it does not check
// that every blob exists: the entries it is given come from indexes git wrote.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/index_paths.h"

namespace ravel::git {

/// The loose-object folder of a repository that may be written in-process.
struct ObjectStore {
    std::filesystem::path objects;  ///< "<common git dir>/objects"
};

/// The object store of the repository whose git directory (a linked
/// worktree's own, or the main one) is git_dir. Nothing where git should
/// write the objects itself: an object format other than SHA-1, a shared
/// repository (its objects get group permissions), or a layout that is not
/// the usual one.
std::optional<ObjectStore> object_store_of(std::filesystem::path const& git_dir);
/// object_store_of for the git directory that holds an index file.
std::optional<ObjectStore> object_store_of_index(std::filesystem::path const& index_file);

/// The id git gives an object ("blob", "tree", ...) of the given body.
std::optional<std::array<unsigned char, 20>> object_id(std::string_view type, std::string_view body);
/// Writes one object ("blob", "tree", ...) of the given body into the store
/// as a loose object (left as it is when there already); its id.
std::optional<std::array<unsigned char, 20>> write_object(ObjectStore const& store, std::string_view type,
                                                         std::string_view body);

/// The tree id of an index's entries, as 40 hexadecimal digits, with every
/// tree object written into the store (objects already there are left as
/// they are). Entries flagged intent-to-add stay out, as git leaves them
/// out. Nothing when git would not write the entries as a tree either
/// (unmerged or unsorted entries, a sparse folder entry, a mode git does not
/// write) or an object could not be written.
std::optional<std::string> write_tree(ObjectStore const& store, std::vector<IndexEntry> const& entries);
/// write_tree of entries held elsewhere, in order.
std::optional<std::string> write_tree(ObjectStore const& store, std::vector<IndexEntry const*> const& entries);
/// write_tree of an index file's contents (the empty tree without a file).
std::optional<std::string> write_tree_of_index(ObjectStore const& store, std::optional<std::string> const& index_bytes);

}  // namespace ravel::git
