/*
 * Builds the list of evidence providers for one run, in one fixed order.
 */
#include "project_context/evidence/providers.h"

#include "project_context/evidence/build_provider.h"
#include "project_context/evidence/curated.h"
#include "project_context/evidence/generic.h"
#include "project_context/evidence/git_history.h"
#include "project_context/evidence/index_artifacts.h"
#include "settings/project_context_config.h"

namespace ravel::project_context::evidence {

// The two flags go to documentation and recall, and agent_learning_enabled is the one setting read
// from the configuration. A switched-off provider stays in the list, as its switch is passed to
// the constructor, so the list has the same length for every configuration.
std::vector<std::shared_ptr<FileEvidenceProvider const>> build_providers(ProjectContextConfig const& config,
                                                                          bool documentation_enabled,
                                                                          bool recall_enabled) {
    // The syntax and semantic providers are given a constant false, so no argument of this
    // function changes them.
    return {
        std::make_shared<generic::GenericProvider>(),
        std::make_shared<build::BuildProvider>(),
        std::make_shared<git_history::GitProvider>(),
        std::make_shared<curated::DocumentationProvider>(documentation_enabled),
        std::make_shared<curated::RecallProvider>(recall_enabled),
        std::make_shared<AgentProvider>(config.agent_learning_enabled),
        std::make_shared<index_artifacts::SyntaxProvider>(false),
        std::make_shared<index_artifacts::SemanticProvider>(false),
    };
}

}  // namespace ravel::project_context::evidence
