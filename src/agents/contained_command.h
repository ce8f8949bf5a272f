// One contained run of a short-lived command: the child leads its own
// process group, is recorded in the process-ownership ledger (kind
// oneshot_command_group, bound to its working directory) before its output
// is read, and is killed with its whole group when its time limit passes,
// when a stream cannot be read, and right after the leader exits. The record
// is settled once the group is proven gone, else kept for the ledger's
// recovery. Both outputs are read on threads of their own and handed on as
// they arrive.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process_registrar.h"
#include "process/subprocess.h"

namespace ravel::agents {

/// Takes one piece of a stream as it is read; an error text fails the read.
using OutputSink = std::function<std::optional<std::string>(std::string_view chunk)>;

/// What to run and where its output goes.
struct ContainedCommand {
    std::vector<std::string> argv;  ///< argv[0] is a path, or a name looked up in the child's PATH
    std::filesystem::path working_directory;
    std::optional<std::vector<std::string>> env;  ///< "NAME=value"; nullopt inherits ours
    /// From the start until the leader exits; zero means none.
    std::chrono::milliseconds time_limit{0};
    /// How long the readers may take to reach the end of their streams once
    /// the group has been killed.
    std::chrono::milliseconds reader_drain_limit{2000};
    /// Log label of the clean-up ("[{label}] ...").
    std::string label;
    /// The ledger the child is recorded in; none means the application's own.
    std::shared_ptr<ProcessRegistrar> registrar;
    /// Each piece of standard output / standard error as it is read, on that
    /// stream's reader thread (the two may be called at the same time).
    OutputSink on_stdout;
    OutputSink on_stderr;
};

/// How a contained run ended.
struct ContainedOutcome {
    enum class Ending {
        Exited,            ///< the leader exited (status holds how)
        TimedOut,          ///< the time limit passed; the group was killed
        ReadFailed,        ///< a stream could not be read; the group was killed
        SpawnFailed,       ///< nothing started (error holds the system's text)
        ContainmentFailed, ///< the child's process tree could not be contained; it was killed
        RegistrationFailed,///< the ledger refused the record; the group was killed
        NotCaptured,       ///< an output pipe was missing (unclosed_stream names it); the group was killed
        WaitFailed,        ///< waiting for the leader failed; the group was killed
    };
    Ending ending = Ending::Exited;
    ExitStatus status;
    /// SpawnFailed, ContainmentFailed, RegistrationFailed, ReadFailed, WaitFailed; with
    /// Exited, why the group could not be proven gone, when it could not be killed.
    std::string error;
    /// False when the group could not be proven gone: its record stays in the
    /// ledger for recovery.
    bool group_proven_gone = true;
    /// The first stream ("stdout" or "stderr") that did not reach its end
    /// within the drain limit after the group was killed (or, with
    /// NotCaptured, that was never connected).
    std::optional<std::string> unclosed_stream;
};

/// Runs the command to its end (blocking).
ContainedOutcome run_contained_command(ContainedCommand const& command);

}  // namespace ravel::agents
