// Starting a program as its launcher leaves it with a signal ignored or
// blocked, and what a running process does with a signal, for the tests of
// the exit signals a launcher ignored or blocked.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ravel::test {

/// A launcher (see Harness::Options::launcher) that runs the program as
/// nohup does: SIGHUP ignored.
inline std::vector<std::string> under_nohup() { return {"/usr/bin/nohup"}; }

/// A launcher that starts the program with SIGINT and SIGQUIT ignored, as a
/// shell without job control starts a background job ("program &"), but in
/// the launcher's place so that its pid is the program's.
inline std::vector<std::string> as_a_background_job() {
    return {"/bin/sh", "-c", "trap '' INT QUIT; exec \"$0\" \"$@\""};
}

/// A launcher that starts the program with SIGTERM and SIGINT blocked, as a
/// launcher whose own mask blocks them does, in its place so that its pid is
/// the program's. Python's own dispositions (SIGPIPE and SIGXFSZ ignored)
/// are undone first, so that the mask is all it changes.
inline std::vector<std::string> with_term_and_int_blocked() {
    return {"/usr/bin/python3", "-I", "-S", "-c",
            "import os, signal, sys\n"
            "for s in (signal.SIGPIPE, signal.SIGXFSZ): signal.signal(s, signal.SIG_DFL)\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n"};
}

/// As with_term_and_int_blocked, with a SIGTERM sent to the program before it
/// starts: pending at its entry, as when the launcher is asked to end while
/// it starts the program.
inline std::vector<std::string> with_sigterm_pending() {
    return {"/usr/bin/python3", "-I", "-S", "-c",
            "import os, signal, sys\n"
            "for s in (signal.SIGPIPE, signal.SIGXFSZ): signal.signal(s, signal.SIG_DFL)\n"
            "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})\n"
            "os.kill(os.getpid(), signal.SIGTERM)\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n"};
}

/// What a process does with its signals, as /proc tells it.
struct SignalDispositions {
    std::uint64_t ignored = 0;  ///< SigIgn: bit signal - 1
    std::uint64_t caught = 0;   ///< SigCgt
    std::uint64_t blocked = 0;  ///< SigBlk of its main thread

    bool ignores(int signal) const { return (ignored >> (signal - 1)) & 1; }
    bool catches(int signal) const { return (caught >> (signal - 1)) & 1; }
    bool blocks(int signal) const { return (blocked >> (signal - 1)) & 1; }
};

/// The dispositions of pid; none when it is gone.
inline std::optional<SignalDispositions> signal_dispositions(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    SignalDispositions out;
    int found = 0;
    for (std::string line; std::getline(status, line);) {
        auto field = [&](char const* name, std::uint64_t& into) {
            std::string const prefix = std::string(name) + ":";
            if (line.rfind(prefix, 0) != 0) return;
            into = std::stoull(line.substr(prefix.size()), nullptr, 16);
            ++found;
        };
        field("SigIgn", out.ignored);
        field("SigCgt", out.caught);
        field("SigBlk", out.blocked);
    }
    if (found != 3) return std::nullopt;
    return out;
}

}  // namespace ravel::test
