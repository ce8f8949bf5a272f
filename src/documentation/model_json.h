// The JSON forms of the documentation records (camelCase keys in the order
// the front end and docu.json expect). Include only where JSON is built.
#pragma once

#include "documentation/model.h"
#include "json/read.h"

RAVEL_JSON_DECLARE(ravel::documentation::DocumentationCategory)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationStatus)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationDocumentSummary)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationCategoryCount)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationDocumentDraft)
RAVEL_JSON_DECLARE(ravel::documentation::DocumentationMetadataUpdate)

namespace ravel::json {

/// A document: the summary's keys, then `content`. Never read back.
template <>
struct Writer<documentation::DocumentationDocument> {
    static Json write(documentation::DocumentationDocument const& document);
};

}  // namespace ravel::json
