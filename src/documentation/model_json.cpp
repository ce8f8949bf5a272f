#include "documentation/model_json.h"

#include "json/record.h"

namespace ravel::json {

using documentation::DocumentationCategory;
using documentation::DocumentationCategoryCount;
using documentation::DocumentationDocument;
using documentation::DocumentationDocumentDraft;
using documentation::DocumentationDocumentSummary;
using documentation::DocumentationMetadataUpdate;
using documentation::DocumentationStatus;

template <>
struct EnumSpec<DocumentationCategory> {
    static constexpr std::string_view name = "DocumentationCategory";
    static constexpr std::string_view names[] = {"deployment", "operations", "configuration", "coding", "end-user"};
};

template <>
struct EnumSpec<DocumentationStatus> {
    static constexpr std::string_view name = "DocumentationStatus";
    static constexpr std::string_view names[] = {"draft", "active", "deprecated", "archived"};
};

template <>
struct RecordSpec<DocumentationDocumentSummary> {
    using T = DocumentationDocumentSummary;
    static constexpr std::string_view name = "DocumentationDocumentSummary";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        required<&T::title>("title"),
        required<&T::description>("description"),
        required<&T::category>("category"),
        required<&T::status>("status"),
        required<&T::tags>("tags"),
        required<&T::relative_path>("relativePath"),
        required<&T::created_at>("createdAt"),
        required<&T::updated_at>("updatedAt"),
        required<&T::features>("features"),
        required<&T::application_sections>("applicationSections"),
        required<&T::source_paths>("sourcePaths"),
        required<&T::source_sessions>("sourceSessions"),
        required<&T::branches>("branches"),
        required<&T::commits>("commits"),
        required<&T::related_docs>("relatedDocs"),
        optional<&T::archived_from>("archivedFrom").skip_if_none(),
        required<&T::revision>("revision"),
    };
};

template <>
struct RecordSpec<DocumentationCategoryCount> {
    using T = DocumentationCategoryCount;
    static constexpr std::string_view name = "DocumentationCategoryCount";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        required<&T::label>("label"),
        required<&T::count>("count"),
    };
};

template <>
struct RecordSpec<DocumentationDocumentDraft> {
    using T = DocumentationDocumentDraft;
    static constexpr std::string_view name = "DocumentationDocumentDraft";
    static constexpr FieldSpec fields[] = {
        required<&T::title>("title"),
        optional<&T::description>("description"),
        required<&T::category>("category"),
        optional<&T::tags>("tags"),
        optional<&T::content>("content"),
        optional<&T::relative_path>("relativePath"),
    };
};

template <>
struct RecordSpec<DocumentationMetadataUpdate> {
    using T = DocumentationMetadataUpdate;
    static constexpr std::string_view name = "DocumentationMetadataUpdate";
    static constexpr FieldSpec fields[] = {
        required<&T::title>("title"),
        optional<&T::description>("description"),
        optional<&T::tags>("tags"),
        optional<&T::features>("features"),
        optional<&T::application_sections>("applicationSections"),
        optional<&T::source_paths>("sourcePaths"),
        optional<&T::related_docs>("relatedDocs"),
        optional<&T::branches>("branches"),
        optional<&T::commits>("commits"),
    };
};

Json Writer<DocumentationDocument>::write(DocumentationDocument const& document) {
    Json out = Writer<DocumentationDocumentSummary>::write(document);
    out["content"] = document.content;
    return out;
}

}  // namespace ravel::json

RAVEL_JSON_DEFINE_ENUM(ravel::documentation::DocumentationCategory)
RAVEL_JSON_DEFINE_ENUM(ravel::documentation::DocumentationStatus)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationDocumentSummary)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationCategoryCount)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationDocumentDraft)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationMetadataUpdate)
