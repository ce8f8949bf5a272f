// Fake agent CLIs for the usage probes: small shell scripts that answer the
// CLIs' version runs, record their arguments and environment, and then speak
// whatever script body a test gives them (reading request lines, printing
// answer lines, writing to standard error, starting a helper, lingering).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace ravel::test::usage_cli {

/// Reads one request line from standard input.
inline std::string read_request() { return "read -r request || exit 0\n"; }
/// Prints one answer line (text without single quotes).
inline std::string say(std::string_view line) { return "printf '%s\\n' '" + std::string(line) + "'\n"; }
/// Writes n numbered lines "noise {i}" to standard error.
inline std::string noise(int n) {
    return "i=1; while [ $i -le " + std::to_string(n) + " ]; do echo \"noise $i\" >&2; i=$((i+1)); done\n";
}
/// Starts a helper of its own that would outlive it, its pid in pid_file.
inline std::string helper(std::filesystem::path const& pid_file) {
    return "sleep 300 & echo $! > '" + pid_file.string() + "'\n";
}
/// Waits for its end (the probe kills it).
inline std::string linger() { return "sleep 300\n"; }

/// Installs an executable script dir/name running body; it answers
/// "--version" and "version" runs, and records each probe's arguments in
/// dir/name.args and its environment in dir/name.env.
inline std::filesystem::path install(std::filesystem::path const& dir, std::string const& name,
                                     std::string const& body) {
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    std::string script = "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  --version) echo '2.1.0 (fake)'; exit 0 ;;\n"
                         "  version) echo '{\"version\":\"0.1.0\"}'; exit 0 ;;\n"
                         "esac\n"
                         "printf '%s\\n' \"$@\" > '" +
                         path.string() + ".args'\n" + "env > '" + path.string() + ".env'\n" + body;
    write_text(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace ravel::test::usage_cli
