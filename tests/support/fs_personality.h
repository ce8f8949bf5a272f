// FsPersonality: the variables that make a folder answer, in a child process
// and the git it starts, as a poorer file system does (the preloaded
// ravel_fs_personality library: no renameat2 flags, no hard links,
// whole-second times, noexec), for the tests of the fallbacks on such file
// systems on any machine.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/build_paths.h"

namespace ravel::test {

/// What a folder lacks. Traits: "no-rename-flags", "no-hard-links",
/// "whole-seconds", "noexec" (comma-separated).
struct FsPersonality {
    std::filesystem::path root;  ///< the folder (and everything below it)
    std::string traits;

    /// The variables to give a child (for example Harness::Options::env).
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> out = {{"LD_PRELOAD", build_program("ravel_fs_personality.so").string()},
                                                  {"RAVEL_FS_PERSONALITY_ROOT", root.string()},
                                                  {"RAVEL_FS_PERSONALITY", traits}};
#if defined(__SANITIZE_ADDRESS__)
        // The programs of a sanitizer build refuse a library preloaded before
        // the sanitizer's own unless told it is meant.
        out.emplace("ASAN_OPTIONS", "halt_on_error=1:detect_leaks=1:verify_asan_link_order=0");
#endif
        return out;
    }
};

}  // namespace ravel::test
