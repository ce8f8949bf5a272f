// Whether one tree holds git's own form of the files another holds as they
// are on disk: the snapshot a view or review takes hashes each file's bytes
// raw, while git add stores what the repository's filters (a clean filter,
// line-end and ident conversions) make of them. Only writes ask: the
// question runs those filters on the raw blobs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ravel::git {

/// Whether staged_tree is what git add makes of the files raw_tree holds as
/// they are: the same paths and modes, and each regular file that differs
/// stored as git stores its raw bytes at that path (its blob id is
/// `git hash-object --path=<path>` of the raw blob, run with the
/// repository's filters). Equal trees are the same form without a git run.
/// The error is why git could not answer.
std::expected<bool, std::string> is_git_form_of(std::filesystem::path const& checkout, std::string const& raw_tree,
                                                std::string const& staged_tree);

}  // namespace ravel::git
