// The detection run of a started dev server: four layers propose ports (its
// terminal output, the ports its process listens on, the configured port and
// the common ports), each candidate is confirmed by an HTTP probe, and the
// first confirmed one is recorded and announced ("dev-server-ready"); without
// one before the deadline the record is marked failed ("dev-server-error").
// The output layer sets aside the ports the output reports as taken; once
// "dev-server-closed" names the terminal, the common-port layer probes the
// taken ports instead. A watchdog ends the run within watchdog_every once the
// record is gone. The clocks, the probe and the scan are settings, so tests
// run a detection in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preview/preview_state.h"
#include "runtime/channel.h"

namespace ravel {

class Shell;
class TaskPool;

namespace preview {

/// The clocks and outside calls of a run; the defaults are the product's.
struct DetectionSettings {
    std::chrono::milliseconds soft_deadline{90'000};
    std::chrono::milliseconds hard_deadline{180'000};
    std::chrono::milliseconds after_output{30'000};
    std::chrono::milliseconds lsof_every{1'500};
    std::chrono::milliseconds range_every{2'000};
    std::chrono::milliseconds watchdog_every{500};
    /// The waits before each probe of a candidate; the last one repeats.
    std::vector<std::chrono::milliseconds> probe_delays{std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                        std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(1500),
                                                        std::chrono::milliseconds(2500),
                                                        std::chrono::milliseconds(5000)};
    std::function<bool(std::uint16_t port)> probe;                             ///< probe_port when empty
    std::function<std::vector<std::uint16_t>(std::uint32_t pid)> scan_pid;  ///< scan_pid_ports when empty
};

/// What start_dev_server hands to a run.
struct DetectionInput {
    Shell* app = nullptr;
    TaskPool* pool = nullptr;
    std::shared_ptr<AsyncLocked<DevServerMap>> dev_servers;
    std::string project_path;
    std::string terminal_id;
    std::optional<std::uint16_t> expected_port;
    std::optional<std::uint32_t> child_pid;
    /// The terminal's output, one chunk per event; the run closes it.
    std::shared_ptr<Channel<std::string>> output;
    /// The listener feeding output; removed when the run ends.
    std::optional<std::uint32_t> output_listener;
};

/// Runs one detection to its end (winner, failure or cancellation, the
/// latter when the project's record goes away). Blocks: start it as a task.
void run_port_detection(DetectionInput input, DetectionSettings settings = {});

}  // namespace preview
}  // namespace ravel
