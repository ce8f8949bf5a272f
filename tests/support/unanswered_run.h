// A call of the headless whose chosen git run gives no answer (FailingGit
// plans it), and the check of its answer: an error that names the run and
// says git gave no answer, never an absence git did not state.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/failing_git.h"
#include "support/harness.h"

namespace ravel::test {

/// Calls command with args while the next run whose arguments hold match
/// fails as how; the test fails where that run never came.
inline Json call_with_unanswered_run(Harness& h, FailingGit& failing, std::string const& command, Json const& args,
                                     std::string const& match, GitFailure how) {
    int const failed = failing.failures();
    failing.fail(match, how);
    auto answer = h.call(command, args);
    failing.clear();
    EXPECT_EQ(failing.failures(), failed + 1) << "the planned run never came";
    return answer;
}

/// Expects answer to be an error whose message or raw text names the run
/// (names: a part of "git <its arguments>") and says that it gave no answer.
inline void expect_unanswered_run_named(Json const& answer, std::string const& names) {
    if (!answer.contains("err") || !answer["err"].is_object()) {
        ADD_FAILURE() << "answered " << answer.dump();
        return;
    }
    std::string const said =
        answer["err"]["message"].get<std::string>() + "\n" + answer["err"]["raw"].get<std::string>();
    EXPECT_NE(said.find(names), std::string::npos) << said;
    EXPECT_NE(said.find("gave no answer"), std::string::npos) << said;
}

}  // namespace ravel::test
