// The catalogue docu.json beside the documents: regenerated from the
// Markdown on every open or change and rewritten only when its bytes change,
// and the DocumentationWorkspace record the same pass yields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "documentation/documentation_error.h"
#include "documentation/filesystem.h"
#include "documentation/model.h"
#include "documentation/scope.h"

namespace ravel::documentation {

/// The documentation as the workspace commands report it.
struct DocumentationWorkspace {
    bool initialized = false;
    std::string root_relative_path = "docs/documentation";
    std::string manifest_revision;
    std::vector<DocumentationDocumentSummary> documents;
    std::vector<DocumentationCategoryCount> categories;
    std::optional<std::string> indexed_at;
    bool stale = false;
    std::vector<std::string> warnings;

    /// The record of a project without a documentation folder.
    static DocumentationWorkspace uninitialized();
};

/// The text of docu.json for the summaries (pretty JSON, one final line
/// feed) and its revision.
struct DocumentationManifestText {
    std::string bytes;
    std::string revision;
};
DocumentationManifestText build_manifest(std::vector<DocumentationDocumentSummary> const& summaries,
                                         std::vector<DocumentationCategoryCount> const& counts);
/// The five counts of the documents that are not archived.
std::vector<DocumentationCategoryCount> category_counts(std::vector<DocumentationDocumentSummary> const& summaries);

/// Rebuilds docu.json of an open root from a fresh scan.
DocResult<DocumentationWorkspace> reconcile_root(DocumentationRoot const& root);
/// Opens the scope's documentation (creating and initialising it when asked)
/// and reconciles it; a missing folder is reported uninitialised.
DocResult<DocumentationWorkspace> reconcile_workspace(DocumentationScope const& scope, bool initialize);

}  // namespace ravel::documentation
