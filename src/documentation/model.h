// The records of the documentation workspace: the category and status
// enumerations, a document's front matter as held in memory, the document
// with and without its body, and the per-category tally. Plain values; their
// JSON forms are in model_json.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::documentation {

/// What a document is about; also the name of its folder.
enum class DocumentationCategory : std::uint8_t { Deployment, Operations, Configuration, Coding, EndUser };
/// Where a document is in its life.
enum class DocumentationStatus : std::uint8_t { Draft, Active, Deprecated, Archived };

/// Every category in its fixed order.
inline constexpr std::array<DocumentationCategory, 5> kCategories = {
    DocumentationCategory::Deployment, DocumentationCategory::Operations, DocumentationCategory::Configuration,
    DocumentationCategory::Coding, DocumentationCategory::EndUser};

/// "deployment", "operations", "configuration", "coding", "end-user".
std::string_view category_wire_name(DocumentationCategory category);
/// "Deployment", "Operations", "Configuration", "Coding", "End user".
std::string_view category_label(DocumentationCategory category);
/// The category of an exact wire name.
std::optional<DocumentationCategory> category_from_wire(std::string_view name);
/// "draft", "active", "deprecated", "archived".
std::string_view status_wire_name(DocumentationStatus status);
std::optional<DocumentationStatus> status_from_wire(std::string_view name);

/// A document's metadata as written to or read from its YAML front matter.
struct DocumentationFrontmatter {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string title;
    std::string description;
    DocumentationCategory category = DocumentationCategory::Coding;
    DocumentationStatus status = DocumentationStatus::Active;
    std::vector<std::string> tags;
    std::string created_at;
    std::string updated_at;
    std::vector<std::string> features;
    std::vector<std::string> application_sections;
    std::vector<std::string> source_paths;
    std::vector<std::string> source_sessions;
    std::vector<std::string> branches;
    std::vector<std::string> commits;
    std::vector<std::string> related_docs;
    std::optional<std::string> archived_from;
    /// The fingerprint the writer stores in the file; never a document's revision.
    std::string revision;

    bool operator==(DocumentationFrontmatter const&) const = default;
};

/// One document without its body, as lists, search hits and docu.json show it.
struct DocumentationDocumentSummary {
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
    std::vector<std::string> source_sessions;
    std::vector<std::string> branches;
    std::vector<std::string> commits;
    std::vector<std::string> related_docs;
    std::optional<std::string> archived_from;
    std::string revision;  ///< SHA-256 of the file's bytes, 64 lower-case hex digits

    /// The summary of a parsed front matter at relative_path with revision.
    static DocumentationDocumentSummary from_frontmatter(DocumentationFrontmatter const& frontmatter,
                                                         std::string relative_path, std::string revision);

    bool operator==(DocumentationDocumentSummary const&) const = default;
};

/// One document with its body.
struct DocumentationDocument : DocumentationDocumentSummary {
    std::string content;  ///< the body without the generated heading

    bool operator==(DocumentationDocument const&) const = default;
};

/// The number of documents of one category.
struct DocumentationCategoryCount {
    DocumentationCategory id = DocumentationCategory::Coding;
    std::string label;
    std::uint64_t count = 0;

    bool operator==(DocumentationCategoryCount const&) const = default;
};

/// Five counts, one per category in order, each zero.
std::vector<DocumentationCategoryCount> zero_category_counts();

/// A new document as the front end drafts it.
struct DocumentationDocumentDraft {
    std::string title;
    std::string description;
    DocumentationCategory category = DocumentationCategory::Coding;
    std::vector<std::string> tags;
    std::string content;
    std::optional<std::string> relative_path;
};

/// The whole editable metadata of a document; absent lists are empty.
struct DocumentationMetadataUpdate {
    std::string title;
    std::string description;
    std::vector<std::string> tags;
    std::vector<std::string> features;
    std::vector<std::string> application_sections;
    std::vector<std::string> source_paths;
    std::vector<std::string> related_docs;
    std::vector<std::string> branches;
    std::vector<std::string> commits;
};

}  // namespace ravel::documentation
