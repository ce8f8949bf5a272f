/*
 * Checks the helper process that holds a gate command back until an admission line arrives on its
 * standard input. The first test asks in process which argument lists select helper mode; the
 * others start a real child and judge it by its exit code and output. Children come either from
 * run_helper, which swaps in chosen arguments and input, or from the command line that
 * helper_command builds, run with a deadline or spawned and paired with a barrier. In each case
 * the shell may start only after the full admission line, and a refusal ends with code 125.
 */
#include "orchestration/gates/command_gate_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "orchestration/gates/helper_entry.h"
#include "process/subprocess.h"

namespace ravel {
namespace {

// Runs this test executable as the helper with the given arguments after the
// flag, feeding input (and then closing) its standard input.
struct HelperRun {
    int code = -1;
    std::string out;
    std::string err;
};
// Expectations here are EXPECT rather than ASSERT because googletest's fatal assertions need a
// function that returns void. If the run itself fails, the code stays -1, which matches no case in
// the tables.
HelperRun run_helper(std::vector<std::string> const& after_flag, std::string const& input, bool with_flag = true) {
    auto options = UnixCommandGateBarrier::helper_command("unused");
    EXPECT_TRUE(options);
    // Keeps only the program path and drops the flag and the placeholder command, so a test can
    // pass argument lists that helper_command would not build. The remaining spawn options stay as
    // they were.
    options->argv.resize(1);
    if (with_flag) options->argv.emplace_back(kCommandGateHelperFlag);
    for (auto const& a : after_flag) options->argv.push_back(a);
    auto output = run_with_deadline(*options, std::chrono::seconds(30), input);
    EXPECT_TRUE(output) << (output ? "" : output.error().message());
    HelperRun r;
    if (!output) return r;
    // A child that ended without an exit code also reads as -1.
    r.code = output->status.code.value_or(-1);
    r.out = output->stdout_text;
    r.err = output->stderr_text;
    return r;
}

// The admission is 33 bytes long: the helper still waits for more after 32 of them, and 32 other
// characters plus a newline are read in full and then judged.
std::string const kAdmit(kCommandGateAdmissionLine);

TEST(CommandGateHelper, OnlyTheExactFirstArgumentSelectsHelperMode) {
    struct Case {
        std::vector<std::string> args;
        bool helper;
    };
    // The match is exact and looks at index 1 only. A different ending, a trailing space or the
    // flag at index 2 leaves normal mode, while surplus arguments after the flag still select the
    // helper, which then has to reject them itself.
    Case const cases[] = {
        {{"ravelthorn"}, false},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v2"}, false},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v1 "}, false},
        {{"ravelthorn", "x", "--ravelthorn-command-gate-helper-v1"}, false},
        {{"ravelthorn", "--display=:1"}, false},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v1"}, true},
        {{"ravelthorn", "--ravelthorn-command-gate-helper-v1", "true", "extra"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        // Only the presence of an exit code counts here, since an empty result means the arguments
        // did not select helper mode.
        EXPECT_EQ(command_gate_helper_exit_code_for(c.args, -1).has_value(), c.helper);
    }
}

TEST(CommandGateHelper, RefusesBadArgumentsAndAdmissionsWithoutRunningTheCommand) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string err;
    };
    std::string const marker = "echo ran";
    // The first three rows send a valid admission, so only the arguments can cause the refusal.
    // The last three have a good command and break the admission: no bytes, 32 of 33 bytes, then
    // 33 bytes with the wrong content.
    Case const cases[] = {
        {"no command", {}, kAdmit, 125, "Ravelthorn command gate helper is missing its command\n"},
        {"command not UTF-8", {"echo \xff"}, kAdmit, 125, "Ravelthorn command gate helper is missing its command\n"},
        {"extra argument", {marker, "more"}, kAdmit, 125,
         "Ravelthorn command gate helper received unexpected arguments\n"},
        {"closed at once", {marker}, "", 125,
         "Command gate admission was denied before shell startup: failed to fill whole buffer\n"},
        {"32 bytes only", {marker}, kAdmit.substr(0, 32), 125,
         "Command gate admission was denied before shell startup: failed to fill whole buffer\n"},
        {"wrong token", {marker}, std::string(32, 'X') + "\n", 125, "Command gate admission token was invalid\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRun r = run_helper(c.args, c.input);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        // Had the shell started, the marker command would have printed "ran" here.
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandGateHelper, AdmittedCommandRunsWithItsOwnStatusAndNoInput) {
    struct Case {
        std::string command;
        std::string input;
        int code;
        std::string out;
    };
    // The helper passes on the shell's exit code, but a shell killed by a signal has none and is
    // reported as 1, not as 128 plus the signal number. Only standard output and the code are
    // compared, so "oops" is not checked.
    Case const cases[] = {
        {"echo hello; echo oops >&2", kAdmit, 0, "hello\n"},
        {"exit 7", kAdmit, 7, ""},
        {"kill -9 $$", kAdmit, 1, ""},
        // Bytes after the admission line never reach the shell.
        {"cat; echo done", kAdmit + "secret input\n", 0, "done\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        HelperRun r = run_helper({c.command}, c.input);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
    }
}

// The parent hands the helper its login-shell PATH; the admitted shell runs
// with exactly that PATH instead of one the helper computes again.
TEST(CommandGateHelper, AdmittedShellRunsWithThePathItWasGiven) {
    auto options = UnixCommandGateBarrier::helper_command("printf '%s' \"$PATH\"");
    ASSERT_TRUE(options);
    // The last folder does not exist, so a PATH worked out afresh could hardly equal this one.
    std::string const given = "/usr/bin:/bin:/nonexistent/handed-down";
    std::vector<std::string> env;
    // Drops the inherited PATH before adding the new one. With two PATH entries, which of them the
    // shell sees would depend on how it reads its environment.
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
    env.push_back("PATH=" + given);
    options->env = std::move(env);
    auto output = run_with_deadline(*options, std::chrono::seconds(30), kAdmit);
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->status.code, 0) << output->stderr_text;
    EXPECT_EQ(output->stdout_text, given);
}

TEST(CommandGateHelper, BarrierNeedsTheAdmissionPipeAndADroppedBarrierRefuses) {
    auto options = UnixCommandGateBarrier::helper_command("echo ran");
    ASSERT_TRUE(options);
    // A copy, because the unchanged options start the two helpers further down.
    auto without_pipe = *options;
    without_pipe.in = Stdio::Null;
    auto child = spawn(without_pipe);
    ASSERT_TRUE(child);
    auto refused = UnixCommandGateBarrier::attach(*child);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command gate admission pipe was not created");
    ASSERT_TRUE(child->wait());
    // With null input the helper meets end of file at once and refuses by itself, though no
    // barrier was ever attached.
    EXPECT_EQ(child->status()->code, 125);

    for (bool release : {false, true}) {
        auto helper = spawn(*options);
        ASSERT_TRUE(helper);
        {
            // The inner scope matters: an unreleased barrier is destroyed at its end, which closes
            // the pipe and lets the helper see end of file. If the barrier outlived the wait
            // below, the helper would go on waiting for its admission.
            auto barrier = UnixCommandGateBarrier::attach(*helper);
            ASSERT_TRUE(barrier);
            // Attaching moves the pipe out of the child object, so the barrier alone decides
            // between admission and refusal.
            EXPECT_FALSE(helper->stdin_pipe().valid());
            if (release) {
                // Release is called on an rvalue, so a barrier is used up by admitting its
                // command.
                ASSERT_TRUE(std::move(*barrier).release());
            }
        }
        auto status = helper->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, release ? 0 : 125);
    }
}

}  // namespace
}  // namespace ravel
