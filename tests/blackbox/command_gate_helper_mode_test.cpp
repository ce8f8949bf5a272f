#include <gtest/gtest.h>

#include "orchestration/gates/command_gate_helper.h"
#include "process/subprocess.h"
#include "support/build_paths.h"

namespace ravel::test {
namespace {

// The harness executable is its own command-gate helper: with the flag it
// starts nothing else, runs the command only after the admission line, and
// exits with the command's status.
TEST(HeadlessHelperMode, RunsOneAdmittedCommandAndNothingElse) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string out;
    };
    std::string const admit(kCommandGateAdmissionLine);
    Case const cases[] = {
        {{"echo gate; exit 4"}, admit, 4, "gate\n"},
        {{"echo never"}, "", 125, ""},
        {{}, admit, 125, ""},
    };
    for (auto const& c : cases) {
        SpawnOptions options;
        options.argv = {build_program("ravelthorn-headless").string(), std::string(kCommandGateHelperFlag)};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        options.in = Stdio::Pipe;
        auto out = run_with_deadline(options, std::chrono::seconds(30), c.input);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.code, c.code);
        EXPECT_EQ(out->stdout_text, c.out);  // no ready line: the application never started
    }
}

}  // namespace
}  // namespace ravel::test
