// Verification of a project's capabilities: each check by its kind, the
// status stored from its outcome, and all of a manifest's capabilities
// checked side by side with their results kept in manifest order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "preflight/capability_status.h"
#include "preflight/manifest.h"
#include "preflight/verification/check_outcome.h"

namespace ravel {
class TaskPool;
}

namespace ravel::preflight {

/// The secrets a check may be given.
struct CheckSecrets {
    /// Stored for this project and capability: the only secret an HTTP probe
    /// may carry to the address its manifest names.
    std::optional<std::string> stored;
    /// The stored one, else the settings' API key kept under the capability
    /// id: what the stored-secret check tests.
    std::optional<std::string> any;
};

namespace verification {
/// Runs the check of verification (shell checks in project_dir).
CheckOutcome check(Verification const& verification, CheckSecrets const& secrets,
                   std::optional<ValueValidation> const& capability_validation,
                   std::filesystem::path const& project_dir);
}  // namespace verification

/// The status a check outcome gives (now as its time, the skip flag cleared).
CapabilityStatus status_from_outcome(std::string const& project_path, Capability const& capability,
                                     CheckOutcome const& outcome);

/// Looks the secrets up, runs the capability's check and builds its status.
CapabilityStatus verify_capability(std::string const& project_path, Capability const& capability);

/// Verifies every capability, at most max_parallel at once (the calling
/// thread included), the results in the order of capabilities.
std::vector<CapabilityStatus> verify_capabilities(TaskPool& pool, std::string const& project_path,
                                                  std::vector<Capability> const& capabilities,
                                                  std::size_t max_parallel = 8);

}  // namespace ravel::preflight
