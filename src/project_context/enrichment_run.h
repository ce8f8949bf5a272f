// What the runtime hands to the AI enrichment pass at the end of an
// incremental run, and the few runtime services the pass may use (the pause
// check, the settlement of a call, the acknowledgement of observations). The
// pass of project_context/enrichment is installed by start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "project_context/lifecycle.h"
#include "project_context/model.h"
#include "project_context/scheduler.h"
#include "settings/project_context_config.h"

namespace ravel::project_context {

namespace storage {
class PcDatabase;
}

/// What an AI enrichment pass is given at the end of an incremental run.
struct EnrichmentRun {
    SharedStore store;
    ProjectDescriptor descriptor;
    ProjectContextConfig config;  ///< as the run read it at its start
    std::vector<Claim> claims;    ///< the run's claims
    JobTrigger trigger = JobTrigger::FileChange;
    CancelToken cancel;
};

/// The runtime as an enrichment pass sees it.
class EnrichmentHost {
public:
    virtual ~EnrichmentHost() = default;
    /// Whether the resource governor asks background work to pause now.
    virtual bool enrichment_should_pause() = 0;
    /// Settles a call against its reservation and stores its result when
    /// the model was called; whether it was called.
    virtual bool apply_ai_enrichment_outcome(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                             std::uint32_t reserved_tokens, ProviderResult const& result,
                                             bool provider_called, bool tokens_reported, std::uint32_t tokens_used) = 0;
    /// Drops the queued agent observations with these ids.
    virtual void acknowledge_ai_observations(std::string const& workspace_key, std::set<std::string> const& ids) = 0;
};

/// The AI enrichment pass; it never fails. The default does nothing.
using EnrichmentPass = std::function<void(EnrichmentHost&, EnrichmentRun const&)>;

}  // namespace ravel::project_context
