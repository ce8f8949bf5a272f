/*
 * Puts a brief of project notes before a prompt and records the run in the database. The outer
 * function opens and registers the vault and answers any error with the bare prompt; the inner one
 * extracts entities, gathers candidates, has the model choose among them and assembles the brief.
 * Results are moved from stage to stage, so a value has to be read or logged before it is given
 * away.
 */
#include "recall/enricher/enrich.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "recall/enricher/entity_extraction.h"
#include "recall/enricher/gather.h"
#include "recall/enricher/select.h"
#include "recall/index/db_access.h"
#include "recall/index/index_store.h"
#include "recall/llm_client.h"
#include "recall/vault/vault.h"
#include "settings/recall_config.h"

namespace ravel::recall::enricher {

namespace {

bool recall_on(RecallConfig const& config) { return config.enabled && config.mode != RecallMode::Off; }

}  // namespace

EnrichmentResult EnrichmentResult::passthrough(std::string const& prompt) {
    EnrichmentResult r;
    r.prompt = prompt;
    return r;
}

void log_enrichment(Database& db, std::string const& project_path, std::optional<std::string> const& session_id,
                    std::string const& prompt, double cost_usd, std::vector<std::string> const& note_ids,
                    std::uint32_t brief_tokens, std::string const& model_used) {
    Json ids = Json::array();
    for (auto const& id : note_ids) ids.push_back(id);
    std::string const summary(utf8_char_prefix(prompt, 200));
    // An empty name is stored as NULL; a run that ends before selection passes one.
    std::optional<std::string> const model = model_used.empty() ? std::nullopt : std::optional(model_used);
    // The lambda gives TRY and the error returns something to return from, since the outer
    // function returns nothing. The database lock ends with it, before a warning is written.
    auto inserted = [&]() -> RecallResult<void> {
        auto guard = TRY(lock_database(db));
        auto stmt = guard->prepare(
            "INSERT INTO recall_enrichments\n            (project_path, session_id, occurred_at, user_prompt_summary,\n"
            "             notes_injected, brief_tokens, model_used, cost_usd)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "?7, ?8)");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        auto bound = stmt->bind_all(utf8_lossy(project_path), session_id, rfc3339_utc(), summary, dump_json(ids),
                                    std::int64_t{brief_tokens}, model, cost_usd);
        if (!bound) return std::unexpected(db_failure(bound.error()));
        if (auto ran = stmt->run(); !ran) return std::unexpected(db_failure(ran.error()));
        return {};
    }();
    if (!inserted) spdlog::warn("[recall.enrich] failed to log enrichment row: {}", inserted.error().message());
}

RecallResult<EnrichmentResult> enrich_prompt(Database& db, Vault const& vault, std::int64_t vault_id,
                                             RecallConfig const& config, LlmClient& client, std::string const& api_key,
                                             std::string const& prompt, std::string const& project_path,
                                             std::optional<std::string> const& session_id) {
    if (!recall_on(config)) return EnrichmentResult::passthrough(prompt);
    // Failing to load the tags is not fatal: with an empty list, extract only loses the short
    // terms that need a matching tag to be kept.
    auto const tags = load_tag_dictionary(db, vault_id).value_or(std::vector<std::string>());
    auto const entities = extract(prompt, tags);
    auto gathered = TRY(gather(db, vault, vault_id, entities));
    // A manifest alone does not keep the run going, as it is shown only beside a selected note.
    // The model is not called, but a row with zero cost and no notes is still written.
    if (gathered.candidates.empty() && !gathered.journal) {
        log_enrichment(db, project_path, session_id, prompt, 0, {}, 0, "");
        return EnrichmentResult::passthrough(prompt);
    }

    EnrichmentResult result;
    SelectionOutcome selection;
    if (auto chosen = select(client, api_key, config, prompt, gathered.candidates)) {
        selection = std::move(*chosen);
    } else if (config.mode == RecallMode::Enforced) {
        spdlog::error("[recall.enrich] LLM smart-select failed (Enforced): {}", chosen.error().message());
        // Enforced mode accepts no substitute selection. The error leaves before any row is
        // written, and enrich_if_enabled answers it with the bare prompt.
        return std::unexpected(chosen.error());
    } else {
        spdlog::warn("[recall.enrich] LLM smart-select failed; falling back to gather-only ({})",
                     chosen.error().message());
        // The outcome carries the configured model's name with zero cost and tokens. The fallback
        // flag is set on the result alone, so the logged row does not show it.
        selection = SelectionOutcome{gather_only_selection(gathered.candidates), config.enricher_model, 0, 0, 0};
        result.gather_only_fallback = true;
    }
    apply_freshness_labels(selection.selected, gathered.candidates, config.stale_threshold_days);
    auto items = build_brief_items(vault, gathered.candidates, selection.selected);
    // The manifest goes in only beside at least one selected note.
    auto manifest = selection.selected.empty() ? std::nullopt : std::move(gathered.manifest);
    result.brief = assemble(std::move(items), std::move(manifest), std::move(gathered.journal),
                            config.token_budget_per_brief);
    result.prompt = prepend_to_prompt(result.brief, prompt);
    // Logged after assembly, so the ids and token count describe what stayed in the brief, not
    // what was selected. It also has to come before model_used is moved out below.
    log_enrichment(db, project_path, session_id, prompt, selection.cost_usd, result.brief.included_ids,
                   result.brief.tokens, selection.model_used);
    result.model_used = std::move(selection.model_used);
    result.cost_usd = selection.cost_usd;
    result.input_tokens = selection.input_tokens;
    result.output_tokens = selection.output_tokens;
    return result;
}

EnrichmentResult enrich_if_enabled(Database& db, RecallConfig const& config, LlmClient& client,
                                   std::string const& api_key, std::string const& project_path,
                                   std::string const& prompt, std::optional<std::string> const& session_id) {
    // Tested before the vault is touched, so no .recall folder is opened or created while recall
    // is off. enrich_prompt tests again because it can be called on its own.
    if (!recall_on(config)) return EnrichmentResult::passthrough(prompt);
    auto const folder = fs::path(project_path) / ".recall";
    auto vault = Vault::open_or_create(folder);
    if (!vault) {
        spdlog::warn("[recall.enrich] vault open failed: {}; sending un-enriched", vault.error().message());
        return EnrichmentResult::passthrough(prompt);
    }
    // Tags are loaded and notes gathered by this id, so the vault must be registered before the
    // pipeline runs.
    auto vault_id = index::ensure_vault_row(db, project_path, folder, false);
    if (!vault_id) {
        spdlog::warn("[recall.enrich] vault register failed: {}; sending un-enriched", vault_id.error().message());
        return EnrichmentResult::passthrough(prompt);
    }
    auto result = enrich_prompt(db, *vault, *vault_id, config, client, api_key, prompt, project_path, session_id);
    if (!result) {
        spdlog::warn("[recall.enrich] enrichment failed: {}; sending un-enriched", result.error().message());
        return EnrichmentResult::passthrough(prompt);
    }
    return std::move(*result);
}

std::string RecallPromptEnricher::enrich(EnrichmentRequest const& request) {
    RealLlmClient client(price_list(request.model_pricing), request.endpoints, pool_);
    // Only the prompt leaves here; the cost, the model and the note ids remain in the row that
    // log_enrichment writes.
    return enrich_if_enabled(*db_, request.config, client, request.api_key, request.project_path, request.prompt,
                             request.session_id)
        .prompt;
}

}  // namespace ravel::recall::enricher
