// The admission of an OpenCode handover run: its inputs checked, its
// workspace key, the read-only rule, the registry that lets one run per run
// id and per workspace be active in this process, and the checks that an
// existing session really is this project's OpenCode session with the model
// and reasoning effort the caller expects. Every check answers with one
// fixed message.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "session/poisoning_lock.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Longest run id, in bytes.
inline constexpr std::size_t kHandoverRunIdMaxBytes = 128;
/// Largest handover prompt, in bytes (2 MiB).
inline constexpr std::size_t kHandoverPromptMaxBytes = 2'097'152;

/// Checks, in this order, the run id, that the project directory exists and
/// the prompt; the first failure's message.
std::expected<void, std::string> validate_handover_input(std::string_view run_id, std::string const& project_path,
                                                         std::string_view prompt);

/// The canonical absolute form of the project path (links resolved) as text,
/// ill-formed UTF-8 replaced; "Could not resolve the handover workspace: {}".
std::expected<std::string, std::string> canonical_workspace_key(std::string const& project_path);

/// A read-only run must use the plan agent (or name none): "Read-only
/// OpenCode handovers must use the plan agent."
std::expected<void, std::string> check_read_only_handover_agent(bool read_only,
                                                                std::optional<std::string> const& agent);

/// The run ids and workspace keys of the active handover runs. The process
/// holds one instance as managed state; it is never persisted.
class ActiveHandoverRegistry {
public:
    ActiveHandoverRegistry() = default;
    ActiveHandoverRegistry(ActiveHandoverRegistry const&) = delete;
    ActiveHandoverRegistry& operator=(ActiveHandoverRegistry const&) = delete;

private:
    friend class ActiveHandoverGuard;
    struct Entries {
        std::set<std::string> run_ids;
        std::set<std::string> workspace_keys;
    };
    PoisoningLocked<Entries> entries_;
};

/// "OpenCode handover registry is unavailable."
inline constexpr std::string_view kHandoverRegistryUnavailable = "OpenCode handover registry is unavailable.";

/// One run's registration; dropping it removes the run id and the workspace
/// key from the registry.
class ActiveHandoverGuard {
public:
    /// Registers the run: "OpenCode handover run {runId} is already active.",
    /// "Another OpenCode handover is already active in this workspace." (the
    /// run id is not kept then), or kHandoverRegistryUnavailable for a
    /// poisoned or missing registry.
    static std::expected<ActiveHandoverGuard, std::string> register_run(
        std::shared_ptr<ActiveHandoverRegistry> registry, std::string run_id, std::string workspace_key);

    ActiveHandoverGuard(ActiveHandoverGuard&& other) noexcept;
    ActiveHandoverGuard& operator=(ActiveHandoverGuard&& other) noexcept;
    ActiveHandoverGuard(ActiveHandoverGuard const&) = delete;
    ActiveHandoverGuard& operator=(ActiveHandoverGuard const&) = delete;
    ~ActiveHandoverGuard();

    std::string const& run_id() const { return run_id_; }
    std::string const& workspace_key() const { return workspace_key_; }

private:
    ActiveHandoverGuard(std::shared_ptr<ActiveHandoverRegistry> registry, std::string run_id,
                        std::string workspace_key);
    void release() noexcept;

    std::shared_ptr<ActiveHandoverRegistry> registry_;
    std::string run_id_;
    std::string workspace_key_;
};

/// Whether a requested model or reasoning effort matches what the existing
/// session stored. label is "model" or "reasoning effort". A blank request is
/// accepted; otherwise the stored value must equal it byte for byte.
std::expected<void, std::string> confirm_existing_runtime_choice(std::string_view label,
                                                                 std::optional<std::string> const& stored,
                                                                 std::optional<std::string> const& requested);

/// The checks of an existing session a run continues, all under the session
/// records' lock: it is live, OpenCode's, has a durable row whose model and
/// reasoning effort match model and variant, and works in project_path.
std::expected<void, std::string> check_existing_handover_session(AppState& state, std::string const& session_id,
                                                                 std::string const& project_path,
                                                                 std::optional<std::string> const& model,
                                                                 std::optional<std::string> const& variant);

}  // namespace ravel::session
