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
        return {{"LD_PRELOAD", build_program("ravel_fs_personality.so").string()},
                {"RAVEL_FS_PERSONALITY_ROOT", root.string()},
                {"RAVEL_FS_PERSONALITY", traits}};
    }
};

}  // namespace ravel::test
