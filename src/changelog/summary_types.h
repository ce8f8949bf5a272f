// The turn a changelog summary words and the wording itself, shared by the
// provider exchange, the deterministic wording and the grounding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravel::changelog::summarizer {

/// The turn to be worded.
struct SummarizeRequest {
    std::string user_prompt;        ///< intent, not proof
    std::string assistant_summary;  ///< context, not proof
    std::vector<std::string> tools_used;
    std::string session_mode;
    std::string implementation_evidence;  ///< the authoritative evidence
};

/// A changelog entry's wording and the token counts of the call behind it.
struct SummarizeResponse {
    std::string headline;
    std::string description;
    std::string category;
    std::string technical_details;
    std::string tools_summary;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;

    bool operator==(SummarizeResponse const&) const = default;
};

}  // namespace ravel::changelog::summarizer
