// One contained run of a child with bounded output and a time limit: the
// child leads its own process group, is recorded in the process-ownership
// ledger before its output is read, and is killed as a group and proven gone
// (or left recorded for the ledger's recovery) before the answer is given.
// Used by one-shot Claude Code commands and by the inline commands of skills.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/process_registrar.h"
#include "json/record.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::agent_config {

/// Output kept per stream; the rest is read and dropped.
inline constexpr std::size_t kOneshotOutputCap = 4194304;
/// How long a stream reader may take to end after the run.
inline constexpr std::chrono::milliseconds kOneshotReaderJoin{2000};

/// What a finished run answers.
struct OneshotResult {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;  ///< none when a signal ended the child
};

/// What to run.
struct OneshotRequest {
    std::string program;
    std::filesystem::path working_directory;  ///< also the ledger record's workspace
    std::vector<std::string> args;            ///< passed one by one, no shell
    std::chrono::milliseconds time_limit{30000};
    /// A held lock (or anything else) released only after the run has ended
    /// and its process group was dealt with.
    std::shared_ptr<void> guard;
};

/// The ledger a run is recorded in (a record bound to a workspace only) and
/// the operations of its clean-up.
using OneshotLedger = agents::ProcessRegistrar;

/// The application's own ledger.
std::shared_ptr<OneshotLedger> system_oneshot_ledger();

/// Runs the request on a pool task of its own and waits for its one outcome.
/// The task runs to its end even when the caller stops waiting.
std::expected<OneshotResult, std::string> run_detached_oneshot_supervisor(TaskPool& pool, OneshotRequest request,
                                                                          std::shared_ptr<OneshotLedger> ledger);

/// The run itself, on the calling thread.
std::expected<OneshotResult, std::string> supervise_oneshot_command(OneshotRequest request,
                                                                    std::shared_ptr<OneshotLedger> ledger);

/// Time limit of a one-shot Claude Code command.
inline constexpr std::chrono::milliseconds kOneshotCommandLimit{30000};

/// Runs the Claude Code CLI once in project_path with args, holding the
/// repository mutation guard for the whole run.
std::expected<OneshotResult, std::string> run_oneshot_command(AppState& state, TaskPool& pool,
                                                              std::shared_ptr<OneshotLedger> ledger,
                                                              std::string const& project_path,
                                                              std::vector<std::string> const& args);

/// The text of one stream: lossy UTF-8, and a note naming the cap when bytes
/// were dropped.
std::string decode_bounded_output(std::string const& bytes, bool truncated);

}  // namespace ravel::agent_config

namespace ravel::json {

template <>
struct RecordSpec<agent_config::OneshotResult> {
    using R = agent_config::OneshotResult;
    static constexpr std::string_view name = "OneshotResult";
    static constexpr FieldSpec fields[] = {
        required<&R::stdout_text>("stdout"),
        required<&R::stderr_text>("stderr"),
        optional<&R::exit_code>("exit_code"),
    };
};

}  // namespace ravel::json
