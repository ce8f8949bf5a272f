// Where the tests find the programs of this build and the source tree.
#pragma once

#include <filesystem>
#include <string>

namespace ravel::test {

/// A program of this build: the executables share one output directory, so
/// it is looked up beside the running test.
std::filesystem::path build_program(std::string const& name);

/// The root of the source tree this build was configured from.
std::filesystem::path source_root();

}  // namespace ravel::test
