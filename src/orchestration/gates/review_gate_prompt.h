// The one prompt of a private reviewer: the review protocol, the frozen
// review context (every untrusted text a bounded JSON string inside the
// fence) and the two closing lines that carry this dispatch's nonce.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "approval/private_review_context.h"
#include "orchestration/gates/review_gate_records.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// The mark that ends a cut value.
inline constexpr std::string_view kReviewPromptTruncationMark = "\n...[truncated by Ravelthorn]";

/// The text when it has at most bound characters, else its first bound
/// characters and the mark.
std::string bounded_review_prompt_value(std::string_view text, std::size_t bound);

/// The reviewer's prompt for one dispatch.
std::expected<std::string, std::string> review_gate_prompt(Database& db, OrchestrationReviewGateInput const& input,
                                                           PrivateReviewGitScope const& scope,
                                                           std::string const& nonce);

}  // namespace ravel::orchestration
