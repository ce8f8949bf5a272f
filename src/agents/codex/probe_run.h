// The short-lived runs of the Codex CLI ("--version", "login status"). The
// npm `codex` is a Node wrapper whose native program is its child, so each run
// leads a process group of its own: null standard input, registered in the
// process-ownership ledger right after the start, ended by a deadline, and at
// the deadline killed as a whole group and reaped. Its ledger record is
// released only once no member of the group is left.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agents/claude_code/cli_probe.h"
#include "process/subprocess.h"

namespace ravel::agents::codex {

/// The deadline of every Codex CLI run, and the wait for a killed run.
inline constexpr std::chrono::milliseconds kCodexProbeLimit{5000};
inline constexpr std::chrono::milliseconds kCodexProbeReapLimit{5000};

/// One run to make.
struct CodexProbeSpec {
    std::string program;
    std::vector<std::string> args;
    bool capture_stdout = false;  ///< else standard output goes nowhere
    std::chrono::milliseconds limit = kCodexProbeLimit;
    std::chrono::milliseconds reap_limit = kCodexProbeReapLimit;
    std::string log_prefix;  ///< e.g. "[codex auth probe]"
};

/// How a run ended.
struct CodexProbeResult {
    enum class Ending { Exited, TimedOut, SpawnFailed, WaitFailed };
    Ending ending = Ending::Exited;
    ExitStatus status;        ///< Exited
    std::string stdout_text;  ///< Exited with capture_stdout
    std::string error;        ///< SpawnFailed, WaitFailed: the system's text
};

/// Runs the CLI once; blocks for at most about limit + reap_limit. A run
/// still unreaped after the kill is handed to the "codex-auth-probe-reaper"
/// thread, which reaps and settles it later.
CodexProbeResult run_codex_probe(CodexProbeSpec const& spec, claude_code::ProbeEnvironment const& env);

}  // namespace ravel::agents::codex
