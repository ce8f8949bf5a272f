// What tests use of the scripted language server: installing it under a
// catalogue executable name with a mode, and reading what it received.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/build_paths.h"

namespace ravel::test {

/// Where an installed fake server writes: the messages it read and its pids.
struct FakeLspFiles {
    std::filesystem::path log;
    std::filesystem::path pids;
};

/// Writes dir/name, a script that runs the fake server with the mode (see
/// fake_lsp_main.cpp), and returns the files it writes.
inline FakeLspFiles install_fake_lsp(std::filesystem::path const& dir, std::string const& name,
                                     std::string const& mode) {
    std::filesystem::create_directories(dir);
    FakeLspFiles files{dir / (name + ".log"), dir / (name + ".pids")};
    std::filesystem::path script = dir / name;
    std::ofstream out(script, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "export FAKE_LSP_MODE='" << mode << "'\n"
        << "export FAKE_LSP_LOG='" << files.log.string() << "'\n"
        << "export FAKE_LSP_PIDS='" << files.pids.string() << "'\n"
        << "exec '" << build_program("fake_lsp_server").string() << "' \"$@\"\n";
    out.close();
    ::chmod(script.c_str(), 0755);
    return files;
}

/// Every message the fake read so far, in order.
inline std::vector<Json> fake_lsp_messages(FakeLspFiles const& files) {
    std::vector<Json> out;
    std::ifstream in(files.log);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

/// The messages with this method.
inline std::vector<Json> fake_lsp_messages(FakeLspFiles const& files, std::string const& method) {
    std::vector<Json> out;
    for (auto& m : fake_lsp_messages(files))
        if (m.value("method", "") == method) out.push_back(std::move(m));
    return out;
}

/// The pids of every server started so far.
inline std::vector<pid_t> fake_lsp_pids(FakeLspFiles const& files) {
    std::vector<pid_t> out;
    std::ifstream in(files.pids);
    long pid = 0;
    while (in >> pid) out.push_back(static_cast<pid_t>(pid));
    return out;
}

}  // namespace ravel::test
