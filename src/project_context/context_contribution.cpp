/*
 * Creates the contributions that features hand over for composition and supplies their names and
 * order keys. text_contribution builds on empty_contribution, so both kinds carry a time stamp and
 * the feature's fixed priority.
 */
#include "project_context/context_contribution.h"

#include "core/text.h"
#include "core/time_format.h"

namespace ravel::project_context {

std::string_view context_feature_name(ContextFeature feature) {
    switch (feature) {
    case ContextFeature::Recall: return "Recall";
    case ContextFeature::Documentation: return "Documentation";
    case ContextFeature::ProjectContext: return "ProjectContext";
    }
    return "Recall";
}

std::int32_t context_feature_priority(ContextFeature feature) {
    switch (feature) {
    case ContextFeature::ProjectContext: return 0;
    case ContextFeature::Recall: return 1;
    case ContextFeature::Documentation: return 2;
    }
    // A value outside the enumeration sorts level with Documentation, at the end.
    return 2;
}

ContextContribution empty_contribution(ContextFeature feature, ContributionStatus status) {
    ContextContribution c;
    c.generated_at = rfc3339_millis_z();
    c.priority = context_feature_priority(feature);
    c.feature = feature;
    c.status = status;
    return c;
}

ContextContribution text_contribution(ContextFeature feature, std::optional<std::string> text,
                                      std::vector<std::string> citation_ids) {
    // The presence test must come first, as reading an empty optional is undefined.
    if (!text || trim(*text).empty()) return empty_contribution(feature, ContributionStatus::Abstained);
    ContextContribution c = empty_contribution(feature, ContributionStatus::Ready);
    // Surrounding white space is kept here; the composer trims it.
    c.text = std::move(*text);
    c.citation_ids = std::move(citation_ids);
    return c;
}

}  // namespace ravel::project_context
