// The composer of a prompt's automatic context: the contributions that fit
// their own and the combined character budgets, without repeated text, in
// front of the prompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "project_context/context_contribution.h"

namespace ravel::project_context {

/// Character budgets (Unicode scalar values) of one composition.
struct CompositionBudgets {
    std::size_t combined = 24000;
    std::size_t project_context = 12000;
    std::size_t recall = 12000;
    std::size_t documentation = 12000;
};

/// The composed prompt and what it carries.
struct ComposedPrompt {
    std::string text;
    /// Per kept contribution, in composition order: its feature and the
    /// citation ids it carried.
    std::vector<std::pair<ContextFeature, std::vector<std::string>>> included;
    /// Per kept contribution: its feature and the characters it injected.
    std::vector<std::pair<ContextFeature, std::uint64_t>> sizes;
};

/// Takes the Ready contributions with non-blank text in ascending priority
/// (ties by the features' fixed priority). A contribution whose every key was
/// delivered by an earlier one is skipped; each text loses the bullet lines
/// ("- ") whose words repeat a bullet line read before; a text equal to one
/// kept before is dropped; a text over its own budget is dropped (logged);
/// one that fits the remaining combined budget is kept. The kept texts, then
/// the prompt, are joined with an empty line between each two; without any,
/// the prompt alone. A failure inside sends the prompt alone.
ComposedPrompt compose_with_budgets_observed(std::string const& prompt,
                                             std::vector<ContextContribution> const& contributions,
                                             CompositionBudgets const& budgets);

}  // namespace ravel::project_context
