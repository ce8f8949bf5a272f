// The prompt enrichment pipeline: vault, tags and entities, gathering,
// selection, freshness, the brief, one row in recall_enrichments. Every
// failure gives the prompt back unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recall/enricher/brief.h"
#include "recall/prompt_enricher.h"
#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
class TaskPool;
struct RecallConfig;
}  // namespace ravel

namespace ravel::recall {
class LlmClient;
class Vault;
}  // namespace ravel::recall

namespace ravel::recall::enricher {

/// What one enrichment produced.
struct EnrichmentResult {
    std::string prompt;  ///< the brief, an empty line and the prompt; or the prompt alone
    AssembledBrief brief;
    std::string model_used;
    double cost_usd = 0;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    bool gather_only_fallback = false;

    /// The prompt unchanged, nothing else.
    static EnrichmentResult passthrough(std::string const& prompt);
};

/// Enriches a prompt when recall is on; never fails.
EnrichmentResult enrich_if_enabled(Database& db, RecallConfig const& config, LlmClient& client,
                                   std::string const& api_key, std::string const& project_path,
                                   std::string const& prompt, std::optional<std::string> const& session_id);
/// The pipeline on an opened and registered vault.
RecallResult<EnrichmentResult> enrich_prompt(Database& db, Vault const& vault, std::int64_t vault_id,
                                             RecallConfig const& config, LlmClient& client, std::string const& api_key,
                                             std::string const& prompt, std::string const& project_path,
                                             std::optional<std::string> const& session_id);
/// Writes one enrichment row; a failure is only logged.
void log_enrichment(Database& db, std::string const& project_path, std::optional<std::string> const& session_id,
                    std::string const& prompt, double cost_usd, std::vector<std::string> const& note_ids,
                    std::uint32_t brief_tokens, std::string const& model_used);

/// The enricher the prompt path is given: each prompt gets a client of the
/// request's price table and service addresses.
class RecallPromptEnricher final : public PromptEnricher {
public:
    RecallPromptEnricher(std::shared_ptr<Database> db, TaskPool& pool) : db_(std::move(db)), pool_(pool) {}
    std::string enrich(EnrichmentRequest const& request) override;

private:
    std::shared_ptr<Database> db_;
    TaskPool& pool_;
};

}  // namespace ravel::recall::enricher
