// The one way a reader asks git something: the answer git gave, or why git gave
// none. "Git answered nothing" (an empty listing, no such ref) and "git gave no
// answer" (it could not start, was refused, not contained or killed, ran past
// its deadline, wrote more than its reader holds, or failed with words that
// answer nothing, such as "fatal: Out of memory" or a git that could not load)
// are different results here, so no view or write ever takes the second for the
// first: an empty value only ever comes from git's own answer.
//
// Every read of this folder goes through here, and every view answers git's
// truth or such an error; the absences the views take from git's exits are
// named once (exit_answers.h). No reader has a form that gives an empty value
// for a run that gave no answer: the runner's own forms (run_git_output and its
// kin, and GitRun for a write's own runs) hand over the run as it ended, and a
// log line or error that ends with a run's failure names it (GitRun::failure,
// op_error_text). A read prepared in full (a write's own look with
// ConfiguredPrograms::AsGit, the snapshot's private-index runs, the guard's
// listing of a configuration) is held within the same bound (read_prepared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git_operation.h"
#include "git/git_runner.h"

namespace ravel::git {

/// The most of git's standard output a reader holds unless it names another
/// bound: the status view's listing bound.
inline constexpr std::size_t kGitReadBound = std::size_t{64} << 20;

/// A bound as a reader names it: "64 MiB" for whole MiB, else "N bytes".
std::string byte_count_text(std::uint64_t bytes);

/// An exit other than 0 that a reader takes for git's answer (no such ref,
/// no upstream, a detached HEAD): the status, and words git's standard error
/// then holds. Empty words: git wrote no "fatal:" or "error:" line. Any
/// other failure of the same status (out of memory, a damaged repository)
/// is no answer.
struct GitExitAnswer {
    int code = 1;
    std::string_view words;

    /// Whether a run that exited with code and wrote err is this answer.
    bool matches(int exit_code, std::string_view err) const;
};

/// How a read runs: its deadline, the bound of what it holds, and what else
/// it takes for an answer.
struct GitReadOptions {
    Duration deadline = kGitDeadline;
    /// The most bytes of standard output held; past it the read is no answer.
    std::size_t bound = kGitReadBound;
    /// Guarded whatever the command (ConfiguredPrograms::Never). Every read
    /// leaves the repository's index as it is (read_guard.h).
    bool leave_untouched = false;
    /// A private index file the read runs against (guarded whatever the
    /// command, without optional locks).
    std::filesystem::path index_file;
    /// Whether git may start what the repository's configuration names (a
    /// write's own look at its checkout runs as git runs:
    /// ConfiguredPrograms::AsGit); leave_untouched and an index file make
    /// the read guarded whatever this says.
    ConfiguredPrograms programs = ConfiguredPrograms::ByCommand;
    /// What git may do to the repository's index: a read leaves it alone; a
    /// write's own look may do what the write's command does first, under
    /// git's own lock (IndexUse::AsWritesCommand, read_guard.h).
    IndexUse index_use = IndexUse::Leave;
    /// Variables added to the run's environment.
    std::vector<std::pair<std::string, std::string>> env;
    /// git's standard input.
    std::string input;
    /// Exits other than 0 that answer. Where one names words, git speaks
    /// English for the run (LC_ALL=C), so the words can be matched.
    std::vector<GitExitAnswer> answers;
};

/// Why a read has no answer.
struct GitNoAnswer {
    enum class Cause {
        Runner,   ///< the runner ended or refused it (runner holds why)
        Signal,   ///< git was ended by a signal
        Exit,     ///< git exited with a status and words that answer nothing
        TooLong,  ///< git wrote more than the reader holds
    };
    Cause cause = Cause::Runner;
    std::vector<std::string> args;          ///< the command as asked
    std::optional<GitCommandError> runner;  ///< Runner
    int signal = 0;                         ///< Signal
    int code = 0;                           ///< Exit
    std::string words;                      ///< Exit: git's standard error, trimmed and cut
    std::size_t bound = 0;                  ///< TooLong

    /// Why, in a few words: "git was ended by SIGKILL", "git exited with
    /// status 128: fatal: Out of memory", "git wrote more than 64 MiB", or
    /// the runner's error.
    std::string why() const;
    /// "git log --max-count=5 gave no answer: " and why().
    std::string message() const;
    /// The read guard's reason where it refused the run before git started.
    std::optional<std::string> guard_refusal() const;
    /// A write's refusal: kind unknown, message() then "Nothing was changed."
    GitOpError refusal() const;
};

template <class T>
using GitRead = std::expected<T, GitNoAnswer>;

/// A run git answered: its exit status (0, or one of the reader's answers)
/// and what it wrote (standard output as bytes).
struct GitReply {
    int code = 0;
    std::string out;
    std::string err;

    /// Standard output as text: lossy UTF-8, trimmed.
    std::string text() const;
};

/// The reply of a finished run as a reader takes it: an exit of 0 or one of
/// answers; anything else (the runner's error, a signal, another exit) is
/// no answer. Output past bound is no answer.
GitRead<GitReply> git_reply(GitResult<GitProcessOutput> run, std::vector<std::string> const& args,
                            std::vector<GitExitAnswer> const& answers = {}, std::size_t bound = kGitReadBound);

/// Runs a read of git in dir.
GitRead<GitReply> read_git(std::filesystem::path const& dir, std::vector<std::string> const& args,
                           GitReadOptions const& options = {});
/// The same with standard output handed to sink as it is read (the reply's
/// out stays empty); the read ends with no answer once more than the bound
/// has reached sink.
GitRead<GitReply> read_git_to_sink(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                   OutputSink const& sink, GitReadOptions const& options = {});

/// Runs a command prepared in full (its program, environment and
/// programs as given) under deadline: git's answer (an exit of 0 or one of
/// answers) with its standard output whole, or why it gave none.
GitRead<GitReply> read_prepared(PreparedCommand const& command, Duration deadline,
                                std::vector<GitExitAnswer> const& answers = {}, std::size_t bound = kGitReadBound);

/// git's whole standard output, as bytes, where it exited 0.
GitRead<std::string> read_git_output(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                     GitReadOptions const& options = {});
/// git's standard output as text (lossy UTF-8, trimmed; possibly empty),
/// where it exited 0.
GitRead<std::string> read_git_text(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                   GitReadOptions const& options = {});
/// The NUL-separated paths git printed, each decoded (lossy UTF-8; empty
/// pieces left out), where it exited 0 or with one of options.answers.
GitRead<std::vector<std::string>> read_git_paths(std::filesystem::path const& dir,
                                                 std::vector<std::string> const& args,
                                                 GitReadOptions const& options = {});
/// A lookup: git's text where it exited 0, none where it answered with
/// absent (for example "rev-parse --verify --quiet" of a ref that is not
/// there: status 1, no words).
GitRead<std::optional<std::string>> read_git_lookup(std::filesystem::path const& dir,
                                                    std::vector<std::string> const& args, GitExitAnswer absent,
                                                    GitReadOptions options = {});

/// The full object id revision names after peeling to kind ("commit",
/// "tree"), or none where git says there is no such object. A revision that
/// looks like an option names nothing (git is not run).
GitRead<std::optional<std::string>> read_object_id(std::filesystem::path const& dir, std::string_view revision,
                                                   std::string_view kind);

}  // namespace ravel::git
