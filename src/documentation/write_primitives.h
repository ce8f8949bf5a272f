// The building blocks of every document change: metadata validators and
// list normalisation, the revision test, the combined transaction error, the
// front matter of an existing document, git provenance and timestamps. The
// write primitives that touch the disk are operations of DocumentationRoot
// (filesystem.h) and live in write_primitives.cpp too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documentation/documentation_error.h"
#include "documentation/model.h"

namespace ravel::documentation {

/// Not blank after trimming, at most 240 characters, one line.
DocResult<void> validate_title(std::string_view title);
/// At most 2000 characters and no NUL.
DocResult<void> validate_description(std::string_view description);
/// At most 500 entries, each a non-blank line of at most 1024 characters.
DocResult<void> validate_metadata_values(std::string_view name, std::vector<std::string> const& values);
/// At most 500 project-relative paths that stay inside the project.
DocResult<void> validate_source_paths(std::vector<std::string> const& paths);

/// The title, the description and the five lists a document's metadata and
/// an agent's change share, checked in that order.
DocResult<void> validate_shared_metadata(std::string_view title, std::string_view description,
                                         std::vector<std::string> const& tags,
                                         std::vector<std::string> const& features,
                                         std::vector<std::string> const& application_sections,
                                         std::vector<std::string> const& source_paths,
                                         std::vector<std::string> const& related_docs);

/// Trimmed, blank and multi-line entries dropped, sorted by their lower-case
/// form, entries equal but for ASCII case dropped after the first.
std::vector<std::string> normalized_values(std::vector<std::string> const& values);
/// A conflict unless expected is the document's revision (an empty one never is).
DocResult<void> require_revision(DocumentationDocument const& document, std::string_view expected);
/// The error alone without failures, else the transaction kind carrying both.
DocumentationError transaction_error(DocumentationError const& error, std::vector<std::string> failures);
/// The front matter of a parsed document, its revision field set to the
/// document's revision.
DocumentationFrontmatter frontmatter_from_document(DocumentationDocument const& document);
/// The current UTC time, RFC 3339 with whole seconds and "Z".
std::string now_iso();
/// A new document id: "doc_" and 32 lower-case hex digits.
std::string new_document_id();

/// The current branch and commit of the workspace's repository, when git
/// answers within its deadline.
struct GitProvenance {
    std::optional<std::string> branch;
    std::optional<std::string> commit;
};
GitProvenance git_provenance(std::filesystem::path const& workspace);
/// Appends the current branch and commit unless they are already listed.
void append_git_provenance(DocumentationFrontmatter& frontmatter, std::filesystem::path const& workspace);

/// The six lower-case hex digits that tell documents of one title apart.
std::string document_discriminator(std::string_view id);
/// The file-name slug of a title: at most 80 ASCII letters, digits and single
/// "-"; "documentation" when nothing is left.
std::string title_slug(std::string_view title);

}  // namespace ravel::documentation
