// The run-and-build panel's suggestion: how to run and how to build a
// project, with the reasons, from the files at the top of its folder. Reads
// only; starts no process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ravel {

/// One suggested command line and why it was chosen.
struct RunBuildSuggestion {
    std::string command;
    std::vector<std::string> reasons;
};

/// What detection found: the stack labels in the order found, and the two
/// suggestions.
struct RunBuildDetection {
    std::vector<std::string> stack;
    std::optional<RunBuildSuggestion> run;
    std::optional<RunBuildSuggestion> build;
};

/// Detects a project's run and build commands. Never fails: a missing folder
/// or unreadable files give what is left (possibly the empty detection).
RunBuildDetection detect_run_build_commands(std::string const& project_path);

/// The last step: fills run, build and stack from the Makefile's "run:" and
/// "build:" targets; leaves the detection as it is without them.
void detect_make(std::string const& project_path, RunBuildDetection& detection);

}  // namespace ravel
