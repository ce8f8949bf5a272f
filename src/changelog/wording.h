// The deterministic wording of a changelog entry: headline, description,
// category, technical details and tools summary from the turn's measured Git
// evidence alone, with no provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changelog/summary_types.h"
#include "git/turn_stats.h"

namespace ravel::changelog {

/// The wording of a turn from its (already redacted) statistics; only the
/// token counts of base are copied.
summarizer::SummarizeResponse fallback_changelog_response(summarizer::SummarizeResponse const& base,
                                                          git::TurnGitStats const& stats,
                                                          std::optional<std::string> const& commit_subject,
                                                          std::string_view user_prompt);

/// The headline of a turn with changes: the verb and the one file, the two
/// file names, or the two largest directory groups and the rest's count.
std::string deterministic_change_headline(std::string_view verb, std::vector<std::string> const& files);

/// The category a conventional commit subject names ("git" for any other).
std::string category_from_commit_subject(std::string_view subject);

}  // namespace ravel::changelog

namespace ravel::changelog::summarizer {
/// A headline bounded to 160 characters.
std::string cap_headline(std::string_view headline);
}  // namespace ravel::changelog::summarizer
