// The scenario engine of the fake agent CLIs used by the tests: a program
// that stands in for an agent CLI plays a scenario file step by step, talking
// JSON lines on its standard streams, while it records what it was given.
//
// Scenario file: JSON lines, one step object per line; blank lines and lines
// whose first non-blank character is '#' are skipped. A step is named by its
// first key. Steps of every fake (the engine's own):
//
//   {"emit": {...}}            writes the object as one compact JSON line on
//                              stdout; every string in it gets ${var}
//                              substitution
//   {"emit_raw": "text"}       writes the text (substituted) and a line feed
//   {"emit_hex": "7b ff 7d"}   writes the bytes given in hexadecimal (blanks
//                              between them ignored) and a line feed; for
//                              output that is not text, which JSON cannot hold
//   {"emit_fixture": "name.jsonl", "session_id": "cli-abc"}
//                              replays a captured transcript line by line;
//                              with "session_id" every "session_id" member at
//                              any depth is rewritten. A relative name is
//                              looked up in $<PREFIX>FIXTURES, then beside the
//                              scenario file. Lines that are not JSON go out
//                              unchanged.
//   {"stderr": "text"}         writes the text and a line feed on stderr
//   {"sleep_ms": 250}
//   {"expect": "line", "match": {...}, "save_as": "x", "timeout_ms": 30000}
//                              waits for the next stdin JSON line that holds
//                              the match object as a subset (members compared
//                              recursively; arrays and scalars exactly); lines
//                              that do not match stay queued for later expects
//   {"spawn": "command"}       starts /bin/sh -c command in our process group
//   {"spawn_setsid": "command"} the same in a new session (outside our group);
//                              both set ${spawned_pid} and record the pid; the
//                              grandchild's streams go to /dev/null unless the
//                              step has "keep_output": true (then it shares
//                              our stdout and stderr)
//   {"snapshot_dir": "path", "save_as": "x"}
//                              records the directory's regular files with
//                              their contents as they are at this step (event
//                              {"snapshot": x or the path, "files": {name: text}})
//   {"exit": 3}                exits at once with the code
//   {"kill_self": "KILL"}      ends by the signal (TERM, KILL, INT, HUP, ...)
//   {"ignore_term": true}      ignores SIGTERM from now on
//   {"close_stdout": true}     closes standard output (the process goes on)
//   {"hang": true}             sleeps forever (stdin is still read)
//
// A fake adds steps of its own dialect (see claude_dialect.h). A dialect's
// {"expect": "request", "method": "m", ...} steps claim requests of m: from
// the start of play until the last such step has claimed its request, the
// dialect leaves every request of m queued for them instead of answering it,
// so a request that arrives while an earlier step still runs waits for its
// step. After the last
// step the engine waits for the end of stdin and exits 0. An expect that
// times out writes a line on stderr and exits 97; the end of stdin during an
// expect exits 0, as a CLI does when its input closes.
//
// Variables, substituted as ${name} in emitted strings, stderr text, spawn
// commands and dialect inputs: session_id, pid, cwd, spawned_pid, env:NAME
// (the environment), the dialect's own, and those made by "save_as".
//
// Records, when $<PREFIX>RECORD names a directory: "<pid>.json" at start
// (mode, argv, cwd, pid, pgid, sid, env), "<pid>.stdin" (every stdin line
// verbatim, flushed as read) and "<pid>.events.jsonl" (one JSON object per
// notable event: expects met, replies, hooks, spawns, exits).
//
// $<PREFIX>SCENARIO names the scenario file, or a directory from which each
// run claims the first "*.jsonl" file in name order (renaming it to
// "<name>.used-<pid>"), so consecutive sessions of one test can play
// different scenarios.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace ravel::fake_cli {

/// The exit code of an expect that timed out.
inline constexpr int kExpectTimeoutExit = 97;

/// Plays one scenario for one fake CLI process.
class ScenarioEngine {
public:
    /// A dialect step: runs with the step object.
    using StepHandler = std::function<void(ScenarioEngine&, Json const& step)>;
    /// Looks at each stdin JSON line as it arrives; true when it answered the
    /// line itself (the line is then not queued for expects).
    using IncomingHook = std::function<bool(ScenarioEngine&, Json const& line)>;

    /// prefix names the environment settings, e.g. "FAKE_CLAUDE_".
    ScenarioEngine(std::string prefix, std::vector<std::string> argv);
    ~ScenarioEngine();
    ScenarioEngine(ScenarioEngine const&) = delete;
    ScenarioEngine& operator=(ScenarioEngine const&) = delete;

    std::string const& prefix() const { return prefix_; }
    std::vector<std::string> const& argv() const { return argv_; }
    /// The environment setting prefix+name, if set.
    std::optional<std::string> setting(std::string const& name) const;

    /// Registers a dialect step named by key ("expect" handlers see every
    /// expect whose value is not "line").
    void add_step(std::string key, StepHandler handler);
    /// Registers a step that only configures how the dialect answers. Such
    /// steps open a scenario and run before standard input is read, so the
    /// first request already sees them; one after another step is refused.
    void add_setup_step(std::string key, StepHandler handler);
    void set_incoming_hook(IncomingHook hook);

    /// Writes the start record of this run ("mode" says what it was asked).
    void record_start(std::string const& mode);
    /// Appends one event to the events record.
    void record_event(Json event);

    /// Loads the scenario ($<prefix>SCENARIO); nullopt when none is set.
    std::optional<std::vector<Json>> load_scenario();
    /// Starts the stdin reader; runs the steps; waits for the end of stdin.
    /// Returns the exit code (exit steps end the process themselves); the
    /// caller ends the process with finish(), as the reader thread still runs.
    int play(std::vector<Json> const& steps);
    void run_steps(Json const& steps);
    void run_step(Json const& step);

    // Services for dialect steps.
    void emit_line(std::string const& text);
    void emit_json(Json const& value);  ///< substituted, compact, one line
    void write_stderr(std::string const& text);
    /// Whether a top-level {"expect": "request"} step of this method has
    /// not yet claimed its request (the dialect then queues the request).
    bool request_awaited(std::string const& method) const;
    /// One {"expect": "request"} step of this method claimed its request.
    void request_claimed(std::string const& method);

    /// The next queued or arriving stdin line whose JSON satisfies pred;
    /// exits 0 at the end of stdin and 97 after the time limit.
    Json expect_line(std::function<bool(Json const&)> const& pred, std::chrono::milliseconds limit,
                     std::string const& what);
    std::string substitute(std::string const& text) const;
    Json substitute(Json const& value) const;
    void set_var(std::string const& name, std::string value);
    std::string var(std::string const& name) const;
    /// The file a scenario names (fixtures, beside the scenario).
    std::filesystem::path resolve_data_file(std::string const& name) const;
    /// Flushes the records and ends the process with code.
    [[noreturn]] void finish(int code);

    /// True when pattern is a subset of value.
    static bool json_contains(Json const& value, Json const& pattern);
    /// The step's time limit ("timeout_ms", default 30 s).
    static std::chrono::milliseconds step_limit(Json const& step);

private:
    void start_reader();
    void reader_loop();
    void spawn_command(std::string const& command, bool new_session, bool keep_output);

    std::string prefix_;
    std::vector<std::string> argv_;
    std::map<std::string, StepHandler> steps_;
    std::set<std::string> setup_steps_;
    IncomingHook incoming_;
    std::optional<std::filesystem::path> record_dir_;
    // When this run started (steady clock, nanoseconds) and the name its
    // record files share: pids wrap, so the pid alone neither orders runs nor
    // keeps a later run from writing into an earlier one's records.
    std::int64_t started_ns_ = 0;
    std::string record_stem_;
    std::filesystem::path scenario_dir_;
    mutable std::mutex vars_mutex_;
    std::map<std::string, std::string> vars_;

    mutable std::mutex awaited_mutex_;
    std::map<std::string, std::size_t> awaited_requests_;  // method -> expect steps still ahead

    std::mutex out_mutex_;  // stdout, stderr and the event record
    std::mutex in_mutex_;
    std::condition_variable in_cv_;
    std::deque<Json> queued_;
    bool stdin_ended_ = false;
    bool reader_started_ = false;
};

/// "name" for a signal name such as "KILL" or "SIGKILL" (0 when unknown).
int signal_number(std::string const& name);

}  // namespace ravel::fake_cli
