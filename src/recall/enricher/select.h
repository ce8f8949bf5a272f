// Note selection: landmines are always shown; a small model chooses among
// the other candidates and labels each, with one retry. When both attempts
// fail, the caller may fall back to every candidate (gather_only_selection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel {
struct RecallConfig;
}

namespace ravel::recall {
class LlmClient;
}

namespace ravel::recall::enricher {

struct Candidate;

/// The section a selected note is shown under.
enum class AuthorityLabel : unsigned char { Constraint, Landmine, WhereToLook, PriorArt, Freshness };

/// "constraint", "landmine", "where-to-look", "prior-art", "freshness".
std::string_view authority_name(AuthorityLabel label);

/// One entry of the model's answer.
struct LlmSelectionItem {
    std::string id;
    AuthorityLabel authority = AuthorityLabel::WhereToLook;
    std::optional<std::string> reason;
};

/// The model's whole answer.
struct LlmSelectionEnvelope {
    std::vector<LlmSelectionItem> selected;
};

/// One note chosen for the brief.
struct SelectedNote {
    std::string note_id;
    std::optional<std::string> reason;
    AuthorityLabel authority = AuthorityLabel::WhereToLook;
    bool operator==(SelectedNote const&) const = default;
};

/// What one selection produced.
struct SelectionOutcome {
    std::vector<SelectedNote> selected;
    std::string model_used;
    double cost_usd = 0;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

/// The fixed system text of the selection request.
extern std::string_view const kSelectSystemPrompt;

/// Selects among the gathered candidates (in their order).
RecallResult<SelectionOutcome> select(LlmClient& client, std::string const& api_key, RecallConfig const& config,
                                      std::string_view prompt, std::vector<Candidate> const& candidates);
/// The user text of the selection request.
std::string render_user_payload(std::string_view prompt, std::vector<SelectedNote> const& mandatory,
                                std::vector<Candidate const*> const& offered);
/// Reads the model's answer (a fence around it is removed first).
std::expected<LlmSelectionEnvelope, std::string> parse_envelope(std::string_view text);
/// Appends the answer's offered, not yet selected notes to selected.
void merge_llm_selection(std::vector<SelectedNote>& selected, std::vector<LlmSelectionItem> const& items,
                         std::vector<Candidate const*> const& offered);
/// Every candidate: landmines under "landmine", the rest under "where-to-look".
std::vector<SelectedNote> gather_only_selection(std::vector<Candidate> const& candidates);

}  // namespace ravel::recall::enricher
