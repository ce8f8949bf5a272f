/*
 * Drives the process runner with real children: shell scripts for pipes, process groups and
 * deadlines, and git in temporary repositories for text forms, writes, input and run records. A
 * run yields either its output with an exit status or a GitCommandError, and the read functions
 * build on that result. CommitWithHook lets chosen shell lines run in the middle of a commit, so a
 * test can act while git is alive. RecordedRuns switches run recording on for the process and off
 * again in its destructor. Where timing matters, the children sleep far longer than the time
 * allowed, so a missed kill shows as a late or failed run.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/random.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "process/process_probe.h"
#include "process/run_records.h"
#include "support/git_repo.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::git {
namespace {

using namespace std::chrono_literals;
using test::GitRepo;
using test::TempDir;

// The script replaces git as the child, so a test decides exactly what is written and who stays
// alive. The argument list passed next to it in the calls is only the name the run goes by, which
// is why errors speak of "git fetch origin".
PreparedCommand sh(std::string script, std::filesystem::path cwd = "/") {
    return PreparedCommand{"/bin/sh", {"-c", std::move(script)}, std::move(cwd), {}};
}

// Gone, or a zombie waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
    auto dead = [pid] {
        // The state letter follows the command name, which is in parentheses and may itself
        // contain one, hence the search from the end. In "42 (sleep) Z 1" the last parenthesis is
        // at index 9 and the state at 11. An empty text counts as gone, because the entry
        // disappears once the process is reaped.
        std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    };
    // Polls up to 500 times at 10 ms, about 5 s in all, since a killed process takes a moment to
    // vanish. The result is taken afresh after the loop.
    for (int i = 0; i < 500 && !dead(); ++i) ::usleep(10000);
    return dead();
}

TEST(GitRunner, DeadlineTextsReadLikeDurations) {
    // Whole seconds stay seconds even at a minute, fractions lose their trailing zeros (2250ms
    // reads "2.25s"), and anything below one second is given in milliseconds, zero included.
    struct Case {
        Duration d;
        char const* text;
    } const cases[] = {{10s, "10s"}, {60s, "60s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {0ms, "0ms"}, {2250ms, "2.25s"}};
    for (auto const& c : cases) EXPECT_EQ(format_deadline(c.d), c.text);
    GitCommandError e{GitCommandError::Kind::TimedOut, {}, {"fetch", "origin"}, 10s};
    EXPECT_EQ(e.message(), "git timed out after 10s: git fetch origin");
}

TEST(GitRunner, TextFormsTrimAndOutputFormsKeepTheBytes) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write("a.txt", "a\n");
    repo.commit_all("one");
    auto index = dir / "private.index";
    GitReadOptions const on_index{.index_file = index};
    // A clean index: the name-only diff succeeds with nothing printed.
    EXPECT_EQ(read_git_output(repo.path(), {"diff", "--cached", "--name-only"}), "");
    // The private index file does not exist yet. Git takes a missing index as an empty one, and a
    // diff of the work tree against it has no tracked path to list.
    EXPECT_EQ(read_git_text(repo.path(), {"diff", "--name-only"}, on_index), "");
    // Trailing white space: trimmed by the text form, on a private index too,
    // kept by the output form.
    std::vector<std::string> echo = {"-c", "alias.say=!printf ' hi  \\n\\n'", "say"};
    // Git runs an alias that starts with "!" through the shell, so the output is exactly the 7
    // bytes printf writes. The text form trims both ends, the leading space too.
    EXPECT_EQ(read_git_text(repo.path(), echo), "hi");
    EXPECT_EQ(read_git_output(repo.path(), echo), " hi  \n\n");
    EXPECT_EQ(read_git_text(repo.path(), echo, on_index), "hi");
    // A non-zero exit is no text, but the runner hands over the status.
    auto unread = read_git_text(repo.path(), {"rev-parse", "--verify", "no-such-ref"});
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code, 128);
    // At this level any exit is a result, 128 included; an error would mean that the run itself
    // failed. The read above is stricter and makes no answer of the same status.
    auto out = run_git_output(repo.path(), {"rev-parse", "--verify", "no-such-ref"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 128);
    EXPECT_FALSE(out->stderr_bytes.empty());
    // Invalid UTF-8 is replaced in the text, never an error; the output form
    // keeps the bytes.
    std::vector<std::string> bad = {"-c", "alias.bad=!printf 'a\\377b'", "bad"};
    // Octal 377 is the byte 0xFF, which never occurs in UTF-8, and EF BF BD is the replacement
    // character U+FFFD. The literal is split because a "b" directly after \xBD would be read as
    // another hexadecimal digit.
    EXPECT_EQ(read_git_text(repo.path(), bad), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(read_git_output(repo.path(), bad), "a\377b");
}

TEST(GitRunner, StartFailuresAreSpawnErrors) {
    auto out = run_git_output("/no/such/directory/anywhere", {"status"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GitCommandError::Kind::Spawn);
    EXPECT_EQ(out.error().message(), "failed to run git: No such file or directory (os error 2)");
    // A private index must not change how a failed start is reported: with or without one, the
    // read's cause is Runner and the runner's own error is kept inside it.
    for (auto const& options : {GitReadOptions{}, GitReadOptions{.index_file = "/tmp/x.index"}}) {
        SCOPED_TRACE(options.index_file.string());
        auto read = read_git_text("/no/such/directory/anywhere", {"status"}, options);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().cause, GitNoAnswer::Cause::Runner);
        ASSERT_TRUE(read.error().runner);
        EXPECT_EQ(read.error().runner->kind, GitCommandError::Kind::Spawn);
    }
}

TEST(GitRunner, DeadlineKillsTheWholeGroup) {
    TempDir dir;
    auto pidfile = dir / "grandchild.pid";
    auto started = std::chrono::steady_clock::now();
    // The shell's wait keeps it running past the 300 ms, and the sleep is its child, a grandchild
    // of the test. Killing the shell alone would leave that sleep behind for 30 s, which the check
    // of its pid would show.
    auto out = command_output_with_timeout(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"), 300ms,
                                           {"fetch", "origin"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "git timed out after 300ms: git fetch origin");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(process_gone(std::stoi(test::read_text(pidfile))));
}

TEST(GitRunner, ZeroDeadlineEndsARunningChildAtTheFirstPoll) {
    // The deadline has already passed when the child starts. The run still has to end as TimedOut,
    // with the text "0ms", and not as a failed start or as a run without a deadline.
    auto out = command_output_with_timeout(sh("sleep 5"), 0ms, {"status"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GitCommandError::Kind::TimedOut);
    EXPECT_EQ(out.error().message(), "git timed out after 0ms: git status");
}

TEST(GitRunner, ProcessesLeftInTheGroupAreKilledAfterANormalExit) {
    TempDir dir;
    auto pidfile = dir / "left.pid";
    // The background sleep keeps both pipes open; killing the group ends it.
    auto started = std::chrono::steady_clock::now();
    // There is no wait here, so the shell exits at once while the sleep still holds its pipes. A
    // runner that read to the end of file without killing the group first would sit until its 10 s
    // deadline and lose a good answer.
    auto out = command_output_with_timeout(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; echo done"), 10s,
                                           {"status"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, "done\n");
    EXPECT_TRUE(out->success());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(process_gone(std::stoi(test::read_text(pidfile))));
}

TEST(GitRunner, DrainAfterExitIsBoundedByTheDeadline) {
    TempDir dir;
    auto pidfile = dir / "escaped.pid";
    // A descendant that left the group keeps standard output open.
    auto started = std::chrono::steady_clock::now();
    std::string p = "'" + pidfile.string() + "'";
    // setsid puts the inner shell into a session and group of its own, out of reach of a group
    // kill. It gets the pid file's path as $0, and exec keeps its pid for the sleep. The outer
    // shell loops until that file has content, so it cannot exit before the escape has happened.
    auto out = command_output_with_timeout(
        sh("setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' " + p + " & while [ ! -s " + p +
           " ]; do :; done; echo partial"),
        700ms, {"status"});
    auto took = std::chrono::steady_clock::now() - started;
    // The pid is read and the process killed before the first assertion that can end the test;
    // otherwise a failure would leave the sleep running.
    pid_t escaped = std::stoi(test::read_text(pidfile));
    ::kill(escaped, SIGKILL);
    // The shell itself exited normally, but the end of standard output never came. The output
    // cannot be known to be complete, so the run is a timeout and "partial" is not handed over as
    // an answer.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GitCommandError::Kind::TimedOut);
    EXPECT_LT(took, 5s);
}

TEST(GitRunner, BothPipesAreDrainedAtOnce) {
    // Standard error is written first and is far larger than a pipe holds. A reader that waited
    // for the end of standard output before turning to the other pipe would wait forever, with the
    // child blocked on its write.
    auto out = command_output_with_timeout(
        sh("head -c 5000000 /dev/zero >&2; head -c 3000000 /dev/zero; echo end >&2"), 20s, {"big"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_bytes.size(), 3000000u);
    // The 5000000 zero bytes and the 4 bytes of "end\n".
    EXPECT_EQ(out->stderr_bytes.size(), 5000004u);
}

// A read's standard error is kept to its first 4 MiB and its last 4 to 8
// MiB, the cut marked: git complaining about each of thousands of long
// paths costs the application no more, and its first and last words (the
// fatal one) stay.
TEST(GitRunner, AFloodOfStandardErrorKeepsItsFirstAndLastWords) {
    // At 40000000 bytes the flood is well over the 12 MiB that can be kept at most, so a cut has
    // to happen. The tr turns the zero bytes into letters, which lets the checks see what stands
    // on each side of the kept ends.
    auto out = command_output_with_timeout(
        sh("echo first >&2; head -c 40000000 /dev/zero | tr '\\0' e >&2; echo last >&2; echo out"), 60s,
        {"flood"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->stdout_bytes, "out\n");
    std::string const& err = out->stderr_bytes;
    EXPECT_TRUE(err.starts_with("first\neee")) << err.substr(0, 20);
    EXPECT_TRUE(err.ends_with("eeelast\n")) << err.substr(err.size() - 20);
    std::string_view const mark = "\n[... git's standard error is cut here ...]\n";
    auto const cut = err.find(mark);
    // The mark follows directly after the kept head, so it stands at offset 4 << 20 = 4194304. The
    // search after it checks that the output was cut in one place only.
    EXPECT_EQ(cut, std::size_t{4} << 20);
    EXPECT_EQ(err.find(mark, cut + 1), std::string::npos);
    std::size_t const tail = err.size() - cut - mark.size();
    EXPECT_GE(tail, std::size_t{4} << 20);
    // The tail may run over its 8 MiB by one read of 65536 bytes, so the largest accepted size is
    // 8388608 + 65536 = 8454144.
    EXPECT_LE(tail, (std::size_t{8} << 20) + 65536);
}

// Output handed to a sink arrives in pieces no larger than one read, in
// order, and is never collected as well; what a command printed before its
// deadline reaches the sink, and the run still ends as timed out.
TEST(GitRunner, ASinkTakesTheOutputAsItArrives) {
    struct Case {
        char const* what;
        std::string script;
        Duration deadline;
        std::size_t bytes;
        std::optional<GitCommandError::Kind> failure;
    } const cases[] = {
        {"a large output", "head -c 8000000 /dev/zero; echo done >&2", 20s, 8000000, std::nullopt},
        {"an output cut by the deadline", "printf early; exec sleep 30", 2s, 5, GitCommandError::Kind::TimedOut},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string received;
        std::size_t largest = 0;
        auto out = command_output_to_sink(sh(c.script), c.deadline, {"diff"}, [&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            received.append(piece);
        });
        EXPECT_EQ(received.size(), c.bytes);
        // At 65536 bytes a piece, the 8000000 bytes need at least 123 calls, so the first row
        // cannot pass if the output is gathered and handed over in one go.
        EXPECT_LE(largest, 65536u);
        if (c.failure) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().kind, *c.failure);
            EXPECT_EQ(received, "early");
        } else {
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_TRUE(out->stdout_bytes.empty());
            EXPECT_EQ(out->stderr_bytes, "done\n");
        }
    }
}

// A repository whose commits run a pre-commit hook of the given lines: a
// commit changes the repository, so its output goes into files.
struct CommitWithHook {
    // The order of the members matters: repo is made inside dir, and both exist before the
    // constructor body writes the hook into the repository's .git folder.
    TempDir dir;
    GitRepo repo{dir / "r"};
    explicit CommitWithHook(std::string const& lines) {
        auto const hook = repo.path() / ".git" / "hooks" / "pre-commit";
        test::write_text(hook, "#!/bin/sh\n" + lines + "\n");
        // Git skips a hook that is not executable. Without this the commit would succeed without
        // running the lines, and what a test expects of them would not happen.
        std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    }
    // --allow-empty lets the commit go through with no files written. The hook's failure comes
    // back as an exit code in the output; an error means that git did not start or did not end in
    // time.
    GitResult<GitProcessOutput> commit(Duration deadline) {
        return run_git_output_with_timeout(repo.path(), {"commit", "-q", "--allow-empty", "-m", "m"}, deadline);
    }
};

// A change to the repository writes into a file; its sink gets the file's
// bytes once git has exited, as the collecting form gets them.
TEST(GitRunner, AWritesOutputReachesItsSink) {
    CommitWithHook fixture("exit 0");
    std::string received;
    // Unlike the fixture's commit() this one leaves out -q, because the summary line git prints,
    // with the commit's subject in it, is the output the sink has to receive.
    auto out = command_output_to_sink(PreparedCommand{"git", {"commit", "--allow-empty", "-m", "through the sink"},
                                                      fixture.repo.path(), {}},
                                      10s, {"commit"}, [&](std::string_view piece) { received.append(piece); });
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->success());
    EXPECT_TRUE(out->stdout_bytes.empty());
    EXPECT_NE(received.find("through the sink"), std::string::npos) << received;
}

TEST(GitRunner, AWriteHandsOverItsWholeOutputAndStatus) {
    // The hook's own status does not reach the caller: git commit exits with 1 when the hook exits
    // with 3. The sizes are lower bounds, since git may add words of its own to standard error.
    struct Case {
        char const* hook;
        int code;
        std::size_t stderr_size;  ///< at least
    } const cases[] = {
        {"head -c 5000000 /dev/zero >&2", 0, 5000000},
        {"head -c 3000000 /dev/zero; exit 3", 1, 3000000},  // a hook's output goes to git's standard error
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.hook);
        CommitWithHook fixture(c.hook);
        auto out = fixture.commit(30s);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->code, c.code);
        EXPECT_GE(out->stderr_bytes.size(), c.stderr_size);
        // Each row starts from a repository without commits, so HEAD resolves only if this commit
        // was made. The check ties the reported status to what really happened in the repository.
        EXPECT_EQ(fixture.repo.try_git({"rev-parse", "-q", "--verify", "HEAD"}).code == 0, c.code == 0);
    }
}

TEST(GitRunner, AWriteIsNotHeldByADescendantThatLeftItsGroup) {
    TempDir dir;
    auto pidfile = dir / "escaped.pid";
    std::string p = "'" + pidfile.string() + "'";
    // The escaped process keeps git's standard error open for 30 s.
    CommitWithHook fixture("setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' " + p + " & while [ ! -s " + p +
                           " ]; do :; done; echo checked >&2");
    // The deadline is shorter than the escaped sleep. A runner that waited for standard error to
    // close, as it does for a read's pipes, would time out here; a write's output is in a file
    // that can be read as soon as git has exited.
    auto out = fixture.commit(20s);
    ::kill(std::stoi(test::read_text(pidfile)), SIGKILL);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->success());
    EXPECT_NE(out->stderr_bytes.find("checked\n"), std::string::npos);
}

TEST(GitRunner, ATimedOutWriteHasItsGroupKilled) {
    TempDir dir;
    auto pidfile = dir / "hook-child.pid";
    // The hook waits for its sleeping child, so git cannot finish within the deadline. Git, the
    // hook and the sleep share one group, and the recorded pid belongs to the innermost of them.
    CommitWithHook fixture("sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
    auto out = fixture.commit(3s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "git timed out after 3s: git commit -q --allow-empty -m m");
    // On a machine slow enough that the deadline came before the hook ran,
    // there was no child to kill.
    if (std::filesystem::exists(pidfile)) {
        EXPECT_TRUE(process_gone(std::stoi(test::read_text(pidfile))));
    }
    // Git was ended while it still waited for the hook, which runs before the commit is written,
    // so HEAD must not exist.
    EXPECT_NE(fixture.repo.try_git({"rev-parse", "-q", "--verify", "HEAD"}).code, 0);
}

// This process records its git runs in a data folder of its own while the
// object lives, as the application does from its start: through the start
// gate beside the tests, or without one where it is missing.
struct RecordedRuns {
    // Recording is a setting of the whole process, so two of these must not be alive at once. The
    // members are in order of need: context takes its paths from dir.
    TempDir dir;
    pid_tracker::TrackerContext context{pid_tracker::TrackerPaths::under(dir / "data"),
                                        {uuid_v4(), {static_cast<std::uint32_t>(::getpid()),
                                                     proc::birth_identity(::getpid()).value_or("")}}};
    explicit RecordedRuns(bool through_gate) {
        // A missing gate is a failure even when the runs are to go without one. EXPECT is used
        // here because GoogleTest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        auto gate = pid_tracker::start_gate_beside_executable();
        EXPECT_TRUE(gate) << "ravelthorn-run-gate is not built beside the tests";
        auto active = pid_tracker::activate_run_records(context, through_gate ? gate : std::nullopt);
        EXPECT_TRUE(active) << active.error().message();
    }
    // The body runs before the members are destroyed, so recording has stopped by the time the
    // data folder's TempDir goes.
    ~RecordedRuns() { pid_tracker::deactivate_run_records(); }
    std::filesystem::path file() const {
        return pid_tracker::run_records_dir(context.paths) / pid_tracker::run_file_name(context.owner.process);
    }
    // Takes text and not a path, so that a copy of the run file made earlier, during a run, is
    // parsed the same way as the file as it is now. A text that does not parse fails the test and
    // yields no runs.
    static std::vector<pid_tracker::RecordedRunEntry> runs_in(std::string const& text) {
        auto parsed = pid_tracker::parse_run_file(text);
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed ? parsed->runs : std::vector<pid_tracker::RecordedRunEntry>{};
    }
    std::vector<pid_tracker::RecordedRunEntry> runs() const { return runs_in(test::read_text(file())); }
};

// While git runs, its group is in the instance's run file (its leader is
// git itself, its deadline the run's); once the run is over it is not.
TEST(GitRunner, ARecordedRunIsInTheRunFileExactlyWhileGitRuns) {
    for (bool const through_gate : {true, false}) {
        SCOPED_TRACE(through_gate ? "through the start gate" : "without a gate");
        RecordedRuns recorded(through_gate);
        auto const seen = recorded.dir / "seen";
        auto const group = recorded.dir / "group";
        auto const leader = recorded.dir / "leader";
        // The hook runs while git waits for it, which makes it a view of the run from inside. The
        // fifth field of its stat line is its process group; it saves that number, the command
        // line of the process with that pid, and a copy of the run file at that moment.
        CommitWithHook fixture(fmt::format("read -r _ _ _ _ g _ < /proc/$$/stat; echo $g > '{}'; "
                                           "tr '\\0' ' ' < /proc/$g/cmdline > '{}'; cat '{}' > '{}'",
                                           group.string(), leader.string(), recorded.file().string(), seen.string()));
        auto const before = pid_tracker::boot_clock_ns();
        auto out = fixture.commit(7s);
        ASSERT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error().message());
        auto const during = RecordedRuns::runs_in(test::read_text(seen));
        ASSERT_EQ(during.size(), 1u);
        // A group's id is the pid of its leader, so the number the hook read from its own stat
        // line has to be the leader in the record.
        EXPECT_EQ(during[0].leader.pid, static_cast<std::uint32_t>(std::stoul(test::read_text(group))));
        EXPECT_EQ(during[0].deadline, 7s);
        EXPECT_GE(during[0].started_ns, before);
        // The command line's arguments each end in a zero byte, which the hook turned into a
        // space, hence the space at the end. Through the gate, this also shows that the leader is
        // git by then and no longer the gate.
        EXPECT_EQ(test::read_text(leader), "git commit -q --allow-empty -m m ");
        EXPECT_TRUE(recorded.runs().empty());
    }
}

// A recorded run, through the gate or not, answers as an unrecorded one
// does: its output and status, its input, its deadline with its group
// killed, and the texts of a git that could not start.
TEST(GitRunner, ARecordedRunAnswersAsAnUnrecordedOne) {
    enum class Mode { Unrecorded, Gated, Ungated };
    for (Mode const mode : {Mode::Unrecorded, Mode::Gated, Mode::Ungated}) {
        SCOPED_TRACE(mode == Mode::Unrecorded ? "unrecorded" : mode == Mode::Gated ? "gated" : "ungated");
        // Declared first in the loop body, so it is destroyed last: recording covers everything
        // the round does and is off again before the next mode begins. In the unrecorded round it
        // stays empty.
        std::optional<RecordedRuns> recorded;
        if (mode != Mode::Unrecorded) recorded.emplace(mode == Mode::Gated);
        TempDir dir;

        CommitWithHook fixture("echo hooked >&2; exit 0");
        auto committed = fixture.commit(10s);
        ASSERT_TRUE(committed) << committed.error().message();
        EXPECT_TRUE(committed->success());
        EXPECT_NE(committed->stderr_bytes.find("hooked"), std::string::npos);

        std::string const blob(300000, 'x');
        test::write_text(dir / "blob", blob);
        // The last field is the child's standard input. At 300000 bytes it is more than a pipe
        // holds by default, so it has to be fed while the child reads.
        PreparedCommand hash{"git", {"hash-object", "--stdin"}, fixture.repo.path(), {}, blob};
        auto hashed = command_output_with_timeout(hash, 30s, hash.args);
        ASSERT_TRUE(hashed && hashed->success());
        // Hashing the same bytes from a file gives the expected id. The helper's result comes
        // without its final newline, so one is added to match the raw output.
        EXPECT_EQ(hashed->stdout_bytes, fixture.repo.git({"hash-object", (dir / "blob").string()}) + "\n");

        auto pidfile = dir / "grandchild.pid";
        auto timed_out = command_output_with_timeout(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"),
                                                     500ms, {"fetch", "origin"});
        ASSERT_FALSE(timed_out);
        EXPECT_EQ(timed_out.error().message(), "git timed out after 500ms: git fetch origin");
        if (std::filesystem::exists(pidfile)) {
            EXPECT_TRUE(process_gone(std::stoi(test::read_text(pidfile))));
        }

        auto missing = run_git_output("/no/such/directory/anywhere", {"status"});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "failed to run git: No such file or directory (os error 2)");
        // Written without execute permission, so the directory is fine and starting the program is
        // what fails, with error 13. The text has to be the same in all three modes, the one with
        // a gate in between included.
        test::write_text(dir / "not-a-program", "#!/bin/sh\n");
        auto refused = command_output_with_timeout(PreparedCommand{(dir / "not-a-program").string(), {}, "/", {}},
                                                   10s, {"status"});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, GitCommandError::Kind::Spawn);
        EXPECT_EQ(refused.error().message(), "failed to run git: Permission denied (os error 13)");

        // Also covers the runs that failed to start and the one that was killed: none of them may
        // leave its entry behind.
        if (recorded) {
            EXPECT_TRUE(recorded->runs().empty());
        }
    }
}

// Where a run cannot be recorded (every slot of the run file taken, its
// disk full), a read goes on and answers what git says, the fact told once;
// a change to the repository is not started, and its error says why.
TEST(GitRunner, WithoutRoomToRecordARunReadsGoOnAndChangesAreRefused) {
    TempDir dir;
    test::SmallVolume const volume(dir / "data", 256u << 10);
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small data folder: " << volume.why_unmounted();
    // The repository lies beside the small volume and not on it, so git itself has room to write.
    // Whatever is refused later is refused for want of a record.
    GitRepo repo(dir / "repo");
    repo.write("a.txt", "a\n");
    repo.commit_all("first");

    pid_tracker::AppOwnerIdentity const owner{
        uuid_v4(), {static_cast<std::uint32_t>(::getpid()), proc::birth_identity(::getpid()).value_or("")}};
    // Built by hand and not activated yet, because the test needs the object to use up the slots
    // itself before the runner sees it.
    auto records = pid_tracker::RunRecords::create(pid_tracker::TrackerPaths::under(volume.path()), owner,
                                                   pid_tracker::start_gate_beside_executable());
    ASSERT_TRUE(records) << records.error().message();
    // The disk is filled only after the run file has been created, so the file exists but cannot
    // grow. The loop below then takes the slots it already has.
    ASSERT_TRUE(volume.fill_leaving(0));
    std::vector<pid_tracker::RecordedRun> taken;
    // The pids and birth identities are made up and differ from one another, so each call asks for
    // a slot of its own. The loop ends at the first refusal, and the limit of 1000 turns a disk
    // that never refuses into a failure instead of an endless loop.
    for (std::uint32_t pid = 100;; ++pid) {
        auto run = (*records)->record({{pid, fmt::format("proc-linux-start:b:{}", pid)}, 1, 10s});
        if (!run) break;
        // The handles are held until the test ends, so that no slot can come free while the runs
        // below look for one.
        taken.push_back(std::move(*run));
        ASSERT_LT(taken.size(), 1000u) << "the full disk never refused a slot";
    }
    pid_tracker::use_run_records(*records);
    test::WarningCapture warnings;

    // Three reads, so that a notice given on each run would show up more than once in the captured
    // warnings.
    for (int i = 0; i < 3; ++i) {
        auto read = run_git_output(repo.path(), {"rev-parse", "--is-inside-work-tree"});
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->stdout_bytes, "true\n");
    }
    EXPECT_TRUE(check_work_tree(repo.path()).readable());
    auto write = run_git_output(repo.path(), {"branch", "made"});
    // Recording is switched off before the assertions on the write, so that a failure there does
    // not leave the full records in use for later tests. The git call that looks for the branch
    // then also runs without them.
    pid_tracker::deactivate_run_records();
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind, GitCommandError::Kind::Spawn);
    EXPECT_NE(write.error().message().find("could not record the git run"), std::string::npos)
        << write.error().message();
    // The error alone would not show that git was held back. Had it run and only been reported as
    // failed, the branch would be there.
    EXPECT_EQ(repo.git({"branch", "--list", "made"}), "") << "git ran unrecorded";

    auto const told = warnings.text();
    EXPECT_NE(told.find("unrecorded"), std::string::npos) << told;
    // The first and the last place where the word occurs are the same, so it was said exactly
    // once.
    EXPECT_EQ(told.find("unrecorded"), told.rfind("unrecorded")) << told;
}

TEST(GitRunner, InputReachesGitWhole) {
    TempDir dir;
    GitRepo repo(dir / "r");
    std::string const head = repo.commit_all("one");
    // A write: every line of a list far larger than a pipe holds is applied.
    std::string lines;
    // A line is 64 bytes with a 40-character id, so the 2000 lines come to 128000 bytes, about
    // twice the default capacity of a Linux pipe.
    for (int i = 0; i < 2000; ++i) lines += fmt::format("create refs/tags/t{:04} {}\n", i, head);
    PreparedCommand refs{"git", {"update-ref", "--stdin"}, repo.path(), {}, lines};
    auto updated = command_output_with_timeout(refs, 30s, refs.args);
    ASSERT_TRUE(updated && updated->success()) << (updated ? updated->stderr_bytes : updated.error().message());
    std::string const tags = repo.git({"tag", "--list"});
    // The helper drops the final newline, so 2000 tags are parted by 1999 newlines and one is
    // added back.
    EXPECT_EQ(std::count(tags.begin(), tags.end(), '\n') + 1, 2000);
    // A read.
    std::string const blob(3000000, 'x');
    test::write_text(dir / "blob", blob);
    // Without -w, hash-object stores nothing, so this goes the way of a read, with input fed while
    // the output is drained. An id equal to the one for the file shows that no byte was lost or
    // changed.
    PreparedCommand hash{"git", {"hash-object", "--stdin"}, repo.path(), {}, blob};
    auto hashed = command_output_with_timeout(hash, 30s, hash.args);
    ASSERT_TRUE(hashed && hashed->success());
    EXPECT_EQ(hashed->stdout_bytes, repo.git({"hash-object", (dir / "blob").string()}) + "\n");
}

TEST(GitRunner, NetworkCommandsNeverPromptAndIndexRunsUseTheirIndex) {
    TempDir dir;
    GitRepo repo(dir / "r");
    // The alias has git run env, so the output is the environment git itself was given. Each
    // variable is searched for with its newline, so the whole value has to match.
    auto net = run_git_network_output(repo.path(), {"-c", "alias.showenv=!env", "showenv"});
    ASSERT_TRUE(net);
    for (char const* var : {"GIT_TERMINAL_PROMPT=0\n", "GCM_INTERACTIVE=Never\n", "SSH_ASKPASS_REQUIRE=never\n"})
        EXPECT_NE(net->stdout_bytes.find(var), std::string::npos) << var;
    // An ordinary local run must not carry the network settings, so they have to be added for each
    // command and not set once for the whole process.
    auto plain = run_git_output(repo.path(), {"-c", "alias.showenv=!env", "showenv"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->stdout_bytes.find("GIT_TERMINAL_PROMPT"), std::string::npos);
    auto shown = read_git_output(repo.path(), {"-c", "alias.showenv=!env", "showenv"}, {.index_file = dir / "p.index"});
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_NE(shown->find("GIT_INDEX_FILE=" + (dir / "p.index").string()), std::string::npos);
}

TEST(GitRunner, RunRecordsCarryTheRunnerErrorText) {
    TempDir dir;
    GitRepo repo(dir / "r");
    auto ok = run_git_full(repo.path(), {"rev-parse", "--is-inside-work-tree"});
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(ok.stdout_text, "true");
    EXPECT_EQ(ok.exit_code, 0);
    auto failed = run_git_full(repo.path(), {"rev-parse", "--verify", "nothing"});
    EXPECT_FALSE(failed.success);
    // Tells git ending by itself with status 128 apart from a git that never started, as in the
    // next run. There the runner's error text takes the place of standard error, so a reader of
    // the record still finds a reason.
    EXPECT_TRUE(failed.exited_normally);
    EXPECT_EQ(failed.exit_code, 128);
    auto missing = run_git_full(dir / "missing", {"status"});
    EXPECT_FALSE(missing.success);
    EXPECT_FALSE(missing.exited_normally);
    EXPECT_EQ(missing.stderr_text, "failed to run git: No such file or directory (os error 2)");
}

TEST(GitRunner, OptionLikeRevisionsAreNeverPassedToGit) {
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.write("a", "a");
    std::string head = repo.commit_all("one");
    EXPECT_EQ(read_object_id(repo.path(), "HEAD", "commit"), head);
    // An abbreviated id is accepted and comes back in full, so callers can compare ids without
    // caring how the revision was written.
    EXPECT_EQ(read_object_id(repo.path(), head.substr(0, 10), "commit"), head);
    // A value that looks like an option, an empty one and a name that does not exist all give the
    // same result: an absence, not an error. A caller therefore needs no check of its own before
    // asking.
    for (std::string bad : std::vector<std::string>{"--output=" + (dir / "written").string(), "-h", "--all", "", "no-such-ref"}) {
        SCOPED_TRACE(bad);
        auto const named = read_object_id(repo.path(), bad, "commit");
        ASSERT_TRUE(named) << named.error().message();
        EXPECT_EQ(*named, std::nullopt);
    }
    // A git command that took the first value as its --output option would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir / "written"));
}

}  // namespace
}  // namespace ravel::git
