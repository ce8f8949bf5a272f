// What a killed process leaves of the application's temporaries: names of
// the form core/temporary_files.h gives them, whose maker is gone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/process_marks.h"
#include "core/temporary_files.h"
#include "support/child_process.h"

namespace ravel::test {

/// A pid that ran and is gone: a child that exited and was reaped.
inline pid_t finished_pid() {
    pid_t const pid = ::fork();
    if (pid == 0) ::_exit(0);
    (void)wait_for_child(pid);
    return pid;
}

/// A temporary name for an entry at name as the process gone left it, of
/// this process's boot and namespaces: ".{name}.{gone}-1-{origin}.abcdefgh.rvtmp",
/// which temporary_maker reads as made by gone (and maker_gone then answers
/// true).
inline std::string stranded_temporary_name(std::string_view name, pid_t gone) {
    return "." + std::string(name) + "." + std::to_string(gone) + "-1-" + own_pid_origin().text() + ".abcdefgh.rvtmp";
}

/// The same in the form of earlier builds, which names no boot or pid
/// namespace: ".{name}.{gone}-1.abcdefgh.rvtmp".
inline std::string earlier_form_temporary_name(std::string_view name, pid_t gone) {
    return "." + std::string(name) + "." + std::to_string(gone) + "-1.abcdefgh.rvtmp";
}

/// The same, made by a child that has just finished.
inline std::string stranded_temporary_name(std::string_view name) {
    return stranded_temporary_name(name, finished_pid());
}

/// Whether entry is the name of a folder TempDirectory::create(prefix) made
/// (core/temp_directory.h): a temporary name for prefix without its trailing
/// '-', of any maker.
inline bool temporary_made_for(std::string_view entry, std::string_view prefix) {
    while (prefix.ends_with('-')) prefix.remove_suffix(1);
    return temporary_subject(entry) == std::optional<std::string>(std::string(prefix));
}

/// The entries of dir named as the application's temporaries, of any maker.
inline std::set<std::string> temporaries_in(std::filesystem::path const& dir) {
    std::set<std::string> out;
    for (auto const& e : std::filesystem::directory_iterator(dir))
        if (temporary_maker(e.path().filename().string())) out.insert(e.path().filename().string());
    return out;
}

/// How many entries of dir are temporaries whose maker is gone.
inline std::size_t stranded_temporaries_in(std::filesystem::path const& dir) {
    std::size_t n = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir))
        if (auto maker = temporary_maker(e.path().filename().native()); maker && maker_gone(*maker)) ++n;
    return n;
}

}  // namespace ravel::test
