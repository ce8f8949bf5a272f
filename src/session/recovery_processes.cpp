/*
 * Keeps agent processes parked in a shared map and tears them down without losing track of them.
 * checkout_recovery_process moves an entry out of the map into a RecoveryProcessLease, whose
 * destructor puts the handle back unless into_process took it. A shutdown borrows the handle only
 * long enough to prepare the teardown, parks it again, runs the teardown and the absence proof,
 * and only then removes the entry. A failure on the way therefore leaves the process parked for
 * another try.
 */
#include "session/recovery_processes.h"

#include <vector>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"
#include "session/agent_teardown.h"
#include "runtime/own_task.h"

namespace ravel::session {

namespace {

constexpr std::string_view kLeaseEmpty = "Recovery process lease is no longer populated";

}  // namespace

RecoveryProcessLease::RecoveryProcessLease(std::string authority, std::string session_id, AppState& state,
                                           std::unique_ptr<agents::AgentProcessHandle> handle)
    : authority_(std::move(authority)),
      session_id_(std::move(session_id)),
      state_(&state),
      handle_(std::move(handle)) {}

// Moving the unique_ptr leaves the source without a handle, so its destructor parks nothing and
// only the new lease puts the process back.
RecoveryProcessLease::RecoveryProcessLease(RecoveryProcessLease&& other) noexcept
    : authority_(std::move(other.authority_)),
      session_id_(std::move(other.session_id_)),
      state_(other.state_),
      handle_(std::move(other.handle_)) {}

RecoveryProcessLease::~RecoveryProcessLease() {
    if (!handle_) return;
    // Holds a handle found in the slot so that it is destroyed after the map callback, not inside
    // it.
    std::unique_ptr<agents::AgentProcessHandle> replaced;
    state_->recovery_processes.with([&](auto& map) {
        auto& slot = map[authority_];
        replaced = std::move(slot.handle);
        slot.session_id = session_id_;
        slot.handle = std::move(handle_);
    });
    replaced.reset();
}

std::expected<agents::AgentProcessHandle*, std::string> RecoveryProcessLease::process() {
    if (!handle_) return std::unexpected(std::string(kLeaseEmpty));
    return handle_.get();
}

std::expected<std::unique_ptr<agents::AgentProcessHandle>, std::string> RecoveryProcessLease::into_process() && {
    if (!handle_) return std::unexpected(std::string(kLeaseEmpty));
    // The emptied handle_ makes the destructor skip putting the process back.
    return std::move(handle_);
}

std::expected<RecoveryProcessLease, std::string> checkout_recovery_process(AppState& state,
                                                                           std::string const& authority) {
    // Lookup and erase share one callback. The entry is then out of the map until the lease is
    // dropped, and has_recovery_process_for_session does not count it meanwhile.
    std::optional<RecoveryProcess> entry =
        state.recovery_processes.with([&](auto& map) -> std::optional<RecoveryProcess> {
            auto it = map.find(authority);
            if (it == map.end()) return std::nullopt;
            RecoveryProcess taken = std::move(it->second);
            map.erase(it);
            return taken;
        });
    if (!entry) return std::unexpected(fmt::format("Process recovery authority {} is unavailable", authority));
    return RecoveryProcessLease(authority, std::move(entry->session_id), state, std::move(entry->handle));
}

bool has_recovery_process_for_session(AppState& state, std::string const& session_id) {
    return state.recovery_processes.with([&](auto const& map) {
        for (auto const& [authority, entry] : map)
            if (entry.session_id == session_id) return true;
        return false;
    });
}

std::expected<bool, std::string> shutdown_recovery_process_and_prove_absent(TaskPool& pool, AppState& state,
                                                                            std::string const& authority) {
    std::string session_id;
    std::string generation;
    agents::DetachedShutdown teardown;
    {
        auto lease = checkout_recovery_process(state, authority);
        if (!lease) return std::unexpected(lease.error());
        session_id = lease->session_id();
        auto handle = lease->process();
        if (!handle) return std::unexpected(handle.error());
        // Remembered to recognise this same process after the teardown, when the lease is gone and
        // the map may hold another.
        generation = (*handle)->process_registry_generation();
        auto prepared = (*handle)->prepare_detached_shutdown();
        if (!prepared)
            return std::unexpected(
                fmt::format("Session {} cannot prepare abort-safe shutdown: {}", session_id, prepared.error()));
        teardown = std::move(*prepared);
    }  // the lease's drop parks the handle again while the teardown runs

    // Failure has two layers: the outer result says whether the task ran, the inner one whether
    // the teardown settled. Both return before the removal, so the parked entry stays.
    auto settled = run_on_own_task(pool, std::move(teardown));
    if (!settled)
        return std::unexpected(
            fmt::format("Abort-safe recovery teardown task for session {} failed: {}", session_id, settled.error()));
    if (!*settled)
        return std::unexpected(fmt::format("Abort-safe recovery teardown for session {} did not settle: {}", session_id,
                                           settled->error()));

    // The proof is asked for only after a settled teardown, and a failed proof also returns before
    // the removal.
    auto proven = run_on_own_task(pool, [session_id] { return prove_session_process_absent(session_id); });
    if (!proven) return std::unexpected(fmt::format("Session process-absence proof task failed: {}", proven.error()));
    if (!*proven) return std::unexpected(proven->error());

    enum class Settle { Gone, Removed, Replaced };
    std::unique_ptr<agents::AgentProcessHandle> removed;
    Settle settle = state.recovery_processes.with([&](auto& map) {
        auto it = map.find(authority);
        if (it == map.end()) return Settle::Gone;
        // Another party may have swapped the entry while the teardown ran. One with a different
        // session, no handle or a different generation is kept, since it is not the process torn
        // down here.
        bool const same = it->second.session_id == session_id && it->second.handle &&
                          it->second.handle->process_registry_generation() == generation;
        if (!same) return Settle::Replaced;
        removed = std::move(it->second.handle);
        map.erase(it);
        return Settle::Removed;
    });
    // Destroys the handle outside the map callback.
    removed.reset();
    switch (settle) {
        case Settle::Gone: return false;
        case Settle::Removed: return true;
        case Settle::Replaced: break;
    }
    return std::unexpected(
        fmt::format("Recovery authority {} changed during shutdown; its replacement was retained", authority));
}

std::expected<void, std::string> retry_recovery_processes_for_session(TaskPool& pool, AppState& state,
                                                                      std::string const& session_id) {
    // The authorities are copied first because each shutdown takes entries out of the map and puts
    // them back, which would upset a running iteration.
    std::vector<std::string> authorities = state.recovery_processes.with([&](auto const& map) {
        std::vector<std::string> out;
        for (auto const& [authority, entry] : map)
            if (entry.session_id == session_id) out.push_back(authority);
        return out;
    });
    for (auto const& authority : authorities) {
        auto settled = shutdown_recovery_process_and_prove_absent(pool, state, authority);
        // A false value, meaning the authority had already gone, counts as settled too.
        if (!settled) return std::unexpected(settled.error());
    }
    return {};
}

}  // namespace ravel::session
