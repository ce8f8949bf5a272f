/*
 * Joins a compile-time folder and fixed names, without checking the file exists.
 */
#include "practice/portal_fixture.h"

namespace ravel::practice {

std::filesystem::path portal_fixture_path() {
    return std::filesystem::path(RAVEL_PORTAL_SOURCE_DIR) / "tests" / "fixtures" / "studio" / "portal-case.json";
}

}  // namespace ravel::practice
