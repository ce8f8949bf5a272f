// Where the court portal's fixture file lies (fixed when the program is built).
#pragma once

#include <filesystem>

namespace ravel::practice {

/// tests/fixtures/studio/portal-case.json under the source folder.
std::filesystem::path portal_fixture_path();

}  // namespace ravel::practice
