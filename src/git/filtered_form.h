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

/// Whether a look at the files that runs none of the repository's programs
/// (now_tree) still finds the files a review saw as reviewed_tree: the same
/// tree, or the reviewed files as git stores them where git has since
/// recorded a file only checked out again as unchanged (any git status
/// does, running the filters), so that the look takes the index's blob for
/// the file's bytes. Where git cannot answer, no (and the reason is logged).
bool holds_reviewed_files(std::filesystem::path const& checkout, std::string const& reviewed_tree,
                          std::string const& now_tree);

}  // namespace ravel::git
