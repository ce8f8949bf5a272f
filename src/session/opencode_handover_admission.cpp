/*
 * Decides whether an OpenCode handover run may start, and holds its place while it is active. The
 * input checks, the workspace key and the read-only rule are separate functions that either pass
 * or return a message. `register_run` enters the run id and workspace key in the shared registry
 * under its lock and returns a guard, whose destructor takes both out again, so the caller must
 * keep the guard for as long as the run should block others. A run that continues an existing
 * session is checked against both the live session record and the stored runtime configuration.
 */
#include "session/opencode_handover_admission.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app_state/app_state.h"
#include "core/text.h"
#include "core/unicode.h"
#include "storage/session_store.h"
#include "storage/startup_repairs.h"

namespace ravel::session {

namespace {

namespace fs = std::filesystem;

/// At most 128 bytes, not blank, and no control character (C0, DEL, C1).
/// Spaces at either end are allowed.
bool is_valid_handover_run_id(std::string_view run_id) {
    // The limit counts bytes, not characters: 43 three-byte characters make 129 bytes and are
    // refused.
    if (run_id.size() > kHandoverRunIdMaxBytes || trim(run_id).empty()) return false;
    // Walks by code point because a C1 control takes two bytes in UTF-8, while the byte values
    // 0x80 to 0x9F also occur inside ordinary characters. A test of single bytes would refuse
    // valid text. The walk ends only if each decoded length is at least 1.
    for (std::size_t pos = 0; pos < run_id.size();) {
        auto cp = code_point_at(run_id, pos);
        if (is_control_code_point(cp.value)) return false;
        pos += cp.length;
    }
    return true;
}

bool is_blank_handover_choice(std::optional<std::string> const& value) { return !value || trim(*value).empty(); }

/// The canonical form, or none when the path cannot be resolved.
std::optional<fs::path> handover_canonical_or_none(std::string const& path) {
    // The error code overload reports an unresolvable path through `ec` instead of throwing a
    // filesystem exception.
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    return canonical;
}

}  // namespace

std::expected<void, std::string> validate_handover_input(std::string_view run_id, std::string const& project_path,
                                                         std::string_view prompt) {
    if (!is_valid_handover_run_id(run_id))
        return std::unexpected(std::string("The OpenCode handover run ID is invalid."));
    std::error_code ec;
    // A missing path, a path to a plain file and a failed lookup all give false here and share one
    // message.
    if (!fs::is_directory(fs::path(project_path), ec))
        return std::unexpected(std::string("The handover project directory does not exist."));
    if (trim(prompt).empty()) return std::unexpected(std::string("The handover prompt is empty."));
    // The limit itself is allowed: 2,097,152 bytes pass and 2,097,153 do not.
    if (prompt.size() > kHandoverPromptMaxBytes)
        return std::unexpected(std::string("The handover prompt exceeds the 2 MB safety limit."));
    return {};
}

std::expected<std::string, std::string> canonical_workspace_key(std::string const& project_path) {
    auto key = storage::canonical_workspace_key(project_path);
    if (!key) return std::unexpected(fmt::format("Could not resolve the handover workspace: {}", os_error_text(key.error())));
    return std::move(*key);
}

std::expected<void, std::string> check_read_only_handover_agent(bool read_only,
                                                                std::optional<std::string> const& agent) {
    // Only an absent agent counts as naming none; an empty string differs from "plan" and is
    // refused.
    if (read_only && agent && *agent != "plan")
        return std::unexpected(std::string("Read-only OpenCode handovers must use the plan agent."));
    return {};
}

// ---- the registry ----------------------------------------------------------

std::expected<ActiveHandoverGuard, std::string> ActiveHandoverGuard::register_run(
    std::shared_ptr<ActiveHandoverRegistry> registry, std::string run_id, std::string workspace_key) {
    if (!registry) return std::unexpected(std::string(kHandoverRegistryUnavailable));
    // Two layers of result: an empty optional means the registry gave no access, while the inner
    // value is the callback's own verdict on the run.
    std::optional<std::expected<void, std::string>> added;
    try {
        added =
            registry->entries_.with([&](ActiveHandoverRegistry::Entries& entries) -> std::expected<void, std::string> {
                // A duplicate id inserts nothing, so there is nothing to undo on this path. The id
                // is copied into the set because the guard still needs it below.
                if (!entries.run_ids.insert(run_id).second)
                    return std::unexpected(fmt::format("OpenCode handover run {} is already active.", run_id));
                if (!entries.workspace_keys.insert(workspace_key).second) {
                    // No guard exists yet to remove the id. Left in place, it would make a later
                    // retry of the same run fail as already active, even after the workspace
                    // became free.
                    entries.run_ids.erase(run_id);
                    return std::unexpected(
                        std::string("Another OpenCode handover is already active in this workspace."));
                }
                return {};
            });
    } catch (...) {
        // The registry is poisoned now; it refuses every later run.
        return std::unexpected(std::string(kHandoverRegistryUnavailable));
    }
    if (!added) return std::unexpected(std::string(kHandoverRegistryUnavailable));
    if (!*added) return std::unexpected(std::move(added->error()));
    // Built only once both entries are in, so the guard's destructor erases exactly what this call
    // added.
    return ActiveHandoverGuard(std::move(registry), std::move(run_id), std::move(workspace_key));
}

// Registers nothing itself; the entries must already be in the registry under these two strings.
ActiveHandoverGuard::ActiveHandoverGuard(std::shared_ptr<ActiveHandoverRegistry> registry, std::string run_id,
                                         std::string workspace_key)
    : registry_(std::move(registry)), run_id_(std::move(run_id)), workspace_key_(std::move(workspace_key)) {}

ActiveHandoverGuard::ActiveHandoverGuard(ActiveHandoverGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      run_id_(std::move(other.run_id_)),
      workspace_key_(std::move(other.workspace_key_)) {
    // A set registry pointer marks a guard as holding entries. With it cleared, the moved-from
    // guard's destructor does nothing and the registration stays with the new guard.
    other.registry_.reset();
}

ActiveHandoverGuard& ActiveHandoverGuard::operator=(ActiveHandoverGuard&& other) noexcept {
    // Without this test, assigning a guard to itself would release its own registration.
    if (this != &other) {
        // Ends the registration held so far before taking over the other one; otherwise its
        // entries would stay behind with no guard to remove them.
        release();
        registry_ = std::move(other.registry_);
        other.registry_.reset();
        run_id_ = std::move(other.run_id_);
        workspace_key_ = std::move(other.workspace_key_);
    }
    return *this;
}

ActiveHandoverGuard::~ActiveHandoverGuard() { release(); }

void ActiveHandoverGuard::release() noexcept {
    if (!registry_) return;
    // The local pointer keeps the registry alive through the erase, even if this guard was its
    // last owner. The emptied member makes a second call return at once.
    auto registry = std::move(registry_);
    registry_.reset();
    // Erasing never throws; a poisoned registry keeps its entries.
    (void)registry->entries_.with([&](ActiveHandoverRegistry::Entries& entries) {
        entries.run_ids.erase(run_id_);
        entries.workspace_keys.erase(workspace_key_);
    });
}

// ---- an existing session ---------------------------------------------------

std::expected<void, std::string> confirm_existing_runtime_choice(std::string_view label,
                                                                 std::optional<std::string> const& stored,
                                                                 std::optional<std::string> const& requested) {
    // Comes first, so a blank request passes even when the session has nothing stored. Trimming
    // serves this test only: a stored "high" does not match a requested "high ".
    if (is_blank_handover_choice(requested)) return {};
    if (stored) {
        if (*stored == *requested) return {};
        return std::unexpected(
            fmt::format("The existing OpenCode session uses {} '{}', not requested '{}'.", label, *stored, *requested));
    }
    return std::unexpected(fmt::format(
        "The existing OpenCode session has no persisted {}; the requested value cannot be confirmed safely.", label));
}

std::expected<void, std::string> check_existing_handover_session(AppState& state, std::string const& session_id,
                                                                 std::string const& project_path,
                                                                 std::optional<std::string> const& model,
                                                                 std::optional<std::string> const& variant) {
    // Held across the row read and the path resolution, so the record cannot
    // change while it is being checked.
    auto sessions = state.sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end())
        return std::unexpected(
            std::string("The OpenCode handover session is no longer available; start a new handover."));
    // Refers into the locked map, as `directory` does below, so both are valid only while
    // `sessions` is held.
    SessionInfo const& info = it->second;
    if (info.agent_id != agents::AgentId::OpenCode)
        return std::unexpected(std::string("The requested handover session is not owned by OpenCode."));

    if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
    auto config = get_session_runtime_config(*state.db, session_id);
    // The outer result tells of a failed read, the inner one of a missing row; each has its own
    // message.
    if (!config) return std::unexpected(config.error().message());
    if (!*config) return std::unexpected(std::string("The OpenCode handover session has no durable row."));
    if (auto ok = confirm_existing_runtime_choice("model", (*config)->model, model); !ok) return ok;
    if (auto ok = confirm_existing_runtime_choice("reasoning effort", (*config)->reasoning_effort, variant); !ok)
        return ok;

    // The most specific directory wins. A session with project /p and worktree /p/wt, but no
    // workspace path, is compared by /p/wt, so a handover for /p is refused.
    std::string const& directory = info.workspace_path  ? *info.workspace_path
                                   : info.worktree_path ? *info.worktree_path
                                                        : info.project_path;
    // Both sides are resolved first, so two spellings of one directory, such as a path through a
    // link, compare equal.
    if (handover_canonical_or_none(directory) != handover_canonical_or_none(project_path))
        return std::unexpected(std::string("The OpenCode handover session belongs to a different workspace."));
    return {};
}

}  // namespace ravel::session
