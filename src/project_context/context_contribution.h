// ContextContribution: one feature's share of the automatic context that goes
// before a prompt (Recall notes, the documentation workspace, the
// project-context packet), as its builder leaves it for composition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::project_context {

/// The feature a contribution comes from.
enum class ContextFeature : std::uint8_t { Recall, Documentation, ProjectContext };

/// "Recall", "Documentation", "ProjectContext".
std::string_view context_feature_name(ContextFeature feature);
/// The composer's fixed order key: ProjectContext 0, Recall 1, Documentation 2.
std::int32_t context_feature_priority(ContextFeature feature);

/// Whether a contribution has text to offer.
enum class ContributionStatus : std::uint8_t {
    Ready = 0,        ///< text present and not blank
    Abstained = 1,    ///< switched off, nothing found, out of time, or blank
    Unavailable = 2,  ///< the feature failed
};

/// One feature's share of a prompt's automatic context.
struct ContextContribution {
    std::string text;                       ///< empty when the feature contributes nothing
    std::vector<std::string> citation_ids;  ///< ids of the citations the text carries
    std::string generated_at;               ///< RFC 3339 UTC with milliseconds and "Z"
    std::int32_t priority = 0;
    ContextFeature feature = ContextFeature::Recall;
    ContributionStatus status = ContributionStatus::Abstained;
};

/// A Ready contribution carrying the text unchanged and the ids; for an
/// absent or blank text an Abstained one with no text and no ids.
ContextContribution text_contribution(ContextFeature feature, std::optional<std::string> text,
                                      std::vector<std::string> citation_ids);
/// An empty contribution with the given status (Abstained or Unavailable).
ContextContribution empty_contribution(ContextFeature feature, ContributionStatus status);

}  // namespace ravel::project_context
