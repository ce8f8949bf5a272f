/*
 * Holds both ends of the handshake that keeps a gate's shell from starting until its parent
 * agrees. On the parent's side helper_command() describes the process, attach() takes over its
 * input pipe once it is spawned, and release() sends the admission line, in that order. In the
 * child, the exit-code functions check the arguments, block on that pipe, and only after an exact
 * match spawn the shell and turn its status into an exit code. The one piece of shared state is
 * the program path override, kept under a mutex.
 */
#include "orchestration/gates/command_gate_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "process/contained_spawn.h"

namespace ravel {

namespace {

void say(std::string const& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Reads exactly n bytes, continuing short reads; the error text on failure.
std::expected<std::string, std::string> read_exact(int fd, std::size_t n) {
    // Blocks until n bytes arrive or the writer closes. End of file after a partial line is an
    // error too, so a parent that stops halfway through has not admitted the command.
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (r == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// The kernel ends each argument with a NUL, so "prog\0flag\0ls\0" splits into three entries and an
// empty argument survives as an empty string. If the file cannot be read the list is empty, which
// the caller treats as no helper mode.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Guards program_override(); both the setter and helper_command() take it before touching the
// string.
std::mutex& program_mutex() {
    static std::mutex m;
    return m;
}
std::string& program_override() {
    static std::string p;
    return p;
}

}  // namespace

std::optional<int> command_gate_helper_exit_code() { return command_gate_helper_exit_code_for(own_arguments(), STDIN_FILENO); }

std::optional<int> command_gate_helper_exit_code_for(std::vector<std::string> const& args, int stdin_fd) {
    // Anything but an exact flag in first place returns nullopt before stdin is touched, so an
    // ordinary start loses no input. Past this line each path returns an exit code.
    if (args.size() < 2 || args[1] != kCommandGateHelperFlag) return std::nullopt;
    if (args.size() < 3 || !is_valid_utf8(args[2])) {
        say("Ravelthorn command gate helper is missing its command\n");
        return kCommandGateHelperRefused;
    }
    if (args.size() > 3) {
        say("Ravelthorn command gate helper received unexpected arguments\n");
        return kCommandGateHelperRefused;
    }
    // Asks for the 33 bytes of the line and no more. This wait is the barrier: nothing of the
    // command has run yet.
    auto line = read_exact(stdin_fd, kCommandGateAdmissionLine.size());
    if (!line) {
        say(fmt::format("Command gate admission was denied before shell startup: {}\n", line.error()));
        return kCommandGateHelperRefused;
    }
    if (*line != kCommandGateAdmissionLine) {
        say("Command gate admission token was invalid\n");
        return kCommandGateHelperRefused;
    }
    // The parent started the helper with its login-shell PATH (computed once
    // for the application's run), so the helper does not start a login shell
    // of its own to compute it again. The shell stays in the helper's group
    // and writes to the helper's own streams, which are the pipes the parent
    // reads.
    char const* given = std::getenv("PATH");
    // An unset, empty or non-UTF-8 PATH falls back to the login shell, which works out its own.
    SpawnOptions shell = given && *given && is_valid_utf8(given) ? shell_command_with_path(args[2], given)
                                                                 : login_shell_command(args[2]);
    // The helper's stdin is the admission pipe, so the command gets a null input instead of
    // inheriting it.
    shell.in = Stdio::Null;
    shell.out = Stdio::Inherit;
    shell.err = Stdio::Inherit;
    // A group of its own would put the command outside the one group that the parent records.
    shell.new_process_group = false;
    auto child = spawn(shell);
    if (!child) {
        say(fmt::format("Cannot start command gate shell after admission: {}\n", child.error().message()));
        return kCommandGateShellUnavailable;
    }
    auto status = child->wait();
    if (!status) return 1;
    // Keeps the low byte, the part an exit status can carry: 3 stays 3 and -1 would become 255. A
    // shell that ended without an exit code is reported as 1, so it can't pass for success.
    if (status->code) return *status->code & 0xff;
    return 1;
}

void set_command_gate_helper_program_for_testing(std::string path) {
    std::lock_guard lock(program_mutex());
    program_override() = std::move(path);
}

std::expected<SpawnOptions, std::string> UnixCommandGateBarrier::helper_command(std::string const& command) {
    std::string program;
    {
        // Copies the path under the lock and lets go before the file system is read below.
        std::lock_guard lock(program_mutex());
        program = program_override();
    }
    if (program.empty()) {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(fmt::format("Cannot resolve Ravelthorn command gate helper executable: {}",
                                                   os_error_text(ec)));
        program = self.string();
    }
    SpawnOptions options;
    // The command travels as one argv element with no quoting. The helper refuses a fourth
    // element, so adding an argument here needs a matching change in
    // command_gate_helper_exit_code_for().
    options.argv = {program, std::string(kCommandGateHelperFlag), command};
    options.in = Stdio::Pipe;
    options.out = Stdio::Pipe;
    options.err = Stdio::Pipe;
    options.new_process_group = true;
    return options;
}

std::expected<UnixCommandGateBarrier, std::string> UnixCommandGateBarrier::attach(Child& child) {
    if (!child.stdin_pipe().valid()) return std::unexpected(std::string("Command gate admission pipe was not created"));
    // Moves the descriptor out of the child, so the barrier alone decides when the helper sees end
    // of file.
    return UnixCommandGateBarrier(UniqueFd(child.stdin_pipe().release()));
}

std::expected<void, std::string> UnixCommandGateBarrier::release() && {
    // The local owner closes the descriptor on each return, including the error paths, so a helper
    // left with a partial line reads end of file instead of waiting forever.
    UniqueFd pipe = std::move(pipe_);
    std::string_view rest = kCommandGateAdmissionLine;
    while (!rest.empty()) {
        ssize_t w = ::write(pipe.get(), rest.data(), rest.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                fmt::format("Cannot release command gate admission barrier: {}", os_error_text(errno)));
        }
        if (w == 0)
            return std::unexpected(std::string("Cannot release command gate admission barrier: failed to write whole buffer"));
        // A short write continues with what is left: 20 of 33 bytes written leaves 13 for the next
        // round.
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
}

}  // namespace ravel
