// The JSON forms of the documentation records (camelCase keys in the order
// the front end and docu.json expect). Include only where JSON is built.
#pragma once

#include "documentation/change_set.h"
#include "documentation/manifest.h"
#include "documentation/model.h"
#include "documentation/scope.h"
#include "documentation/search.h"
#include "json/read.h"

RAVEL_JSON_DECLARE(ravel::documentation::DocumentationCategory)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationStatus)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationDocumentSummary)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationCategoryCount)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationDocumentDraft)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationMetadataUpdate)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationScope)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationSearchFilters)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationChangeOperation)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationChange)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationChangeSet)

namespace ravel::json {

/// A document: the summary's keys, then `content`. Never read back.
template <>
struct Writer<documentation::DocumentationDocument> {
    static Json write(documentation::DocumentationDocument const& document);
};
/// The replies below are written only.
template <>
struct Writer<documentation::DocumentationWorkspace> {
    static Json write(documentation::DocumentationWorkspace const& workspace);
};
template <>
struct Writer<documentation::DocumentationSearchHit> {
    static Json write(documentation::DocumentationSearchHit const& hit);
};
template <>
struct Writer<documentation::DocumentationSearchResponse> {
    static Json write(documentation::DocumentationSearchResponse const& response);
};
template <>
struct Writer<documentation::DocumentationApplyResult> {
    static Json write(documentation::DocumentationApplyResult const& result);
};

}  // namespace ravel::json
