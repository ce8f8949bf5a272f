// What tests use of the fake agent CLIs: installing the fake `claude` where
// detection or a launch finds it, setting its environment for the length of a
// test, and reading the records it leaves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/scoped_env.h"

namespace ravel::test {

/// The built fake `claude` executable.
std::filesystem::path fake_claude_binary();
/// The captured Claude Code transcripts (FAKE_CLAUDE_FIXTURES points here).
std::filesystem::path claude_fixtures_dir();

/// Makes dir/claude a link to the fake (creating dir) and returns its path.
std::filesystem::path install_fake_claude(std::filesystem::path const& dir);

/// The built fake `codex` executable.
std::filesystem::path fake_codex_binary();
/// Makes dir/codex a link to the fake (creating dir) and returns its path.
std::filesystem::path install_fake_codex(std::filesystem::path const& dir);


/// One run of a fake, read from its record directory.
struct FakeRun {
    pid_t pid = 0;
    std::int64_t started_ns = 0;           ///< steady-clock time the run started
    Json start;                            ///< mode, argv, cwd, pid, pgid, sid, started, env
    std::vector<std::string> stdin_lines;  ///< every line it read, verbatim
    std::vector<Json> events;              ///< expects met, replies, hooks, spawns, exit

    std::string mode() const { return start.value("mode", ""); }
    std::vector<std::string> argv() const;
    /// The first event that holds key, if any.
    std::optional<Json> event(std::string const& key) const;
};

/// Every run recorded in dir, in the order the runs started.
std::vector<FakeRun> read_fake_runs(std::filesystem::path const& dir);
/// Waits until a recorded run satisfies pred (re-reading the records).
std::optional<FakeRun> wait_for_fake_run(std::filesystem::path const& dir,
                                         std::function<bool(FakeRun const&)> const& pred,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Reads whole lines from a pipe, keeping what arrived after the line for
/// the next call.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    /// The next line without its line feed; nothing at the end of the stream
    /// or when the limit passes first.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int fd_;
    std::string pending_;
};

/// Writes a scenario file from step objects, one per line.
void write_scenario(std::filesystem::path const& path, std::vector<Json> const& steps);

}  // namespace ravel::test
