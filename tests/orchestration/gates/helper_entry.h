// The gate tests' executable doubles as the command-gate helper: a gate
// re-executes it with the helper flag, and this runs before any test does.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "orchestration/gates/command_gate_helper.h"

namespace ravel::orchestration::test {

inline bool const kHelperEntry = [] {
    if (auto code = ravel::command_gate_helper_exit_code()) {
        std::fflush(nullptr);
        std::_Exit(*code);
    }
    return true;
}();

}  // namespace ravel::orchestration::test
