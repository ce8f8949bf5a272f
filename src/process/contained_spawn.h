// Contained children: a spawned child that leads its own process group, the
// forced termination of that whole group, and shell command lines prepared
// with the login-shell PATH.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "process/subprocess.h"

namespace ravel {

/// The process group of a spawned child that leads it (group id = the
/// child's pid), with the leader's birth identity captured at attachment.
class OwnedProcessTree {
public:
    OwnedProcessTree() = default;
    OwnedProcessTree(pid_t pgid, std::string leader_birth_identity)
        : pgid_(pgid), leader_birth_identity_(std::move(leader_birth_identity)) {}

    pid_t pgid() const { return pgid_; }
    std::string const& leader_birth_identity() const { return leader_birth_identity_; }

    /// SIGKILL to the whole group, with no TERM stage. The group is signalled
    /// only while it is verifiably this tree: its leader still has the birth
    /// identity captured at attachment, or has exited while live members
    /// remain. A group that is gone (or whose leader's pid now names another
    /// process) counts as terminated. Group id 0 or less sends nothing.
    std::expected<void, std::string> terminate() const;

private:
    pid_t pgid_ = 0;
    std::string leader_birth_identity_;
};

/// The tree of a just-spawned child that leads its own group; fails with
/// "could not obtain child process group after exit" once the child is reaped.
std::expected<OwnedProcessTree, std::string> attach_owned_process_tree(Child const& child);

/// A shell command line run by the command shell with "-c", its PATH set to
/// the login-shell PATH; the caller sets directory, streams and group.
SpawnOptions login_shell_command(std::string command_line);
/// The same with PATH set to path_value (a login-shell PATH computed before,
/// in the process that started this one).
SpawnOptions shell_command_with_path(std::string command_line, std::string const& path_value);

/// The program to spawn for a name: the name itself (the PATH search at spawn
/// time finds it).
std::string resolve_program(std::string_view name);

}  // namespace ravel
