/*
 * Ties the documentation types to their JSON forms. Types that appear in input are described by
 * tables that pair wire names with members, and the macro lines at the end put each table to use;
 * types that are only sent out have writers that build an object key by key. Writers hand nested
 * values to json::write, so a reply is assembled from the forms of its parts. The tables have to
 * stand before the macros, because a template specialization must be declared before anything uses
 * it.
 */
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

// No enumerator stands beside its string, so the pairing rests on position alone. Reordering this
// list, or adding a name in the middle without the same change to the enum, would shift the
// meaning of stored documents.
template <>
struct EnumSpec<DocumentationCategory> {
    static constexpr std::string_view name = "DocumentationCategory";
    static constexpr std::string_view names[] = {"deployment", "operations", "configuration", "coding", "end-user"};
};

// Paired by position like the categories: the order here has to follow the order of the
// enumerators.
template <>
struct EnumSpec<DocumentationStatus> {
    static constexpr std::string_view name = "DocumentationStatus";
    static constexpr std::string_view names[] = {"draft", "active", "deprecated", "archived"};
};

// Every key but archivedFrom is required. That one is left out of the output when the document has
// no such value, so readers must take a missing key as "none". The writer for a whole document
// starts from this table too, so a field added here also shows up there.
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

// Only title and category have to be present. The optional keys may be missing, so code that takes
// a draft has to cope without a description, content or path.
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

// Title is required even when only another field is to change. There is no key for category,
// status, content or revision, so an update in this form cannot carry any of them.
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

// A missing workspaceRoot makes directory() fall back to the project path, while an empty string
// counts as given and is used as it stands.
template <>
struct RecordSpec<documentation::DocumentationScope> {
    using T = documentation::DocumentationScope;
    static constexpr std::string_view name = "DocumentationScope";
    static constexpr FieldSpec fields[] = {
        required<&T::project_path>("projectPath"),
        optional<&T::workspace_root>("workspaceRoot"),
    };
};

// All keys are optional, so an empty object is a valid filter; matches_filters skips each list
// that is empty.
template <>
struct RecordSpec<documentation::DocumentationSearchFilters> {
    using T = documentation::DocumentationSearchFilters;
    static constexpr std::string_view name = "DocumentationSearchFilters";
    static constexpr FieldSpec fields[] = {
        optional<&T::categories>("categories"),
        optional<&T::statuses>("statuses"),
        optional<&T::tags>("tags"),
    };
};

// Paired by position: "create" belongs to the first enumerator and "update" to the second.
template <>
struct EnumSpec<documentation::DocumentationChangeOperation> {
    static constexpr std::string_view name = "DocumentationChangeOperation";
    static constexpr std::string_view names[] = {"create", "update"};
};

// One record serves both operations, so documentId and expectedRevision are optional for each. The
// table cannot make a key depend on the operation: a change that parses may still be an update
// that names no document, and the code applying it has to check that.
template <>
struct RecordSpec<documentation::DocumentationChange> {
    using T = documentation::DocumentationChange;
    static constexpr std::string_view name = "DocumentationChange";
    static constexpr FieldSpec fields[] = {
        required<&T::operation>("operation"),
        required<&T::category>("category"),
        optional<&T::document_id>("documentId"),
        optional<&T::expected_revision>("expectedRevision"),
        optional<&T::relative_path>("relativePath"),
        required<&T::title>("title"),
        optional<&T::description>("description"),
        optional<&T::tags>("tags"),
        optional<&T::features>("features"),
        optional<&T::application_sections>("applicationSections"),
        optional<&T::source_paths>("sourcePaths"),
        optional<&T::related_docs>("relatedDocs"),
        optional<&T::content>("content"),
    };
};

// The changes key must be present, even if its list is empty. The table asks for schemaVersion but
// does not compare its value with anything.
template <>
struct RecordSpec<documentation::DocumentationChangeSet> {
    using T = documentation::DocumentationChangeSet;
    static constexpr std::string_view name = "DocumentationChangeSet";
    static constexpr FieldSpec fields[] = {
        required<&T::schema_version>("schemaVersion"),
        required<&T::source_session_id>("sourceSessionId"),
        optional<&T::summary>("summary"),
        required<&T::changes>("changes"),
    };
};

Json Writer<documentation::DocumentationWorkspace>::write(documentation::DocumentationWorkspace const& w) {
    Json out = Json::object();
    out["initialized"] = w.initialized;
    out["rootRelativePath"] = w.root_relative_path;
    out["manifestRevision"] = w.manifest_revision;
    out["documents"] = json::write(w.documents);
    out["categories"] = json::write(w.categories);
    out["indexedAt"] = json::write(w.indexed_at);
    out["stale"] = w.stale;
    // The key appears only when there is something to report, so a reader must treat its absence
    // as no warnings. The keys above are written in every case.
    if (!w.warnings.empty()) out["warnings"] = w.warnings;
    return out;
}

// The summary sits under its own "document" key here, whereas the writer for a whole document puts
// content beside the summary's keys.
Json Writer<documentation::DocumentationSearchHit>::write(documentation::DocumentationSearchHit const& hit) {
    Json out = Json::object();
    out["document"] = json::write(hit.document);
    out["excerpt"] = hit.excerpt;
    out["score"] = hit.score;
    return out;
}

// The total counts the hits before paging and may exceed the number of items: 250 hits read with a
// limit of 100 give 100 items and a total of 250.
Json Writer<documentation::DocumentationSearchResponse>::write(documentation::DocumentationSearchResponse const& r) {
    Json out = Json::object();
    out["items"] = json::write(r.items);
    out["total"] = r.total;
    return out;
}

// Carries the whole workspace along with the documents, through the workspace writer above, so its
// rule for leaving out warnings holds here as well.
Json Writer<documentation::DocumentationApplyResult>::write(documentation::DocumentationApplyResult const& r) {
    Json out = Json::object();
    out["schemaVersion"] = r.schema_version;
    out["sourceSessionId"] = r.source_session_id;
    out["summary"] = r.summary;
    out["documents"] = json::write(r.documents);
    out["workspace"] = json::write(r.workspace);
    return out;
}

Json Writer<DocumentationDocument>::write(DocumentationDocument const& document) {
    // The document is passed as its summary part, which yields all the summary keys first; content
    // is then added to the same object.
    Json out = Writer<DocumentationDocumentSummary>::write(document);
    out["content"] = document.content;
    return out;
}

}  // namespace ravel::json

// These lines stand outside the namespace and name their types in full. There is one for each
// table above and none for the types with a hand-written writer. A new table needs its line here
// and the matching declaration in the header.
RAVEL_JSON_DEFINE_ENUM(ravel::documentation::DocumentationCategory)
RAVEL_JSON_DEFINE_ENUM(ravel::documentation::DocumentationStatus)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationDocumentSummary)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationCategoryCount)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationDocumentDraft)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationMetadataUpdate)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationScope)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationSearchFilters)
RAVEL_JSON_DEFINE_ENUM(ravel::documentation::DocumentationChangeOperation)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationChange)
RAVEL_JSON_DEFINE_RECORD(ravel::documentation::DocumentationChangeSet)
