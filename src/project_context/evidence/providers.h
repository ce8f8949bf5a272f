// The evidence providers of one run, in their fixed order: generic, build,
// git, documentation, recall, agent, syntax, semantic.
#pragma once

#include <memory>
#include <vector>

#include "project_context/evidence/provider.h"

namespace ravel {
struct ProjectContextConfig;
}

namespace ravel::project_context::evidence {

/// The eight providers; documentation and recall by their switches, the
/// agent provider by the configuration's agent learning.
std::vector<std::shared_ptr<FileEvidenceProvider const>> build_providers(ProjectContextConfig const& config,
                                                                          bool documentation_enabled,
                                                                          bool recall_enabled);

}  // namespace ravel::project_context::evidence
