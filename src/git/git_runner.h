// The one runner for the git command line: every git child gets a deadline, its
// own process group (killed after every run) and its whole standard input
// before it starts; a change to the repository writes its output into files, so
// it finishes as git alone would if the application dies, while a read's
// outputs are pipes drained at once; a read never starts a program the
// repository's configuration names (read_guard.h).
//
// Where a run's input and output go. A git child must finish its work whatever
// happens to the application: a killed application leaves its git children
// running in their own groups, and a git whose output is a pipe nobody reads
// any more dies of SIGPIPE at its next write, half-way through a merge or a
// stash.
//
// - A run that changes the repository (GuardedGitRun::changes_repository)
//   writes its standard output and error into two anonymous files
//   (memfd_create), read back once git has exited and its group has been
//   killed; the deadline, the group kill and the containment proof are those of
//   every run. A process that left git's group and still holds an output no
//   longer holds the caller: the files are read as they stand.
// - Every other run (the guarded reads, "config", the private-index runs of
//   ConfiguredPrograms::Never, a write's own look) keeps pipes drained as git
//   writes: a read's death changes nothing, and the pipes keep a large output
//   in memory once (files are no faster for reads in ravel_bench_git; writes
//   are no slower with them in ravel_bench_git_write). A read's output is
//   complete only at end of file, bounded by the deadline. Its standard error
//   is kept to its first 4 MiB and its last 4 to 8 MiB, the cut marked between
//   them: git complaining of each of thousands of paths a quarter of a MiB long
//   costs no more.
// - Standard input, when the command has one, is written whole into an
//   anonymous file before git starts, for reads and writes alike: git never
//   reads a patch, a reference list or a path list cut short.
//
// Where a run is recorded. Once the start-up has settled the runs of gone
// instances, every run is recorded in the instance's run file
// (process/run_records.h) before git can do anything: the child starts as the
// start gate, the runner reads the child's birth identity, writes the run's
// slot (group leader, start, the run's deadline) and only then lets the child
// through to become git; a change to the repository that cannot be recorded is
// never let through and answers as a start failure ("failed to run git: could
// not record the git run: ..."), while a read goes on unrecorded (logged once
// until the file can grow again): a read killed with the application leaves
// nothing the next start must settle. The slot is freed once the group is gone
// (after the group kill and the reap of every run); a run whose group could not
// be seen gone (a containment failure, a child not reaped within 2 s) keeps its
// slot for the next start. Without the gate beside the application, the slot is
// written right after the start. No run is given a deadline past
// pid_tracker::kLongestRunDeadline (120 s, the hooks' deadline kHookDeadline):
// the next start refuses a slot naming a longer one and never waits longer for
// a run. Where the run file names the instance's family lock, every run is
// handed it at descriptor 127 (pid_tracker::hand_family_lock, as the ledger's
// children are), and what git starts (its hooks) inherits it: a start that
// cannot see the instance's pid namespace takes the lock for the end of the
// instance and its gits alike.
//
// What a run inherits. The application's own git runs never inherit the
// variables that point git at another repository for one command (GIT_DIR,
// GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY... the list of "git
// rev-parse --local-env-vars"; process/child_environment.h), so the guard and
// the in-process readers read only the variables a run sets itself (a private
// GIT_INDEX_FILE). The configuration given for one command stays, as git keeps
// it when it works in another repository: the user's GIT_CONFIG_PARAMETERS and
// GIT_CONFIG_COUNT with its numbered GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> (a
// container's identity, a safe.directory given through "git -c"). The runner
// puts a run's own configuration after the user's: its numbered entries (the
// read guard's, the colour switches, a caller's) numbered on from the user's,
// those whose key the user's GIT_CONFIG_PARAMETERS also names given again there
// after the user's entries, and its own GIT_CONFIG_PARAMETERS entries after
// those (git reads every numbered entry before GIT_CONFIG_PARAMETERS, a later
// entry of a key winning). Keys are compared, and the user's variable is read,
// as git does (config_parameters.h). Where git refuses the user's variables (a
// count or a GIT_CONFIG_PARAMETERS it cannot read) it refuses every run with
// its own error, as it refuses the user's own git: nothing is added after a
// GIT_CONFIG_PARAMETERS git cannot read, and for a count git does not take the
// run's numbered entries are left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/read_guard.h"

namespace ravel::git {

using Duration = std::chrono::milliseconds;

/// Deadline of every git command unless a caller chooses another.
inline constexpr Duration kGitDeadline = std::chrono::seconds(10);
/// Deadline of commands that talk to a remote.
inline constexpr Duration kNetworkDeadline = std::chrono::seconds(60);
/// Deadline of worktree add, move, remove, unlock and prune.
inline constexpr Duration kWorktreeDeadline = std::chrono::seconds(120);
/// Deadline of each step of a private-index snapshot ("add -A" over a large
/// checkout can take longer than a plain query).
inline constexpr Duration kSnapshotDeadline = std::chrono::seconds(60);

/// Why a git run produced no output. message() is the only form callers show.
struct GitCommandError {
    enum class Kind { Spawn, Containment, Wait, TimedOut, Cancelled, Refused };
    Kind kind = Kind::Spawn;
    std::string detail;              ///< OS error text (Spawn, Wait), the containment text or why a read was refused
    std::vector<std::string> args;   ///< the argument list (TimedOut, Cancelled, Refused)
    Duration deadline{};             ///< TimedOut

    std::string message() const;
};

/// A finished run: the raw exit status and both outputs (standard error of
/// a read longer than 12 MiB kept to its first 4 MiB and its last 4 to 8
/// MiB, the cut marked).
struct GitProcessOutput {
    std::optional<int> code;    ///< exit code when git exited normally
    std::optional<int> signal;  ///< the signal that ended it otherwise
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool success() const { return code && *code == 0; }
};

template <class T>
using GitResult = std::expected<T, GitCommandError>;

/// A command prepared for command_output_with_timeout.
struct PreparedCommand {
    std::string program = "git";
    std::vector<std::string> args;
    std::filesystem::path cwd;
    /// Variables added to (or replacing in) the inherited environment, in
    /// order; git's configuration among them (GIT_CONFIG_PARAMETERS, and
    /// GIT_CONFIG_COUNT with its numbered keys and values) is added after
    /// the user's own, which stays.
    std::vector<std::pair<std::string, std::string>> env;
    /// git's standard input, written whole into a file before git starts
    /// (the null device when empty).
    std::string input;
    /// Whether git may start what the repository's configuration names (see
    /// read_guard.h); a program other than git runs as prepared.
    ConfiguredPrograms programs = ConfiguredPrograms::ByCommand;
    /// What git may do to the repository's index (see read_guard.h): a
    /// write's own look may do what the write's command does first.
    IndexUse index_use = IndexUse::Leave;
};

/// "10s", "1.5s", "500ms".
std::string format_deadline(Duration d);

/// Runs a prepared command under a deadline (at most the longest a recorded
/// run may have, pid_tracker::kLongestRunDeadline); display_args name it in
/// error and log texts. A git read runs guarded (guard_git_run); one the
/// guard refuses is not started (Refused).
GitResult<GitProcessOutput> command_output_with_timeout(PreparedCommand const& command, Duration deadline,
                                                        std::vector<std::string> const& display_args);

/// Receives standard output piece by piece, in order, as it is read.
using OutputSink = std::function<void(std::string_view piece)>;

/// command_output_with_timeout with standard output handed to sink as it
/// arrives instead of collected (stdout_bytes stays empty): the same
/// deadline, group kill and reaping; a change to the repository hands its
/// output file over once git has exited. What reached sink before a failure
/// is all there is of the output. A read whose reader has all it will
/// take (stop answers true, asked after each piece) is ended there and
/// answers Cancelled; a change to the repository is never stopped.
GitResult<GitProcessOutput> command_output_to_sink(PreparedCommand const& command, Duration deadline,
                                                   std::vector<std::string> const& display_args,
                                                   OutputSink const& sink, std::function<bool()> const& stop = {});

/// git with args in dir, 10 s.
GitResult<GitProcessOutput> run_git_output(std::filesystem::path const& dir, std::vector<std::string> const& args);
/// git with args in dir, 10 s, standard output to sink.
GitResult<GitProcessOutput> run_git_output_to_sink(std::filesystem::path const& dir,
                                                   std::vector<std::string> const& args, OutputSink const& sink);
/// git with args in dir under the caller's deadline.
GitResult<GitProcessOutput> run_git_output_with_timeout(std::filesystem::path const& dir,
                                                        std::vector<std::string> const& args, Duration deadline);
/// A network command: 60 s, and git may never ask for credentials interactively.
GitResult<GitProcessOutput> run_git_network_output(std::filesystem::path const& dir,
                                                   std::vector<std::string> const& args);

/// run_git_output for a query guarded whatever the command
/// (ConfiguredPrograms::Never); like every read it takes no optional lock
/// and writes no index of the repository's (read_guard.h). Output is
/// unchanged.
GitResult<GitProcessOutput> run_git_output_read_only(std::filesystem::path const& dir,
                                                     std::vector<std::string> const& args);

/// The record of one git run as the write commands use it.
struct GitRun {
    std::string stdout_text;  ///< decoded (lossy UTF-8) and trimmed
    std::string stderr_text;  ///< decoded and trimmed; the runner's error text on a runner failure
    bool success = false;     ///< exited normally with status 0
    std::optional<int> exit_code;
    bool exited_normally = false;
    std::optional<int> signal;  ///< the signal that ended git, where one did

    /// Why the run failed, never empty: git's standard error where it wrote
    /// one, else how it ended ("git was ended by SIGTERM", "git exited with
    /// status 1 and wrote no error"); empty only for a run that succeeded.
    std::string failure() const;
};

/// A runner's answer as a GitRun; a runner failure is an unsuccessful run
/// whose standard error is the failure's text.
GitRun to_git_run(GitResult<GitProcessOutput> const& out);
/// run_git_output as a GitRun; a runner failure is an unsuccessful run.
GitRun run_git_full(std::filesystem::path const& dir, std::vector<std::string> const& args);
/// The same under a deadline in whole seconds.
GitRun run_git_full_with_timeout(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                 std::uint64_t seconds);

/// True when a value from outside could be read by git as an option.
bool looks_like_option(std::string_view value);

}  // namespace ravel::git
