/*
 * Ends child processes and settles their ledger records, choosing the path by the kind of the
 * registration. Group kinds go through a permit that covers TERM, a pause, KILL and a final check
 * of absence; other kinds get a direct SIGKILL, a bounded wait and then the release. Children kept
 * in a slot are first moved out under its lock, so only one task can reap each of them. The
 * detached variant runs the same steps on a pool task and reports through a future. Failures are
 * logged and turned into a false answer or an error text, and the order of kill, reap and release
 * matters throughout.
 */
#include "agents/child_reaping.h"

#include <signal.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "runtime/task_pool.h"

namespace ravel::agents {

using pid_tracker::is_group_kind;
using pid_tracker::OwnedProcessKind;
using pid_tracker::ProcessRegistration;
using pid_tracker::ReleaseOutcome;
using pid_tracker::SignalOutcome;

namespace {

// The pid of a child that has not been reaped yet.
std::optional<std::uint32_t> live_pid(Child const& child) {
    // Once a child is reaped the system may give its number to another process, so it must no
    // longer be recorded. Zero and negative values are refused because kill() reads them as
    // process groups.
    if (child.reaped() || child.pid() <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(child.pid());
}

// The TERM outcomes that stop a group shutdown before KILL and keep the record. Kinds not listed,
// such as Sent and AlreadyExited, let the shutdown go on.
bool retains_after_term(SignalOutcome::Kind kind) {
    using K = SignalOutcome::Kind;
    return kind == K::IdentityMismatch || kind == K::IdentityUnavailable || kind == K::GroupSignalRefused ||
           kind == K::GracePeriodActive || kind == K::PermitExpired;
}

std::optional<Child> take_child(ChildSlot& slot) {
    // The lock covers only the move. The slow kill and wait happen in the caller, after the guard
    // is gone.
    auto guard = slot.lock();
    std::optional<Child> child = std::move(*guard);
    // A moved-from optional still counts as holding a value. Without the reset the next task would
    // find a hollow child here instead of an empty slot.
    guard->reset();
    return child;
}

}  // namespace

// Whole seconds are tested first, so 0 gives "0s" and 2000 gives "2s"; 20 gives "20ms".
std::string duration_debug_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 1000) return fmt::format("{}ms", ms);
    // Three decimals hold every millisecond, and the zeros at the end are cut: 2050 becomes
    // "2.050", then "2.05s". Whole seconds have already returned, so a non-zero decimal stops the
    // loop before it reaches the point.
    std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (s.back() == '0') s.pop_back();
    return s + "s";
}

bool ChildReaper::wait_for_exit(Child& child, std::chrono::milliseconds limit, std::string_view label,
                                std::string_view what) const {
    // The wait has three results: an error, false when the limit passed, and true for an exit.
    // Only the last counts as reaped.
    auto waited = child.wait_for(limit);
    if (!waited) {
        spdlog::warn("[{}] failed to reap {}: {}", label, what, waited.error().message());
        return false;
    }
    if (!*waited) {
        spdlog::error("[{}] timed out after {} while reaping {}", label, duration_debug_text(limit), what);
        return false;
    }
    return true;
}

bool ChildReaper::terminate_and_reap_child(Child& child, std::string_view label) const {
    // A refused signal is not final. The child may have ended by itself, so the wait below still
    // runs and decides the answer.
    if (!child.signal(SIGKILL)) {
        std::string reason = child.reaped() ? std::string("the child was already reaped") : os_error_text(errno);
        spdlog::debug("[{}] direct child kill returned: {}", label, reason);
    }
    return wait_for_exit(child, limits_.direct_child_wait, label, "direct child");
}

// The shared part of both registrations; `record` makes the actual ledger call and runs only with
// a valid pid. On each error path the child is killed and waited for before the error returns.
std::expected<RegistrationPtr, std::string> ChildReaper::register_spawned_child(
    Child& child, OwnedProcessKind kind, std::string_view label,
    std::function<std::expected<RegistrationPtr, std::string>(std::uint32_t pid)> const& record) const {
    auto pid = live_pid(child);
    if (!pid) {
        cleanup_spawned_child(child, label, nullptr);
        return std::unexpected(std::string("spawned child has no OS process id"));
    }
    auto registration = record(*pid);
    if (registration) return std::move(*registration);
    // Without a record there is no permit to ask for, so the group is signalled directly. That
    // must precede the reaping: an unreaped leader still holds its pid, which keeps the group id
    // from being reused.
    if (is_group_kind(kind)) {
        // The group may already hold descendants; end them with the leader.
        child.signal_group(SIGKILL);
        terminate_and_reap_child(child, label);
    } else {
        cleanup_spawned_child(child, label, nullptr);
    }
    return std::unexpected(
        fmt::format("could not persist ownership for spawned PID {}: {}", *pid, registration.error()));
}

std::expected<RegistrationPtr, std::string> ChildReaper::register_spawned_session_child(
    Child& child, OwnedProcessKind kind, std::string const& session_id, std::filesystem::path const& workspace,
    std::string_view label) const {
    // Capturing by reference works because register_spawned_child calls the function before it
    // returns.
    return register_spawned_child(child, kind, label, [&](std::uint32_t pid) {
        return ledger_->register_session_workspace(pid, kind, session_id, workspace);
    });
}

std::expected<RegistrationPtr, std::string> ChildReaper::register_spawned_workspace_child(
    Child& child, OwnedProcessKind kind, std::filesystem::path const& workspace, std::string_view label) const {
    return register_spawned_child(child, kind, label,
                                  [&](std::uint32_t pid) { return ledger_->register_workspace(pid, kind, workspace); });
}

// Runs the stages in a fixed order: permit with TERM, pause, KILL, reaping of the leader, then
// proof of absence. A stage that fails leaves the record in the ledger, but a given child is still
// killed and waited for, so that it does not stay behind as a zombie.
bool ChildReaper::shutdown_and_reap_owned_group(std::string_view label, Child* child,
                                                ProcessRegistration const& registration) const {
    std::uint32_t const pid = registration.pid();
    auto reap_given_child = [&] {
        if (child) terminate_and_reap_child(*child, label);
    };

    auto permit = ledger_->start_group_shutdown(registration, limits_.term_grace);
    if (!permit) {
        spdlog::warn("[{}] could not authorize owned group {} shutdown: {}; registration retained", label, pid,
                     permit.error());
        reap_given_child();
        return false;
    }
    std::unique_ptr<ShutdownPermit> held = std::move(*permit);
    // The permit already carries the result of TERM, so the signal stage belongs to
    // start_group_shutdown and is not repeated here.
    SignalOutcome const term = held->term_outcome();
    if (retains_after_term(term.kind())) {
        spdlog::warn("[{}] owned group {} could not be verified for TERM ({}); registration retained", label, pid,
                     term.describe());
        reap_given_child();
        held.reset();
        return false;
    }

    // Gives the members time to end on their own after TERM; 500 ms by default.
    std::this_thread::sleep_for(limits_.term_to_kill_pause);

    auto kill = held->force_if_needed();
    if (!kill) {
        spdlog::warn("[{}] could not force owned group {} shutdown: {}; registration retained", label, pid,
                     kill.error());
        reap_given_child();
        held.reset();
        return false;
    }
    // An outcome other than these two leaves open whether the group was hit. The leader then gets
    // its own SIGKILL below, and the permit is dropped without finish().
    bool const kill_certain =
        kill->kind() == SignalOutcome::Kind::Sent || kill->kind() == SignalOutcome::Kind::AlreadyExited;
    if (!kill_certain) {
        spdlog::warn("[{}] owned group {} KILL remained uncertain ({}); registration retained", label, pid,
                     kill->describe());
    }

    // Stays true when no child is given, as there is then no leader for this call to reap.
    bool leader_reaped = true;
    if (child) {
        leader_reaped = kill_certain ? wait_for_exit(*child, limits_.leader_wait, label, "group leader")
                                     : terminate_and_reap_child(*child, label);
    }

    if (!kill_certain) {
        held.reset();
        return false;
    }

    // finish() consumes the permit and comes after the leader's wait, because an unreaped zombie
    // still keeps its process group in existence.
    auto finished = std::move(*held).finish();
    held.reset();
    if (!finished) {
        spdlog::warn("[{}] could not prove owned group {} absent: {}; registration retained", label, pid,
                     finished.error());
        return false;
    }

    bool settled = *finished != ReleaseOutcome::StillRunning;
    if (!settled) {
        // Killed members may take a moment to disappear, so absence is asked for again until the
        // window closes. With the defaults of 2000 ms and 20 ms that is at most about 100 checks.
        // The steady clock keeps the deadline independent of changes to the system time.
        auto const deadline = std::chrono::steady_clock::now() + limits_.recheck_window;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(limits_.recheck_pause);
            auto again = ledger_->complete_exit(registration);
            if (!again) {
                spdlog::warn("[{}] could not re-check owned group {} absence: {}; registration retained", label, pid,
                             again.error());
                return false;
            }
            if (*again != ReleaseOutcome::StillRunning) {
                settled = true;
                break;
            }
        }
        if (!settled) {
            spdlog::warn("[{}] owned group {} survived TERM/KILL; registration retained", label, pid);
            return false;
        }
    }
    // The group is settled at this point, yet the answer is still false if the wait for its leader
    // failed or timed out.
    return leader_reaped;
}

bool ChildReaper::cleanup_spawned_child(Child& child, std::string_view label,
                                        ProcessRegistration const* registration) const {
    if (registration && is_group_kind(registration->kind())) {
        return shutdown_and_reap_owned_group(label, &child, *registration);
    }
    // Returning here skips the release, so a child that was not seen to exit keeps its record.
    if (!terminate_and_reap_child(child, label)) return false;
    if (registration) {
        auto released = ledger_->complete_exit(*registration);
        if (!released) {
            spdlog::warn("[{}] reaped PID {} but could not release process registration: {}", label,
                         registration->pid(), released.error());
        }
    }
    return true;
}

bool ChildReaper::settle_reaped_process_registration(ProcessRegistration const& registration,
                                                     std::string_view label) const {
    // Asks for a plain release first. Signals follow only when the ledger reports a group still
    // running, and that shutdown has no child to reap.
    auto released = ledger_->complete_exit(registration);
    if (!released) {
        spdlog::warn("[{}] could not settle registration for PID {}: {}", label, registration.pid(), released.error());
        return false;
    }
    if (*released != ReleaseOutcome::StillRunning) return true;
    if (!is_group_kind(registration.kind())) {
        spdlog::warn("[{}] PID {} remains live after its direct child was reaped; registration retained", label,
                     registration.pid());
        return false;
    }
    // Members of the group outlived its leader.
    return shutdown_and_reap_owned_group(label, nullptr, registration);
}

bool ChildReaper::reap_child(ChildSlot& slot, std::string_view label, ProcessRegistration const& registration) const {
    std::optional<Child> child = take_child(slot);
    if (child) return cleanup_spawned_child(*child, label, &registration);
    if (is_group_kind(registration.kind())) return settle_reaped_process_registration(registration, label);
    return true;
}

void ChildReaper::reap_child_retaining_registration(ChildSlot& slot, std::string_view label) const {
    std::optional<Child> child = take_child(slot);
    // Passing no registration does two things: the ledger is not touched, and the child takes the
    // direct kill path even if it was recorded under a group kind.
    if (child) cleanup_spawned_child(*child, label, nullptr);
}

bool ChildReaper::cleanup_contained_spawned_child(Child& child, ProcessRegistration const& registration,
                                                  ContainedProcessTree const& tree, std::string_view label) const {
    // The tree is ended before the child is reaped. If that cannot be proven, the child itself is
    // still reaped, but without its registration, so the record remains for descendants that may
    // have survived.
    auto terminated = tree.terminate();
    if (!terminated) {
        spdlog::warn("[{}] process-tree termination could not be proved; retaining receipt for PID {}: {}", label,
                     registration.pid(), terminated.error());
        cleanup_spawned_child(child, label, nullptr);
        return false;
    }
    return cleanup_spawned_child(child, label, &registration);
}

DetachedChildReap ChildReaper::start_detached_contained_child_reap(TaskPool& pool, std::shared_ptr<ChildSlot> slot,
                                                                   RegistrationPtr registration,
                                                                   std::shared_ptr<ContainedProcessTree const> tree,
                                                                   std::string label) const {
    std::promise<bool> promise;
    std::future<bool> answer = promise.get_future();
    // Read before the registration is moved into the task below; afterwards the pointer is empty.
    std::uint32_t const pid = registration->pid();
    // The task owns all it uses: a copy of the reaper, which shares the ledger, and its own label,
    // since the original moves into the handle. The lambda must be mutable to set the promise.
    pool.spawn([reaper = *this, slot = std::move(slot), registration = std::move(registration), tree = std::move(tree),
                label_copy = label, promise = std::move(promise)]() mutable {
        try {
            bool result;
            auto terminated = tree->terminate();
            if (!terminated) {
                spdlog::warn("[{}] process-tree termination could not be proved; retaining receipt for PID {}: {}",
                             label_copy, registration->pid(), terminated.error());
                reaper.reap_child_retaining_registration(*slot, label_copy);
                result = false;
            } else {
                result = reaper.reap_child(*slot, label_copy, *registration);
            }
            promise.set_value(result);
        } catch (...) {
            // Hands the exception to finish(), which logs it, instead of letting it escape into
            // the pool.
            promise.set_exception(std::current_exception());
        }
    });
    return DetachedChildReap(std::move(label), std::move(answer), pid);
}

bool DetachedChildReap::finish() && {
    try {
        // get() can be used only once, which is why finish() needs an rvalue. A task destroyed
        // before it ran breaks its promise, and that arrives as std::future_error. This type
        // derives from std::exception, so its handler has to come first.
        return task_.get();
    } catch (std::future_error const&) {
        spdlog::warn("[{}] detached cleanup task for PID {} failed: {}", label_, pid_, "task was cancelled");
    } catch (std::exception const& e) {
        spdlog::warn("[{}] detached cleanup task for PID {} failed: task panicked: {}", label_, pid_, e.what());
    } catch (...) {
        spdlog::warn("[{}] detached cleanup task for PID {} failed: task panicked", label_, pid_);
    }
    return false;
}

}  // namespace ravel::agents
