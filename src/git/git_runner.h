// The one runner for the git command line: every git child gets a deadline,
// its own process group (killed after every run) and its whole standard
// input before it starts; a change to the repository writes its output into
// files, so it finishes as git alone would if the application dies, while a
// read's outputs are pipes drained at once; a read never starts a program
// the repository's configuration names.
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

/// run_git_output for a query that must leave the repository as it is: git
/// takes no optional lock (GIT_OPTIONAL_LOCKS=0), so a status or diff does
/// not write a refreshed index back, and runs guarded whatever the command.
/// Output is unchanged.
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
