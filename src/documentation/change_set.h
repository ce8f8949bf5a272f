// Change sets: a batch of document creations and updates an agent session
// proposes, applied whole. Every change is checked and prepared before the
// first write; the first failed write undoes the earlier ones, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documentation/documentation_error.h"
#include "documentation/filesystem.h"
#include "documentation/manifest.h"
#include "documentation/model.h"

namespace ravel::documentation {

/// What one change does.
enum class DocumentationChangeOperation : std::uint8_t { Create, Update };

/// One document creation or update of a change set.
struct DocumentationChange {
    DocumentationChangeOperation operation = DocumentationChangeOperation::Create;
    DocumentationCategory category = DocumentationCategory::Coding;
    std::optional<std::string> document_id;
    std::optional<std::string> expected_revision;
    std::optional<std::string> relative_path;
    std::string title;
    std::string description;
    std::vector<std::string> tags;
    std::vector<std::string> features;
    std::vector<std::string> application_sections;
    std::vector<std::string> source_paths;
    std::vector<std::string> related_docs;
    std::string content;
};

/// The `request` of documentation_apply_changes.
struct DocumentationChangeSet {
    std::uint32_t schema_version = 0;
    std::string source_session_id;
    std::string summary;
    std::vector<DocumentationChange> changes;
};

/// One change checked and ready to be written.
struct PreparedChange {
    fs::path relative_path;
    DocumentationFrontmatter frontmatter;
    std::string content;
    std::optional<std::string> expected_revision;
    std::optional<std::string> previous_bytes;
};

/// One document written: its revision and the position of its prepared change.
struct AppliedChange {
    std::string revision;
    std::size_t index = 0;
};

/// The reply of a change set applied whole.
struct DocumentationApplyResult {
    std::uint32_t schema_version = 1;
    std::string source_session_id;
    std::string summary;
    std::vector<DocumentationDocument> documents;
    DocumentationWorkspace workspace;
};

/// The whole apply on an open scope directory; the caller holds the
/// documentation mutation lock.
DocResult<DocumentationApplyResult> apply_changes_locked(std::string const& directory,
                                                         DocumentationChangeSet const& request);
/// Undoes the applied writes, newest first; the texts of the undos that failed.
std::vector<std::string> rollback_prepared(DocumentationRoot const& root, std::vector<PreparedChange> const& prepared,
                                           std::vector<AppliedChange> const& applied);

}  // namespace ravel::documentation
