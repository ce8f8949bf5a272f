// Harness: drives the headless harness executable over its JSON-line
// protocol in black-box tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace ravel::test {

/// The keys of a JSON object in their order, as answers write them.
inline std::vector<std::string> keys_of(Json const& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

/// One running ravelthorn-headless process.
class Harness {
public:
    struct Options {
        std::filesystem::path data_dir;           ///< RAVELTHORN_APP_DATA_DIR
        std::filesystem::path home;               ///< HOME (and the XDG directories under it)
        std::map<std::string, std::string> env;   ///< further variables
        bool wait_ready = true;                   ///< wait for {"ready": true}
        std::filesystem::path executable;         ///< another copy of the harness (default: this build's)
        std::filesystem::path cwd;                ///< the folder it starts in (default: the test's own)
        /// A program and its arguments that the harness is started through
        /// (the harness's path follows them); the pid is the launcher's, so
        /// it must execute the harness in its place.
        std::vector<std::string> launcher;
    };

    explicit Harness(Options options);
    ~Harness();
    Harness(Harness const&) = delete;
    Harness& operator=(Harness const&) = delete;

    /// Sends one call and waits for its answer line ({"id":..,"ok"|"err":..}).
    Json call(std::string const& cmd, Json args = Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Sends a raw line.
    void send_line(std::string const& line);
    /// Sends a raw line and returns the next answer line ({"id":..}) as text,
    /// unparsed (the lines before it are kept as call and wait_for keep them).
    std::string send_line_for_answer_text(std::string const& line,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// The next output line that satisfies pred (other lines are kept).
    std::optional<Json> wait_for(std::function<bool(Json const&)> const& pred,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Every event line seen so far with this name.
    std::vector<Json> events(std::string const& name);

    /// Closes standard input and waits for the exit code.
    int close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Sends a signal and waits for the exit code.
    int signal_and_wait(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Waits for the process to end by itself: its exit code (128 + the
    /// signal that ended it), or -1 at the deadline.
    int wait_exit(std::chrono::milliseconds timeout);
    /// Text the process wrote to standard error.
    std::string stderr_text();
    pid_t pid() const { return pid_; }

private:
    /// Appends the next output the harness wrote to pending_; false at the
    /// deadline or once the output is closed.
    bool read_output(std::chrono::steady_clock::time_point deadline);
    /// Keeps one output line, parsed, for call and wait_for (and events).
    void keep_line(std::string const& line);
    /// read_output, then every complete line of pending_ kept.
    bool read_more(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string pending_;
    std::vector<Json> lines_;  // parsed output lines not yet consumed
    std::vector<Json> seen_events_;
    std::string stderr_;
    long next_id_ = 1;
    std::optional<int> exit_code_;
};

/// Runs the harness once with the given input lines and returns its exit code
/// and standard error (for start-up failures).
struct RunOutcome {
    int exit_code = -1;
    std::string stdout_text;
    std::string stderr_text;
};
RunOutcome run_harness_once(std::map<std::string, std::string> const& env, std::string const& input,
                            std::vector<std::string> const& unset = {});

}  // namespace ravel::test
