/*
 * Runs an evidence provider under a time budget and turns an overrun or a fault into a well-formed
 * result. collect_guarded starts the body on the pool, waits for it and returns either the body's
 * own result or an "unavailable" one, built by stamped or by the provider's failed_join. It does
 * not call supports, so that check is left to the caller. AgentProvider collects nothing and just
 * reports its switch.
 */
#include "project_context/evidence/provider.h"

#include <spdlog/spdlog.h>

#include <future>
#include <limits>

#include "runtime/own_task.h"
#include "runtime/task_pool.h"

namespace ravel::project_context::evidence {

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto const elapsed = std::chrono::steady_clock::now() - start;
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Takes id, capability and version from the provider, so a result made without the body still
// names its source.
ProviderResult stamped(FileEvidenceProvider const& provider, std::string message) {
    auto result = ProviderResult::unavailable(std::string(provider.provider_id()), std::move(message));
    result.capability = provider.capability();
    result.provider_version = std::string(provider.provider_version());
    return result;
}

}  // namespace

ProviderResult FileEvidenceProvider::failed_join(std::string const& error) const {
    spdlog::error("project context provider '{}' panicked; degrading to unavailable", provider_id());
    spdlog::debug("[project-context] provider '{}' fault: {}", provider_id(), error);
    return stamped(*this, "provider panicked and was contained");
}

ProviderResult AgentProvider::collect(EvidenceRequest const&, IsCancelled const&) const {
    ProviderResult result;
    result.provider_id = "agent";
    result.provider_version = "1";
    result.capability = CapabilityLevel::Curated;
    if (enabled_) {
        result.completion = CompletionState::Complete;
        result.diagnostics.push_back(
            ProviderDiagnostic::info("agent observations arrive through the report tool, not through indexing"));
    } else {
        result.completion = CompletionState::Unsupported;
    }
    return result;
}

std::expected<void, std::string> AgentProvider::supports(ProjectDescriptor const&) const {
    if (enabled_) return {};
    return std::unexpected(std::string("agent learning is disabled"));
}

ProviderResult collect_guarded(TaskPool& pool, std::shared_ptr<FileEvidenceProvider const> provider,
                               EvidenceRequest request, IsCancelled cancelled) {
    // Read before the request is moved into the job. Zero and negative budgets both become the 30
    // s default.
    auto const budget = request.budget <= std::chrono::milliseconds::zero()
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultCollectionBudget)
                            : request.budget;
    auto const start = std::chrono::steady_clock::now();
    // An empty std::function would throw when the body called it, so a callback that answers false
    // stands in.
    if (!cancelled) cancelled = [] { return false; };
    // The lambda holds its own copies of the provider pointer and the callback and owns the
    // request, because the body may still be running after an overrun has been reported.
    auto job = start_on_own_task(pool, [provider, request = std::move(request), cancelled] {
        return provider->collect(request, cancelled);
    });
    // A budget too large to add to the clock means no deadline.
    constexpr auto kNoDeadline = std::chrono::hours(24 * 365 * 100);
    // wait_for adds the budget to the current time, and a huge value could overflow that sum. From
    // 876,000 hours up the wait has no limit.
    bool const finished = budget >= kNoDeadline
                              ? (job.wait(), true)
                              : job.wait_for(budget) == std::future_status::ready;
    if (!finished) {
        spdlog::warn("project context provider '{}' exceeded its budget", provider->provider_id());
        auto result = stamped(*provider, "provider exceeded its collection budget");
        result.duration_ms = elapsed_ms(start);
        return result;
    }
    auto outcome = join_own_task(job);
    if (!outcome) {
        auto result = provider->failed_join(outcome.error());
        // A provider may override failed_join, so a duration it has set is kept and just a zero is
        // filled in.
        if (result.duration_ms == 0) result.duration_ms = elapsed_ms(start);
        return result;
    }
    if (outcome->duration_ms == 0) outcome->duration_ms = elapsed_ms(start);
    return std::move(*outcome);
}

}  // namespace ravel::project_context::evidence
