// A project's CLAUDE.md: the analysis rendered as the Markdown instruction
// file Claude Code reads.
#pragma once

#include <string>

#include "agent_config/project_analysis.h"

namespace ravel::agent_config {

/// The Markdown text for an analysis; pure.
std::string generate_claude_md(ProjectAnalysis const& analysis);

}  // namespace ravel::agent_config
