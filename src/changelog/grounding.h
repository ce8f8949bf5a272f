// Grounding of a provider's changelog wording in the turn's evidence: the
// paths, numbers and identifiers a text claims must all occur in the
// evidence, or the deterministic wording stays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "changelog/summary_types.h"

namespace ravel::changelog {

/// The token without the punctuation that may surround a claim.
std::string_view trim_claim_token(std::string_view token);
/// Claims of a text, in text order.
std::vector<std::string> extract_path_claims(std::string_view text);
std::vector<std::string> extract_number_claims(std::string_view text);
std::vector<std::string> extract_identifier_claims(std::string_view text);

/// Whether every claim of text is found in the (lower-cased) evidence.
bool text_claims_are_grounded(std::string_view text, std::string_view lowered_evidence);

/// The bullets of a technical-details text, without their markers.
std::vector<std::string> split_technical_bullets(std::string_view text);

/// The provider's wording kept where it is grounded, the fallback's
/// elsewhere; the category only as the turn's verified changes allow.
summarizer::SummarizeResponse compose_step_summary(std::string_view session_id,
                                                   summarizer::SummarizeResponse const& provider,
                                                   summarizer::SummarizeResponse const& fallback,
                                                   summarizer::SummarizeRequest const& request,
                                                   bool has_verified_changes);

}  // namespace ravel::changelog
