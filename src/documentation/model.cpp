/*
 * Converts categories and statuses to and from their wire names, copies front matter into
 * summaries and makes the zero tally. The conversions share tables indexed by enumerator value, so
 * the order of the enumerators, of the tables and of kCategories must agree.
 */
#include "documentation/model.h"

namespace ravel::documentation {

namespace {

// Coding has the value 3 and finds "coding" at index 3. An enumerator added without an entry here
// and in the labels would read past the end.
constexpr std::string_view kCategoryNames[] = {"deployment", "operations", "configuration", "coding", "end-user"};
constexpr std::string_view kCategoryLabels[] = {"Deployment", "Operations", "Configuration", "Coding", "End user"};
constexpr std::string_view kStatusNames[] = {"draft", "active", "deprecated", "archived"};

}  // namespace

std::string_view category_wire_name(DocumentationCategory category) {
    return kCategoryNames[static_cast<std::size_t>(category)];
}

std::string_view category_label(DocumentationCategory category) {
    return kCategoryLabels[static_cast<std::size_t>(category)];
}

std::optional<DocumentationCategory> category_from_wire(std::string_view name) {
    // The match is exact and case-sensitive: "end-user" is found at index 4 and becomes EndUser,
    // while the label "End user" gives nullopt.
    for (std::size_t i = 0; i < std::size(kCategoryNames); ++i)
        if (kCategoryNames[i] == name) return static_cast<DocumentationCategory>(i);
    return std::nullopt;
}

std::string_view status_wire_name(DocumentationStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

std::optional<DocumentationStatus> status_from_wire(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kStatusNames); ++i)
        if (kStatusNames[i] == name) return static_cast<DocumentationStatus>(i);
    return std::nullopt;
}

// Copies field by field, so a new front matter field stays at its default in summaries until it is
// added here. The front matter's schema_version and revision are left behind.
DocumentationDocumentSummary DocumentationDocumentSummary::from_frontmatter(DocumentationFrontmatter const& fm,
                                                                            std::string relative_path,
                                                                            std::string revision) {
    DocumentationDocumentSummary s;
    s.id = fm.id;
    s.title = fm.title;
    s.description = fm.description;
    s.category = fm.category;
    s.status = fm.status;
    s.tags = fm.tags;
    s.relative_path = std::move(relative_path);
    s.created_at = fm.created_at;
    s.updated_at = fm.updated_at;
    s.features = fm.features;
    s.application_sections = fm.application_sections;
    s.source_paths = fm.source_paths;
    s.source_sessions = fm.source_sessions;
    s.branches = fm.branches;
    s.commits = fm.commits;
    s.related_docs = fm.related_docs;
    s.archived_from = fm.archived_from;
    s.revision = std::move(revision);
    return s;
}

std::vector<DocumentationCategoryCount> zero_category_counts() {
    std::vector<DocumentationCategoryCount> counts;
    // Follows kCategories, which lets category_counts index the result by enumerator value.
    for (auto c : kCategories) counts.push_back({c, std::string(category_label(c)), 0});
    return counts;
}

}  // namespace ravel::documentation
