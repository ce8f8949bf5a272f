/*
 * Gathers the extra context of one prompt from three sources at the same time. build_contributions
 * compiles the project context and reads the documentation on two worker threads, runs recall on
 * the calling thread, and joins both workers before it returns. Each step writes its own field of
 * the result, so the fields need no lock. The steps turn a disabled feature or a caught exception
 * into an empty contribution whose status is Abstained or Unavailable.
 */
#include "session/context_contributions.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "documentation/context_search.h"
#include "recall/llm_client.h"
#include "recall/prompt_enricher.h"
#include "session/prompt_scope.h"
#include "settings/app_settings.h"

namespace ravel::session {

namespace pc = project_context;

namespace {

constexpr std::size_t kBriefBudgetCap = 50000;
constexpr std::size_t kCatalogueBudget = 4000;

pc::ContextContribution build_recall(PromptScope const& scope, std::string const& prompt, AppSettings const& settings,
                                     recall::PromptEnricher* enricher) {
    RecallConfig const& config = settings.recall;
    if (!config.enabled || config.mode == RecallMode::Off)
        return pc::empty_contribution(pc::ContextFeature::Recall, pc::ContributionStatus::Abstained);
    // Comes after the settings check, so the warning appears only when recall is switched on and
    // would have been used.
    if (!enricher) {
        spdlog::warn("[recall.enrich] enrichment failed: the recall enricher is not available; sending un-enriched");
        return pc::empty_contribution(pc::ContextFeature::Recall, pc::ContributionStatus::Abstained);
    }
    // The values are matched by position, so their order must follow the declaration of
    // EnrichmentRequest.
    recall::EnrichmentRequest request{prompt,
                                      scope.project_path,
                                      config,
                                      recall::provider_api_key(settings.api_keys, config.enricher_provider),
                                      settings.model_pricing,
                                      scope.session_id,
                                      ravel::providers::ServiceEndpoints::from_settings(settings)};
    std::string enriched;
    try {
        enriched = enricher->enrich(request);
    } catch (std::exception const& e) {
        // A failed enrichment is reported as Abstained, whereas the project context and
        // documentation steps report a caught exception as Unavailable.
        spdlog::warn("[recall.enrich] enrichment failed: {}; sending un-enriched", e.what());
        return pc::empty_contribution(pc::ContextFeature::Recall, pc::ContributionStatus::Abstained);
    }
    return recall_contribution(enriched, prompt);
}

ProjectContextContribution build_project_context(AppState& state, PromptScope const& scope,
                                                 std::string const& prompt) {
    // A missing manager and a manager without a runtime are treated alike, as a feature that is
    // disabled.
    pc::SessionRuntime* runtime =
        state.project_context_manager ? state.project_context_manager->session_runtime() : nullptr;
    if (!runtime) return contribution_from_compile(pc::CompileAbstained{"disabled"});
    // This runs on a worker thread, where an exception leaving the thread function would end the
    // program through std::terminate. It is turned into an Unavailable outcome instead.
    try {
        return contribution_from_compile(runtime->compile_for_prompt(pc::PromptCompileRequest{
            scope.session_id, scope.agent_name, scope.project_path, scope.workspace_path, scope.worktree_path,
            prompt}));
    } catch (std::exception const& e) {
        spdlog::error("project context compilation panicked and was contained: {}", e.what());
        return contribution_from_compile(pc::CompileUnavailable{pc::ErrorClass::Panic});
    }
}

}  // namespace

// Only the kind of an outcome without a packet survives: the abstain reason and the error class
// are not carried into the contribution.
ProjectContextContribution contribution_from_compile(pc::CompileResult result) {
    if (auto* packet = std::get_if<pc::CompiledPacket>(&result)) {
        // The ids are copied out first because the full citation records may be moved away further
        // down.
        std::vector<std::string> ids;
        ids.reserve(packet->citations.size());
        for (auto const& citation : packet->citations) ids.push_back(citation.id);
        ProjectContextContribution out{
            pc::text_contribution(pc::ContextFeature::ProjectContext, std::move(packet->text), std::move(ids)), {}};
        // text_contribution decides the status. Unless it is Ready, the citations are dropped, so
        // no records accompany a contribution that is not used.
        if (out.contribution.status == pc::ContributionStatus::Ready) out.citations = std::move(packet->citations);
        return out;
    }
    auto const status = std::holds_alternative<pc::CompileAbstained>(result) ? pc::ContributionStatus::Abstained
                                                                             : pc::ContributionStatus::Unavailable;
    return ProjectContextContribution{pc::empty_contribution(pc::ContextFeature::ProjectContext, status), {}};
}

pc::ContextContribution recall_contribution(std::string const& enriched, std::string const& prompt) {
    // Unchanged text means that the enricher added nothing, which is no failure and is not logged.
    if (enriched == prompt) return pc::empty_contribution(pc::ContextFeature::Recall, pc::ContributionStatus::Abstained);
    // The brief is found by cutting the prompt off the end, so the text must end with it exactly.
    // This also guarantees that the size subtraction below cannot wrap around.
    if (!enriched.ends_with(prompt)) {
        spdlog::warn("[context-composer] recall enrichment did not end with the original prompt; skipped");
        return pc::empty_contribution(pc::ContextFeature::Recall, pc::ContributionStatus::Abstained);
    }
    // With the prompt "Fix it" (6 characters) and the text "Note\n\nFix it" (12), the first 6
    // characters remain, and removing the separator leaves "Note".
    std::string brief = enriched.substr(0, enriched.size() - prompt.size());
    if (brief.ends_with("\n\n")) brief.resize(brief.size() - 2);
    return pc::text_contribution(pc::ContextFeature::Recall, std::move(brief), {});
}

std::optional<std::string> documentation_brief(std::string const& project_path, std::string const& prompt,
                                               bool context_enabled, std::uint32_t budget_chars,
                                               std::chrono::steady_clock::time_point deadline) {
    // A budget of 0 turns off the ranked search only; the catalogue notice is still built.
    if (context_enabled && budget_chars > 0) {
        // The result has three cases: an error, a success without a brief, and a brief. Only the
        // last returns here. A budget of 80000 is cut to 50000, while 12000 passes unchanged.
        auto brief = documentation::build_context_brief(
            project_path, prompt, std::min<std::size_t>(budget_chars, kBriefBudgetCap), deadline);
        if (!brief) {
            spdlog::warn("[documentation-context] ranked search failed for project {}: {}", project_path,
                         brief.error());
        } else if (*brief) {
            return std::move(**brief);
        }
    }
    // Uses the same deadline as the search above, so after a slow search the notice has only the
    // remaining time.
    auto notice = documentation::build_catalogue_notice(project_path, kCatalogueBudget, deadline);
    if (!notice) {
        spdlog::warn("[documentation-context] skipped catalogue for project {}: {}", project_path, notice.error());
        return std::nullopt;
    }
    return std::move(*notice);
}

pc::ContextContribution documentation_contribution(std::string const& project_path, std::string const& prompt,
                                                   DocumentationContextSettings const& settings,
                                                   std::chrono::steady_clock::time_point deadline) {
    if (!settings.documentation_enabled)
        return pc::empty_contribution(pc::ContextFeature::Documentation, pc::ContributionStatus::Abstained);
    // Needed for the same reason as in build_project_context: build_contributions calls this on a
    // worker thread.
    try {
        return pc::text_contribution(
            pc::ContextFeature::Documentation,
            documentation_brief(project_path, prompt, settings.context_enabled, settings.budget_chars, deadline), {});
    } catch (std::exception const& e) {
        spdlog::warn("[documentation-context] brief task did not complete: {}", e.what());
        return pc::empty_contribution(pc::ContextFeature::Documentation, pc::ContributionStatus::Unavailable);
    }
}

PromptContributions build_contributions(AppState& state, PromptScope const& scope, std::string const& prompt,
                                        AppSettings const& settings, recall::PromptEnricher* enricher) {
    PromptContributions out{
        ProjectContextContribution{
            pc::empty_contribution(pc::ContextFeature::ProjectContext, pc::ContributionStatus::Unavailable), {}},
        pc::empty_contribution(pc::ContextFeature::Recall, pc::ContributionStatus::Abstained),
        pc::empty_contribution(pc::ContextFeature::Documentation, pc::ContributionStatus::Unavailable)};
    DocumentationContextSettings const docs{settings.documentation_enabled, settings.documentation_context_enabled,
                                            settings.documentation_context_budget_chars};
    // Fixed before the workers start, so the time needed to start the threads counts against the
    // limit.
    auto const docs_deadline = std::chrono::steady_clock::now() + kDocumentationContextDeadline;
    // The project-context compile and the documentation read run beside the
    // recall step; each is bounded by its own deadline, so the joins are too.
    std::jthread project_context_worker([&] { out.project_context = build_project_context(state, scope, prompt); });
    // The workers refer to locals of this function. Those were declared earlier and so are
    // destroyed later, and a jthread joins in its destructor, so the references stay valid even if
    // the recall step throws.
    std::jthread documentation_worker(
        [&] { out.documentation = documentation_contribution(scope.project_path, prompt, docs, docs_deadline); });
    out.recall = build_recall(scope, prompt, settings, enricher);
    // Joined explicitly because the jthread destructors run only after the return value has been
    // formed, which would be too late for a worker still writing to it.
    project_context_worker.join();
    documentation_worker.join();
    return out;
}

}  // namespace ravel::session
