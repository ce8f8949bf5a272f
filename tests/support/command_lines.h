// The command lines of the machine's processes as /proc shows them to every
// local user: what tests use to prove a secret never appears on one, and
// what a test executable started again reads of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ravel::test {

/// One process and the words of its command line.
struct ProcessCommandLine {
    pid_t pid = 0;
    pid_t parent = 0;
    std::vector<std::string> words;
};

/// The words of a command line file of /proc ("/proc/<pid>/cmdline"); none
/// when it cannot be read.
inline std::vector<std::string> command_line_words(std::filesystem::path const& cmdline_file) {
    std::ifstream in(cmdline_file, std::ios::binary);
    std::string const raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t start = 0; start < raw.size();) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

/// This process's own arguments, argv[0] first.
inline std::vector<std::string> own_arguments() { return command_line_words("/proc/self/cmdline"); }

/// Every process that can be read now (one that ends meanwhile is left out).
inline std::vector<ProcessCommandLine> process_command_lines() {
    namespace fs = std::filesystem;
    std::vector<ProcessCommandLine> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto words = command_line_words(entry.path() / "cmdline");
        std::ifstream stat(entry.path() / "stat");
        std::string const status((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold spaces and ')'.
        auto const close = status.rfind(')');
        if (close == std::string::npos) continue;
        ProcessCommandLine p;
        p.pid = static_cast<pid_t>(std::stol(name));
        try {
            p.parent = static_cast<pid_t>(std::stol(status.substr(close + 4)));
        } catch (...) {
            continue;
        }
        p.words = std::move(words);
        out.push_back(std::move(p));
    }
    return out;
}

/// The pids of the processes whose command line holds the text.
inline std::vector<pid_t> processes_showing(std::string const& text) {
    std::vector<pid_t> out;
    for (auto const& p : process_command_lines())
        for (auto const& word : p.words)
            if (word.find(text) != std::string::npos) {
                out.push_back(p.pid);
                break;
            }
    return out;
}

}  // namespace ravel::test
