// The ranked search over a documentation folder: a free-text query with
// category, status and tag filters and paging. No index: every call scans
// the folder and scores the documents with a fixed weighting of their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documentation/documentation_error.h"
#include "documentation/filesystem.h"
#include "documentation/model.h"
#include "documentation/scope.h"

namespace ravel::documentation {

/// The optional filters of a search; an empty list does not filter.
struct DocumentationSearchFilters {
    std::vector<DocumentationCategory> categories;
    std::vector<DocumentationStatus> statuses;
    std::vector<std::string> tags;
};

/// One hit: the document without its content, an excerpt and the score.
struct DocumentationSearchHit {
    DocumentationDocumentSummary document;
    std::string excerpt;
    double score = 0;
};

/// One page of hits and the number of all hits.
struct DocumentationSearchResponse {
    std::vector<DocumentationSearchHit> items;
    std::uint64_t total = 0;
};

/// The lower-cased runs of letters, digits, "_" and "-" of a query.
std::vector<std::string> tokenize(std::string_view query);
/// Whether a document passes the filters.
bool matches_filters(DocumentationDocument const& document, DocumentationSearchFilters const& filters);

/// The page of hits of the scope's documentation; limit is brought into 1..100.
DocResult<DocumentationSearchResponse> search(DocumentationScope const& scope, std::string_view query,
                                              DocumentationSearchFilters const& filters, std::uint64_t limit,
                                              std::uint64_t offset, ScanDeadline deadline = std::nullopt);
/// The best hits of a project's own documentation (its path as bytes).
DocResult<DocumentationSearchResponse> search_project(std::string_view project_path, std::string_view query,
                                                      std::uint64_t limit, ScanDeadline deadline = std::nullopt);

}  // namespace ravel::documentation
