// The evidence provider interface and the guarded collection through which
// the project-context runtime runs each provider: every body on the blocking
// pool, under a time budget, faults contained, always a well-formed result.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/model.h"

namespace ravel {
class TaskPool;
}

namespace ravel::project_context::evidence {

/// Whether the run was cancelled; bodies check it between files and git runs.
using IsCancelled = std::function<bool()>;

/// What one provider run is given.
struct EvidenceRequest {
    ProjectDescriptor descriptor;
    std::vector<std::string> changed_paths;  ///< workspace-relative; empty on initial builds
    std::chrono::milliseconds budget{0};     ///< zero: the default of 30 s
    bool rebuild = false;
};

/// One source of evidence. Providers hold no mutable state.
class FileEvidenceProvider {
public:
    virtual ~FileEvidenceProvider() = default;
    /// The collection body; blocking, run on the pool by collect_guarded.
    virtual ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const = 0;
    /// A fixed lower-case id.
    virtual std::string_view provider_id() const = 0;
    virtual CapabilityLevel capability() const = 0;
    /// Success when the provider applies, else the reason.
    virtual std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const = 0;
    virtual std::string_view provider_version() const = 0;
    /// The result when the body ended by a fault (its text given); by
    /// default "provider panicked and was contained", stamped and logged.
    virtual ProviderResult failed_join(std::string const& error) const;
};

/// Agent observations arrive through the report tool; this provider only
/// says so, or answers unsupported when agent learning is off.
class AgentProvider final : public FileEvidenceProvider {
public:
    explicit AgentProvider(bool enabled) : enabled_(enabled) {}
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "agent"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Curated; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }

private:
    bool enabled_;
};

/// Budget of a request with a zero budget.
inline constexpr std::chrono::seconds kDefaultCollectionBudget{30};

/// Runs the provider's body on the pool and waits at most the budget. An
/// overrun, a fault or a job the pool lost becomes an "unavailable" result
/// with one "error" diagnostic; an overrun job runs on, sees the cancellation
/// and its result is discarded. Never fails.
ProviderResult collect_guarded(TaskPool& pool, std::shared_ptr<FileEvidenceProvider const> provider,
                               EvidenceRequest request, IsCancelled cancelled);

}  // namespace ravel::project_context::evidence
