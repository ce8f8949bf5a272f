// The document file format: YAML front matter between "---" lines, a
// generated "# " heading repeating the title, then the body. The one reader
// and writer of that format; no file-system work here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "documentation/documentation_error.h"
#include "documentation/model.h"

namespace ravel::documentation {

/// The largest document file a scan reads, and the largest body a write takes.
/// serialize_document refuses a file text above it, so no written document is
/// one a scan refuses; a scan reads a file only up to one byte past it, so a
/// larger one is refused for its size without being held whole.
inline constexpr std::size_t kMaxDocumentBytes = 2097152;

/// One document from the whole text of its file and its wire path (used in
/// messages and stored in the result); its revision is the SHA-256 of text.
DocResult<DocumentationDocument> parse_document(std::string_view text, std::string const& relative_path);

/// The complete file text of a front matter and body, the front matter
/// carrying the fingerprint of the text written with an empty one.
DocResult<std::string> serialize_document(DocumentationFrontmatter const& frontmatter, std::string_view body);
/// One writing pass, as serialize_document makes it.
DocResult<std::string> serialize_once(DocumentationFrontmatter const& frontmatter, std::string_view body);

/// The first rule of the front matter that is broken (invalid-document kind).
DocResult<void> validate_frontmatter(DocumentationFrontmatter const& frontmatter);
/// Not blank, no NUL, LF or CR, at most max characters.
DocResult<void> validate_single_line(std::string_view name, std::string_view value, std::size_t max);
/// An RFC 3339 date-time with a time-zone offset.
DocResult<void> validate_timestamp(std::string_view name, std::string_view value);

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace ravel::documentation
