/*
 * Tracks each command gate from reservation to retirement. reserve() puts a shared state in the
 * list and returns it with a guard; the executing task keeps the guard while cancellers and
 * waiters reach the same state through find() or gates_of_run(). A gate ends in one of two ways:
 * the guard retires it after proof, or the guard is destroyed first and the entry stays, marked
 * retained, until retire_retained_command_gate_exact() removes it. The registry's mutex covers
 * only the list; each state has its own atomics, locks and notifiers. The rest checks ids and
 * builds, combines and converts results.
 */
#include "orchestration/gates/command_gate_registry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/random.h"
#include "core/text.h"
#include "json/record.h"
#include "process/ledger_files.h"
#include "worktree/worktree_roots.h"

namespace ravel::json {
// Ties the result's fields to their JSON keys for both the writer and the reader below. Results
// are stored, so renaming a key or adding a required one makes earlier stored results unreadable.
// Only exitCode may be absent.
template <>
struct RecordSpec<ravel::orchestration::OrchestrationCommandGateResult> {
    using T = ravel::orchestration::OrchestrationCommandGateResult;
    static constexpr std::string_view name = "OrchestrationCommandGateResult";
    static constexpr FieldSpec fields[] = {
        required<&T::execution_id>("executionId"), required<&T::success>("success"),
        optional<&T::exit_code>("exitCode"),       required<&T::stdout_text>("stdout"),
        required<&T::stderr_text>("stderr"),       required<&T::duration_ms>("durationMs"),
        required<&T::timed_out>("timedOut"),       required<&T::cancelled>("cancelled"),
    };
};
}  // namespace ravel::json

namespace ravel::orchestration {

namespace {
constexpr std::size_t kMaxExecutionIdBytes = 128;
constexpr std::string_view kRegistryUnavailable = "Command gate registry is unavailable";
}  // namespace

// Checks run on the trimmed texts, and those are what is kept: " run-1 " is stored as "run-1".
// gates_of_run() compares exactly and does not trim its argument, so callers must pass the trimmed
// form.
std::expected<CommandGateOwner, std::string> CommandGateOwner::make(std::string_view run_id, std::string_view step_id,
                                                                    std::int64_t attempt) {
    std::string_view const run = trim(run_id);
    std::string_view const step = trim(step_id);
    if (run.empty()) return std::unexpected(std::string("Command gate runId cannot be empty"));
    if (step.empty()) return std::unexpected(std::string("Command gate stepId cannot be empty"));
    if (attempt <= 0) return std::unexpected(std::string("Command gate attempt must be positive"));
    return CommandGateOwner{std::string(run), std::string(step), attempt};
}

// Close-on-exec keeps the event descriptor out of programs this process executes. If eventfd
// fails, cancel() skips the write, and the flag and notifier still work.
CommandGateRunState::CommandGateRunState(std::optional<CommandGateOwner> owner)
    : owner_(std::move(owner)), cancel_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CommandGateRunState::cancel() {
    // The exchange lets only the first call write to the event. The flag is set before the write,
    // so a poller woken by the descriptor already sees is_cancelled() as true.
    if (!cancelled_.exchange(true) && cancel_event_.valid()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(cancel_event_.get(), &one, sizeof one);
    }
    cancel_notify_.notify_all();
}

void CommandGateRunState::wait_cancelled() {
    for (;;) {
        // The waiter is taken before the flag is read. In the opposite order, a cancel landing
        // between the check and the wait would be missed and this call could sleep forever.
        auto waiter = cancel_notify_.waiter();
        if (cancelled_.load()) return;
        waiter.wait();
    }
}

std::optional<std::string> CommandGateRunState::settlement_error() const {
    std::lock_guard lock(error_mutex_);
    return settlement_error_;
}

void CommandGateRunState::record_settlement_error(std::string text) {
    {
        std::lock_guard lock(error_mutex_);
        // The first error stays: recording "A" and then "B" leaves "A". Use
        // replace_settlement_error() where the newer text must win.
        if (settlement_error_) return;
        settlement_error_ = std::move(text);
    }
    // Notifies after the lock is released, so woken waiters do not run straight into error_mutex_
    // when they read the error.
    settle_notify_.notify_all();
}

void CommandGateRunState::replace_settlement_error(std::string text) {
    {
        std::lock_guard lock(error_mutex_);
        settlement_error_ = std::move(text);
    }
    settle_notify_.notify_all();
}

std::expected<void, std::string> CommandGateRunState::wait_settled_or_error() {
    for (;;) {
        // As in wait_cancelled(), the waiter comes before the checks so that no wake-up is lost.
        // Retirement is tested first, so a gate that recorded an error and was retired later still
        // counts as settled.
        auto waiter = settle_notify_.waiter();
        if (retired_.load()) return {};
        if (auto error = settlement_error()) return std::unexpected(std::move(*error));
        waiter.wait();
    }
}

// The retention flag and error are cleared before retired_ is set, so whoever sees a recovered
// gate as retired finds no stale retention. With clear_retention false, an earlier error stays
// readable through settlement_error().
void mark_command_gate_retired(CommandGateRunState& state, bool clear_retention) {
    if (clear_retention) {
        state.retained_.store(false);
        std::lock_guard lock(state.error_mutex_);
        state.settlement_error_.reset();
    }
    state.retired_.store(true);
    state.settle_notify_.notify_all();
}

std::expected<std::pair<CommandGateRunHandle, CommandGateRegistryGuard>, std::string> CommandGateRegistry::reserve(
    std::string const& execution_id, std::optional<CommandGateOwner> owner) {
    if (auto valid = validate_command_gate_execution_id(execution_id); !valid) return std::unexpected(valid.error());
    auto state = std::make_shared<CommandGateRunState>(std::move(owner));
    {
        // One lock spans the duplicate check and the insertion; otherwise two callers with the
        // same id could both pass the check. A retained entry still counts as active, so its id is
        // refused until recovery removes it.
        std::lock_guard lock(mutex_);
        for (auto const& [id, handle] : entries_)
            if (id == execution_id)
                return std::unexpected(fmt::format("Command gate executionId {} is already active", execution_id));
        entries_.emplace_back(execution_id, state);
    }
    // The guard shares ownership of the registry, so the registry outlives it. shared_from_this()
    // needs a registry already held by a shared_ptr, as new_command_gate_registry() creates it.
    return std::pair{state, CommandGateRegistryGuard(shared_from_this(), execution_id, state)};
}

// Returns null for an unknown id. The handle is a shared reference, so the state stays valid for
// the caller even if the entry is removed right afterwards.
CommandGateRunHandle CommandGateRegistry::find(std::string const& execution_id) const {
    std::lock_guard lock(mutex_);
    for (auto const& [id, handle] : entries_)
        if (id == execution_id) return handle;
    return nullptr;
}

std::vector<std::pair<std::string, CommandGateRunHandle>> CommandGateRegistry::gates_of_run(
    std::string_view run_id) const {
    std::vector<std::pair<std::string, CommandGateRunHandle>> out;
    std::lock_guard lock(mutex_);
    // Gates reserved without an owner belong to no run and are skipped. The result is a snapshot:
    // gates may be added or retired once the lock is gone.
    for (auto const& entry : entries_)
        if (entry.second->owner() && entry.second->owner()->run_id == run_id) out.push_back(entry);
    return out;
}

bool CommandGateRegistry::remove_exact(std::string const& execution_id, CommandGateRunState const* state) {
    std::lock_guard lock(mutex_);
    // The id alone is not enough. After a gate is retired its id can be reserved again, and a late
    // caller still holding the old state must not remove the new entry.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](auto const& e) { return e.first == execution_id && e.second.get() == state; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::shared_ptr<CommandGateRegistry> new_command_gate_registry() { return std::make_shared<CommandGateRegistry>(); }

std::expected<std::shared_ptr<CommandGateRegistry>, std::string> command_gate_registry(AppState& state) {
    if (!state.command_gate_runs) return std::unexpected(std::string(kRegistryUnavailable));
    return state.command_gate_runs;
}

CommandGateRegistryGuard::CommandGateRegistryGuard(std::shared_ptr<CommandGateRegistry> registry,
                                                   std::string execution_id, CommandGateRunHandle handle)
    : registry_(std::move(registry)), execution_id_(std::move(execution_id)), handle_(std::move(handle)) {}

// Marks the source as moved so that its destructor stays silent. reserve() moves a temporary guard
// into its return value, and without the mark that temporary's end could flag a live gate as
// retained.
CommandGateRegistryGuard::CommandGateRegistryGuard(CommandGateRegistryGuard&& other) noexcept
    : registry_(std::move(other.registry_)),
      execution_id_(std::move(other.execution_id_)),
      handle_(std::move(other.handle_)),
      retired_(other.retired_),
      moved_(other.moved_) {
    other.moved_ = true;
}

// The entry is deliberately left in the registry here, since the process may still be running. An
// error recorded earlier is kept in place of this general one.
CommandGateRegistryGuard::~CommandGateRegistryGuard() {
    if (moved_ || retired_ || !handle_) return;
    // The flag first: a canceller woken by the error must see the retention.
    handle_->retained_.store(true);
    handle_->record_settlement_error(fmt::format(
        "Command gate {} execution owner ended before exact terminal proof; registry ownership is retained for "
        "recovery",
        execution_id_));
}

std::expected<void, std::string> CommandGateRegistryGuard::retire_after_terminal_proof() {
    if (retired_) return {};
    // Removal comes before the mark, so a waiter woken by retirement finds the id free. On failure
    // retired_ stays false and the destructor still marks the gate as retained. Calling again
    // after success does nothing.
    if (!registry_ || !registry_->remove_exact(execution_id_, handle_.get()))
        return std::unexpected(fmt::format(
            "Command gate {} lost its exact registry ownership before terminal retirement", execution_id_));
    retired_ = true;
    mark_command_gate_retired(*handle_, false);
    return {};
}

// Recovery has no guard, so the caller passes the handle it found; a null one is refused. If two
// callers try to recover the same state, only one removal succeeds and the other gets the error.
std::expected<void, std::string> retire_retained_command_gate_exact(CommandGateRegistry& registry,
                                                                   std::string const& execution_id,
                                                                   CommandGateRunHandle const& handle) {
    if (!handle || !registry.remove_exact(execution_id, handle.get()))
        return std::unexpected(fmt::format("Command gate {} lost its exact retained registry ownership", execution_id));
    mark_command_gate_retired(*handle, true);
    return {};
}

std::expected<void, std::string> validate_command_gate_execution_id(std::string_view id) {
    if (trim(id).empty()) return std::unexpected(std::string("Command gate executionId cannot be empty"));
    // Counts bytes, not characters, and includes surrounding blanks: 128 bytes pass, 129 do not.
    if (id.size() > kMaxExecutionIdBytes)
        return std::unexpected(std::string("Command gate executionId cannot exceed 128 bytes"));
    if (auto safe = pid_tracker::validate_session_id(id); !safe)
        return std::unexpected(fmt::format("Command gate executionId is unsafe: {}", safe.error().message()));
    return {};
}

std::expected<std::string, std::string> command_gate_execution_id(std::optional<std::string> const& requested) {
    std::string const id = requested ? *requested : uuid_v4();
    // The raw text must pass before trimming, so trimming cannot turn a refused id into an
    // accepted one. The trimmed form is then checked in full, and generated ids take the same
    // path.
    if (auto safe = pid_tracker::validate_session_id(id); !safe)
        return std::unexpected(fmt::format("Command gate executionId is unsafe: {}", safe.error().message()));
    std::string trimmed(trim(id));
    if (auto valid = validate_command_gate_execution_id(trimmed); !valid) return std::unexpected(valid.error());
    return trimmed;
}

// These are defined here because the header only forward-declares WorktreeLifecycleGuard, and a
// unique_ptr needs the complete type to destroy it.
CommandGateSpawnAuthority::CommandGateSpawnAuthority() = default;
CommandGateSpawnAuthority::CommandGateSpawnAuthority(CommandGateSpawnAuthority&&) noexcept = default;
CommandGateSpawnAuthority& CommandGateSpawnAuthority::operator=(CommandGateSpawnAuthority&&) noexcept = default;
CommandGateSpawnAuthority::~CommandGateSpawnAuthority() = default;

// Uses the steady clock, so wall-clock changes do not matter. Fractions are cut off: 1999
// microseconds give 1. A start in the future gives 0 instead of wrapping to a huge unsigned
// number.
std::uint64_t command_gate_elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

OrchestrationCommandGateResult empty_command_gate_result(std::string execution_id,
                                                         std::chrono::steady_clock::time_point start, bool timed_out,
                                                         bool cancelled) {
    OrchestrationCommandGateResult r;
    r.execution_id = std::move(execution_id);
    r.duration_ms = command_gate_elapsed_ms(start);
    r.timed_out = timed_out;
    r.cancelled = cancelled;
    return r;
}

// Drops even a successful result, so a gate that could not be settled never reads as passed. With
// error "B", a result becomes "B" and an earlier "A" becomes "A; B".
CommandGateOutcome command_gate_result_with_terminal_error(CommandGateOutcome outcome, std::string const& error) {
    if (outcome) return std::unexpected(error);
    return std::unexpected(fmt::format("{}; {}", outcome.error(), error));
}

Json command_gate_result_json(OrchestrationCommandGateResult const& result) {
    return json::Writer<OrchestrationCommandGateResult>::write(result);
}

// A missing required key comes back as error text, not as a result filled with defaults.
std::expected<OrchestrationCommandGateResult, std::string> command_gate_result_from_json(Json const& value) {
    return json::Reader<OrchestrationCommandGateResult>::read(value);
}

}  // namespace ravel::orchestration

RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationCommandGateResult)
