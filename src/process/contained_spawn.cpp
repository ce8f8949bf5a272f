/*
 * Kills a child's whole process group and prepares shell commands as spawn options.
 * attach_owned_process_tree pairs the child's pid with its birth identity before the reap frees
 * that pid, and terminate hands both to signal_target to check the leader. The shell helpers only
 * fill in options and start nothing.
 */
#include "process/contained_spawn.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "process/child_environment.h"
#include "process/group_shutdown.h"
#include "process/login_path.h"
#include "process/process_probe.h"

namespace ravel {

namespace {

constexpr std::string_view kTerminateFailed = "could not terminate Unix process group: {}";

}  // namespace

std::expected<void, std::string> OwnedProcessTree::terminate() const {
    // A default-built tree holds 0, which kill(2) would take for the caller's own group.
    if (pgid_ <= 0) return {};
    using Kind = pid_tracker::SignalOutcome::Kind;
    pid_tracker::OsProcessIdentity leader{static_cast<std::uint32_t>(pgid_), leader_birth_identity_};
    auto outcome = pid_tracker::signal_target(leader, /*group=*/true, SIGKILL);
    if (!outcome) return std::unexpected(fmt::format(kTerminateFailed, outcome.error().message()));
    switch (outcome->kind()) {
    // Success means the signal was sent or no such group was left; this method does not itself
    // wait for members to end.
    case Kind::Sent:
    case Kind::AlreadyExited:
    case Kind::IdentityMismatch: return {};
    case Kind::GroupSignalRefused: return std::unexpected(fmt::format(kTerminateFailed, os_error_text(EPERM)));
    case Kind::Failed: return std::unexpected(fmt::format(kTerminateFailed, outcome->text()));
    // An outcome that settles neither is an error, so the caller does not take a group that may
    // still run for a killed one.
    default:
        return std::unexpected(
            fmt::format(kTerminateFailed, fmt::format("process group {} could not be verified", pgid_)));
    }
}

std::expected<OwnedProcessTree, std::string> attach_owned_process_tree(Child const& child) {
    if (child.reaped() || child.pid() <= 0)
        return std::unexpected(std::string("could not obtain child process group after exit"));
    // The child is not reaped yet, so its pid (and /proc entry) is still its own.
    auto birth = proc::birth_identity(child.pid());
    if (!birth)
        return std::unexpected(fmt::format("could not read the birth identity of process group leader {}", child.pid()));
    // The pid serves as the group id, which holds only for a child spawned as its group's leader.
    return OwnedProcessTree(child.pid(), std::move(*birth));
}

SpawnOptions shell_command_with_path(std::string command_line, std::string const& path_value) {
    SpawnOptions options;
    // The line stays one argument, so the shell splits it: "a && b" arrives whole after "-c".
    options.argv = {command_shell_program(), "-c", std::move(command_line)};
    options.env = inherited_environment_with_path(path_value);
    return options;
}

SpawnOptions login_shell_command(std::string command_line) {
    return shell_command_with_path(std::move(command_line), login_shell_path());
}

std::string resolve_program(std::string_view name) { return std::string(name); }

}  // namespace ravel
