// The documents of a project's documentation workspace as readers see them:
// the folder docs/documentation opened without following links, every
// Markdown document in it scanned and parsed (YAML front matter, generated
// heading, body), bad files reported as issues rather than failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::documentation {

/// What a document is about (its folder under the documentation root).
enum class DocumentationCategory : std::uint8_t { Deployment, Operations, Configuration, Coding, EndUser };
/// Where a document is in its life.
enum class DocumentationStatus : std::uint8_t { Draft, Active, Deprecated, Archived };

/// "deployment", "operations", "configuration", "coding", "end-user".
std::string_view category_wire_name(DocumentationCategory category);

/// One parsed document.
struct DocumentationDocument {
    std::string id;
    std::string title;
    std::string description;
    DocumentationCategory category = DocumentationCategory::Coding;
    DocumentationStatus status = DocumentationStatus::Active;
    std::vector<std::string> tags;
    std::string relative_path;  ///< '/'-separated, relative to the documentation root
    std::string created_at;
    std::string updated_at;
    std::vector<std::string> features;
    std::vector<std::string> application_sections;
    std::vector<std::string> source_paths;
    std::vector<std::string> commits;  ///< the commits the document was written against
    std::optional<std::string> archived_from;
    std::string revision;  ///< SHA-256 of the whole file
    std::string content;   ///< the body without the generated heading
};

/// A documentation failure as its display text shows it.
struct DocumentationError {
    std::string text;
};

/// The documents of a scan, ordered by relative path, and the issues met.
struct DocumentationScan {
    std::vector<DocumentationDocument> documents;
    std::vector<std::string> issues;
};

/// When a read must give up; none: no limit.
using ScanDeadline = std::optional<std::chrono::steady_clock::time_point>;

/// The documentation root of a workspace, opened without creating anything:
/// none when docs/documentation does not exist. Refuses a root reached
/// through a symbolic link or lying outside the workspace.
std::expected<std::optional<std::filesystem::path>, DocumentationError> open_documentation_root(
    std::filesystem::path const& workspace);

/// Every readable document under the root; a folder that cannot be listed,
/// or the deadline passing, fails the scan.
std::expected<DocumentationScan, DocumentationError> scan_documents(std::filesystem::path const& documentation_root,
                                                                    ScanDeadline deadline = std::nullopt);

/// One document from its text and its wire path.
std::expected<DocumentationDocument, DocumentationError> parse_document(std::string_view text,
                                                                        std::string const& relative_path);

}  // namespace ravel::documentation
