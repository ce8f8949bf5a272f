#include "preflight/verification/verify.h"

#include <atomic>
#include <future>

#include <spdlog/spdlog.h>

#include "core/time_format.h"
#include "preflight/secrets.h"
#include "preflight/verification/api_check.h"
#include "preflight/verification/shell_check.h"
#include "preflight/verification/value_checks.h"
#include "runtime/own_task.h"

namespace ravel::preflight {

namespace verification {

CheckOutcome check(Verification const& verification, CheckSecrets const& secrets,
                   std::optional<ValueValidation> const& capability_validation,
                   std::filesystem::path const& project_dir) {
    return std::visit(
        [&](auto const& kind) -> CheckOutcome {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, Verification::ShellCommand>) {
                return shell::check(kind.command, kind.success_when, kind.timeout_ms, project_dir);
            } else if constexpr (std::is_same_v<T, Verification::EnvVarPresent>) {
                return env::check(kind.var_name, kind.value_validation ? kind.value_validation : capability_validation);
            } else if constexpr (std::is_same_v<T, Verification::SecretPresent>) {
                return secret_present::check(secrets.any, capability_validation);
            } else if constexpr (std::is_same_v<T, Verification::ApiProbe>) {
                return api::check(kind, secrets.stored);
            } else {
                return CheckOutcome::error("verification kind not implemented in this Ravelthorn version");
            }
        },
        verification.check);
}

}  // namespace verification

CapabilityStatus status_from_outcome(std::string const& project_path, Capability const& capability,
                                     CheckOutcome const& outcome) {
    CapabilityStatus status;
    status.project_id = project_path;
    status.capability_id = capability.id;
    status.catalog_ref = capability.catalog_ref;
    status.last_checked = unix_millis();
    switch (outcome.kind) {
    case CheckOutcome::Kind::Pass:
        status.state = CapabilityState::Satisfied;
        status.message = outcome.text;
        break;
    case CheckOutcome::Kind::Fail:
        status.state = CapabilityState::Missing;
        status.message = outcome.text;
        break;
    case CheckOutcome::Kind::Error:
        status.state = CapabilityState::Missing;
        status.error = outcome.text;
        break;
    }
    return status;
}

CapabilityStatus verify_capability(std::string const& project_path, Capability const& capability) {
    CheckSecrets secrets;
    secrets.stored = lookup_stored_secret(project_path, capability.id);
    secrets.any = secrets.stored ? secrets.stored : settings_api_key(capability.id);
    auto outcome = verification::check(capability.verification, secrets, capability.value_validation, project_path);
    return status_from_outcome(project_path, capability, outcome);
}

std::vector<CapabilityStatus> verify_capabilities(TaskPool& pool, std::string const& project_path,
                                                  std::vector<Capability> const& capabilities,
                                                  std::size_t max_parallel) {
    std::vector<std::optional<CapabilityStatus>> results(capabilities.size());
    std::atomic<std::size_t> next{0};
    // Each worker takes the next capability until none is left; the caller
    // is one of them, so the work finishes even when the pool drops a task.
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < capabilities.size(); i = next.fetch_add(1))
            results[i] = verify_capability(project_path, capabilities[i]);
    };
    std::size_t const helpers = std::min(max_parallel, capabilities.size()) > 0
                                    ? std::min(max_parallel, capabilities.size()) - 1
                                    : 0;
    std::vector<OwnTaskFuture<void>> started;
    started.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) started.push_back(start_on_own_task(pool, work));
    work();
    for (auto& task : started)
        if (auto joined = join_own_task(task); !joined) spdlog::warn("[preflight] a verification task failed: {}", joined.error());
    std::vector<CapabilityStatus> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        // A capability whose worker failed without a result is checked here.
        out.push_back(results[i] ? std::move(*results[i]) : verify_capability(project_path, capabilities[i]));
    }
    return out;
}

}  // namespace ravel::preflight
