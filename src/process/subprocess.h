// Child processes: posix_spawn with explicit standard streams, environment,
// working directory and process group; waiting with deadlines; collecting
// output with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace ravel {

/// How a child's standard stream is connected (File: to a descriptor of
/// ours, see SpawnOptions::files).
enum class Stdio { Inherit, Null, Pipe, File };

/// A descriptor of ours that the child finds open at a fixed number.
struct InheritedFd {
    int fd = -1;        ///< ours; borrowed for the spawn, the caller keeps it
    int child_fd = -1;  ///< its number in the child, above the standard streams
};

/// What to start and how.
struct SpawnOptions {
    /// argv[0] is a path (a relative one taken from cwd), or a name looked up
    /// in the absolute folders of env's PATH.
    std::vector<std::string> argv;
    /// "NAME=value" entries; nullopt: inherited_environment(). Its PATH
    /// reaches the child with its absolute entries alone.
    std::optional<std::vector<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    /// The descriptors (standard input, output, error) the streams spawned
    /// as Stdio::File are connected to: ours, borrowed for the spawn; the
    /// child shares their file offsets.
    int files[3] = {-1, -1, -1};
    /// Start the child as the leader of a new process group (its pgid is its pid).
    bool new_process_group = true;
    /// Start the child in a session of its own (also a new process group),
    /// detached from ours: for programs that outlive the request.
    bool new_session = false;
    /// Descriptors the child gets besides its standard streams; every other
    /// descriptor of ours stays closed in it.
    std::vector<InheritedFd> inherit;
    /// A terminal (the slave side of a pseudo-terminal) the child opens as its
    /// standard streams and controlling terminal; it then leads a new session
    /// (and process group) of its own, and in/out/err are not used.
    std::optional<std::filesystem::path> controlling_terminal;
    /// The gate program (ravelthorn-run-gate, an absolute path) the child
    /// starts as: it holds the child, before the program runs, until
    /// Child::admit(), then becomes the program (same pid, group and start
    /// time). A child never admitted ends with 125 and runs nothing, also when
    /// this process dies first; one whose program cannot be executed ends
    /// with 127 (gate_exec_error). The gate's own descriptor is the lowest
    /// from 3 up that inherit leaves free (the end of a socket pair; the
    /// program never sees it). The gate links nothing, so it adds one execve
    /// to a start (app/run_gate/run_gate.c).
    std::optional<std::filesystem::path> start_gate;
    /// A step taken with the child's pid while a start gate holds it, before
    /// its program runs (placing it in a cgroup, where everything it starts
    /// stays). With start_gate the caller admits the child as ever; without
    /// one the child starts through gate for the step and is let through
    /// right after it, so spawn answers as for a child started directly: a
    /// program that cannot be executed is its error, and the child it
    /// returns runs its program.
    struct GatedStep {
        std::filesystem::path gate;  ///< the gate program where start_gate is unset
        std::function<void(pid_t)> step;
    };
    std::optional<GatedStep> before_program;
};

/// How a child ended.
struct ExitStatus {
    std::optional<int> code;    ///< exit code when it exited
    std::optional<int> signal;  ///< signal number when a signal ended it

    bool success() const { return code && *code == 0; }
    /// "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

/// A started child. Dropping it unreaped leaves a zombie until the process
/// ends, so every owner waits for it or kills and reaps it.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;

    pid_t pid() const { return pid_; }
    /// The pipe ends of the streams spawned as Stdio::Pipe (else invalid).
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    /// Waits until the child ends and reaps it.
    Result<ExitStatus> wait();
    /// Reaps the child if it has ended; nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    /// Waits up to timeout; nothing when it is still running afterwards.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    /// True once the child has ended, without reaping it: while it stays
    /// unreaped its pid, and so its process group id, cannot be reused.
    Result<bool> has_exited();
    /// A descriptor that becomes readable when the child ends (-1 when the
    /// kernel has no pidfd support or the child is reaped).
    int exit_fd() const { return pidfd_.get(); }
    /// True once reaped.
    bool reaped() const { return status_.has_value(); }
    std::optional<ExitStatus> const& status() const { return status_; }

    /// Sends sig to the child alone; false when it is already reaped.
    bool signal(int sig);
    /// Sends sig to the child's process group; false when reaped or when the
    /// group no longer exists.
    bool signal_group(int sig);

    /// Whether the child waits at its start gate (spawned with start_gate and
    /// not admitted yet).
    bool gated() const { return gate_.valid(); }
    /// Lets a gated child go on and run its program.
    Result<void> admit();
    /// Lets a gated child end at its gate (with 125) without running its
    /// program, as when this process ends first.
    void shut_gate() { gate_.reset(); }
    /// The error number with which the gate could not execute the program,
    /// once the child has ended (with 127); nothing otherwise.
    std::optional<int> gate_exec_error();

private:
    friend Result<Child> spawn(SpawnOptions const& options);
    /// Admits a child gated by spawn itself and waits until its program is
    /// executed; the gate's error (the child reaped) where it cannot be.
    Result<void> run_past_gate();
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd in_, out_, err_;
    UniqueFd gate_;         ///< our end of the start gate until the child is admitted
    UniqueFd gate_report_;  ///< the same end afterwards, for the gate's exec error
    std::optional<ExitStatus> status_;
};

/// Starts a child: the program fixed as an absolute path before the child
/// changes folder, standard streams as asked (pipes are close-on-exec in this
/// process), the inherited descriptors at their numbers, signal mask emptied
/// and SIGPIPE reset to its default in the child.
Result<Child> spawn(SpawnOptions const& options);

/// What a finished run produced.
struct CommandOutput {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;  ///< the deadline passed and the group was killed
};

/// Runs a child to completion: writes input to its standard input (when
/// piped), drains both outputs, and at the deadline kills its whole process
/// group and reaps it. Once the child has ended, output is read for at most
/// 250 ms more: members of its group that still hold an output are then
/// killed, and a process that left the group keeps its copy but no longer
/// holds the caller.
Result<CommandOutput> run_with_deadline(SpawnOptions options, std::chrono::milliseconds deadline,
                                        std::string input = {});

/// Looks name up in the absolute folders of path_value (a PATH text; empty
/// and relative entries are passed over); names with a slash are returned as
/// they are.
std::optional<std::filesystem::path> find_in_path(std::string const& name, std::string_view path_value);

}  // namespace ravel
