// A project's CLAUDE.md: the analysis rendered as the Markdown instruction
// file Claude Code reads, and its creation in a project that has none.
#pragma once

#include <expected>
#include <string>

#include "agent_config/project_analysis.h"

namespace ravel {
class AppState;
}

namespace ravel::agent_config {

/// The Markdown text for an analysis; pure.
std::string generate_claude_md(ProjectAnalysis const& analysis);

/// Analyses the project and writes its CLAUDE.md under the repository
/// mutation guard; an existing file (or anything at its path) is never
/// replaced. The text written.
std::expected<std::string, std::string> generate_claude_md_in_project(AppState& state, std::string const& project_path);

}  // namespace ravel::agent_config
