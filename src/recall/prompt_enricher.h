// The recall enricher as the prompt path asks it: puts a brief of the
// project's relevant recall notes in front of a prompt.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "providers/service_endpoints.h"
#include "settings/recall_config.h"
#include "settings/settings_records.h"

namespace ravel::recall {

/// What one enrichment is given.
struct EnrichmentRequest {
    std::string prompt;        ///< as typed
    std::string project_path;  ///< the vault is ".recall" inside it
    RecallConfig config;       ///< the `recall` settings
    std::string api_key;       ///< of the enricher's provider; empty when none is stored
    std::map<std::string, ModelPricing> model_pricing;  ///< for cost accounting
    std::optional<std::string> session_id;              ///< the session the prompt goes to
    ravel::providers::ServiceEndpoints endpoints;      ///< where the providers' APIs are
};

/// The recall enricher (registered by the recall runtime as a managed state).
class PromptEnricher {
public:
    virtual ~PromptEnricher() = default;
    /// The prompt with the recall brief and an empty line in front, or the
    /// prompt unchanged when there is nothing to add or the enrichment
    /// failed (it logs why). Blocking; never fails.
    virtual std::string enrich(EnrichmentRequest const& request) = 0;
};

}  // namespace ravel::recall
