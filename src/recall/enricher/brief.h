// The recall brief: the selected notes under five authority headings with
// the manifest and the recent journal, framed by two HTML comment lines and
// kept within a token budget by dropping the least binding notes first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/enricher/select.h"
#include "recall/index/query.h"

namespace ravel::recall {
class Vault;
}

namespace ravel::recall::enricher {

struct Candidate;

/// One note as the brief shows it.
struct BriefItem {
    index::IndexedNote note;
    std::string body;  ///< from the note file; the title when it cannot be read
    std::optional<std::string> reason;
    AuthorityLabel authority = AuthorityLabel::WhereToLook;
};

/// The brief and what it holds.
struct AssembledBrief {
    std::string text;  ///< empty when there was nothing to show
    std::vector<std::string> included_ids;
    std::vector<std::string> dropped_ids;  ///< in the order they were dropped
    std::uint32_t tokens = 0;
};

/// Relabels selected notes (landmines excepted) last verified more than
/// stale_threshold_days ago as "freshness"; a threshold of 0 changes nothing.
void apply_freshness_labels(std::vector<SelectedNote>& selected, std::vector<Candidate> const& candidates,
                            std::uint32_t stale_threshold_days);
/// One item per selected note that is among the candidates, in selection order.
std::vector<BriefItem> build_brief_items(Vault const& vault, std::vector<Candidate> const& candidates,
                                         std::vector<SelectedNote> const& selected);
/// The brief's text.
std::string render(std::vector<BriefItem> const& items, std::optional<std::string> const& manifest,
                   std::optional<std::string> const& journal);
/// The first max_chars characters and "…" when the text is longer.
std::string truncate_to_chars(std::string_view text, std::size_t max_chars);
/// Renders within token_budget × 4 bytes where it can.
AssembledBrief assemble(std::vector<BriefItem> items, std::optional<std::string> manifest,
                        std::optional<std::string> journal, std::uint32_t token_budget);
/// The brief, an empty line and the prompt; the prompt alone for an empty brief.
std::string prepend_to_prompt(AssembledBrief const& brief, std::string_view prompt);

}  // namespace ravel::recall::enricher
