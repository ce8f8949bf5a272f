// The reader of one terminal: carries the pseudo-terminal's output to the
// front end ("terminal-output-{id}"), announces a dev server's URL, reaps
// the shell and settles a natural exit in the ownership ledger.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/process_registrar.h"
#include "core/unique_fd.h"
#include "json/json_fwd.h"
#include "process/subprocess.h"

namespace ravel {

class Shell;
class ReaderStop;

/// What one terminal's reader owns and shares.
struct TerminalReaderContext {
    Shell* app = nullptr;
    std::string terminal_id;
    std::string session_id;
    agents::RegistrationPtr registration;  ///< null when the terminal has none
    std::shared_ptr<agents::ProcessRegistrar> ledger;
    UniqueFd reader;  ///< the pseudo-terminal's master (non-blocking)
    Child child;      ///< reaped by the reader
    std::shared_ptr<std::atomic<bool>> shutdown_requested;
    std::shared_ptr<std::atomic<std::uint8_t>> ownership_state;
    std::shared_ptr<ReaderStop> stop;
    bool is_dev_server = false;
};

/// The "dev-server-closed" payload: "terminalId", "sessionId", "reason".
Json dev_server_closed_event(std::string const& terminal_id, std::string const& session_id, std::string_view reason);

/// Reads until the end of output, a read error or a stop request, then reaps
/// the child and settles its exit. Blocking: runs as a task of its own.
void run_terminal_reader(TerminalReaderContext context);

}  // namespace ravel
