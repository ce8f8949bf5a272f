// Where a data folder keeps its project-context store, for the tests that
// look at the store and its journal from outside a running instance.
#pragma once

#include <filesystem>
#include <system_error>

namespace ravel::test {

/// The folder of the one project-context store of a data folder (below
/// "project-context/v1"), where one stands; empty otherwise.
inline std::filesystem::path project_context_store(std::filesystem::path const& data) {
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(data / "project-context" / "v1", ec))
        if (e.is_directory()) return e.path();
    return {};
}

}  // namespace ravel::test
