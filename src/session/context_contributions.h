// The automatic context of one prompt: the ProjectContext, Recall and
// Documentation contributions, each built within its own time and size
// rules. A feature that is off, finds nothing, runs out of time or fails
// gives an empty contribution; nothing here fails a prompt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "project_context/context_contribution.h"
#include "project_context/session_runtime.h"

namespace ravel {
class AppState;
struct AppSettings;
namespace recall {
class PromptEnricher;
}
}  // namespace ravel

namespace ravel::session {

struct PromptScope;

/// The longest the documentation step may take before its contribution is
/// given up as empty.
inline constexpr std::chrono::milliseconds kDocumentationContextDeadline{2000};

/// The ProjectContext contribution with the full citation records of its packet.
struct ProjectContextContribution {
    project_context::ContextContribution contribution;
    std::vector<project_context::Citation> citations;
};

/// The three contributions of one prompt.
struct PromptContributions {
    ProjectContextContribution project_context;
    project_context::ContextContribution recall;
    project_context::ContextContribution documentation;
};

/// Builds the three contributions side by side and returns when all three
/// are complete. The recall enricher is optional: without one, Recall
/// contributes nothing (logged).
PromptContributions build_contributions(AppState& state, PromptScope const& scope, std::string const& prompt,
                                        AppSettings const& settings, recall::PromptEnricher* enricher = nullptr);

/// A compile outcome as the ProjectContext contribution.
ProjectContextContribution contribution_from_compile(project_context::CompileResult result);

/// The recall enricher's output (the brief, an empty line and the prompt) as
/// the Recall contribution.
project_context::ContextContribution recall_contribution(std::string const& enriched, std::string const& prompt);

/// The documentation settings the Documentation contribution reads.
struct DocumentationContextSettings {
    bool documentation_enabled = true;
    bool context_enabled = true;
    std::uint32_t budget_chars = 12000;
};

/// The Documentation contribution: nothing while documentation is off; else
/// the brief (or the catalogue notice) read within the deadline.
project_context::ContextContribution documentation_contribution(std::string const& project_path,
                                                                std::string const& prompt,
                                                                DocumentationContextSettings const& settings,
                                                                std::chrono::steady_clock::time_point deadline);

/// The blocking body of documentation_contribution: the ranked brief when
/// context search is on with a budget above 0 (capped at 50,000; the
/// catalogue notice when it fails or finds nothing), else the catalogue
/// notice of at most 4,000 characters; none when there is nothing.
std::optional<std::string> documentation_brief(std::string const& project_path, std::string const& prompt,
                                               bool context_enabled, std::uint32_t budget_chars,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace ravel::session
