#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.h"
#include "support/ignored_signals.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

struct HarnessTest : ::testing::Test {
    TempDir dir;
    Harness::Options options() { return {.data_dir = dir / "data", .home = dir / "home"}; }
};

TEST_F(HarnessTest, AnswersKnownCommandsAndRefusesUnknownOnes) {
    Harness h(options());
    EXPECT_EQ(h.call("path_exists", {{"path", dir.path().string()}})["ok"], true);
    std::string const unknown[] = {"Wake_pong", "wake_pong ", "", std::string(57, 'a'), "no_such_command"};
    for (std::string const& name : unknown) {
        SCOPED_TRACE(name);
        auto reply = h.call(name);
        EXPECT_EQ(reply["err"], "Command " + name + " not found");
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

TEST_F(HarnessTest, MalformedLinesGetAnErrorLineAndTheHarnessGoesOn) {
    Harness h(options());
    h.send_line("{not json");
    auto err = h.wait_for([](Json const& j) { return j.contains("err") && j["id"].is_null(); });
    ASSERT_TRUE(err);
    EXPECT_TRUE((*err)["err"].get<std::string>().starts_with("invalid JSON line: "));
    h.send_line("[1,2]");
    EXPECT_TRUE(h.wait_for([](Json const& j) { return j.contains("err") && j["id"].is_null(); }));
    EXPECT_EQ(h.call("path_exists", {{"path", ""}})["ok"], false);
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A call refused part way is answered under the id it gave before the fault,
// so the caller can match the answer to its call.
TEST_F(HarnessTest, ACallRefusedPartWayIsAnsweredUnderItsId) {
    Harness h(options());
    struct Case {
        std::string line;
        Json id;
    } const cases[] = {
        {R"({"id":41,"cmd":"path_exists","args":)" + std::string(600, '[') + std::string(600, ']') + "}", 41},
        {R"({"id":"call-42","cmd":"path_exists","args":{"path":"/tmp/)" + std::string(100'000, 'x') + R"(\x"}})",
         "call-42"},
        {R"({"id":43,"cmd":"path_exists","args":{"n":1e400}})", 43},
        {R"({"cmd":"path_exists","args":{"n":1e400},"id":44})", nullptr},
        // An id counts once a delimiter ends it: a line cut inside its id's
        // number, or one that runs on from it, names no call.
        {R"({"id":40143,"cmd":"path_exists","args":)", 40143},
        {R"({"id":4)", nullptr},
        {R"({"id":00,"cmd":"path_exists","args":{"path":""}})", nullptr},
        {R"({"id":45}{"id":46,"cmd":"path_exists"})", 45},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        auto const answer = parse_json(h.send_line_for_answer_text(c.line));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["id"], c.id);
        EXPECT_TRUE((*answer)["err"].get<std::string>().starts_with("invalid JSON line: "));
        EXPECT_LT((*answer)["err"].get<std::string>().size(), 400u);
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// A SIGTERM already pending when the harness starts (its launcher blocked
// it) is taken as any other: the run goes through its exit sequence and ends
// with 0, never by the signal's default action.
TEST_F(HarnessTest, ASigtermPendingAtEntryEndsTheRunThroughItsExitSequence) {
    auto options = this->options();
    options.wait_ready = false;
    options.launcher = with_sigterm_pending();
    Harness h(options);
    EXPECT_EQ(h.wait_exit(std::chrono::seconds(60)), 0) << h.stderr_text();
}

TEST_F(HarnessTest, CleanShutdownMarkerAcrossRuns) {
    // The data directory may exist already; without a database it is still
    // the first start.
    std::filesystem::create_directories(dir / "data");
    {
        Harness h(options());
        EXPECT_EQ(h.call("was_clean_shutdown")["ok"], false);
        EXPECT_EQ(h.call("was_first_start")["ok"], true);
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    {
        Harness h(options());
        EXPECT_EQ(h.call("was_clean_shutdown")["ok"], true);
        EXPECT_EQ(h.call("was_clean_shutdown")["ok"], true);
        EXPECT_EQ(h.call("was_first_start")["ok"], false);
        EXPECT_EQ(h.signal_and_wait(SIGTERM), 0);
    }
    {
        Harness h(options());
        EXPECT_EQ(h.call("was_clean_shutdown")["ok"], true);
        // A killed run leaves no marker.
        h.signal_and_wait(SIGKILL);
    }
    Harness h(options());
    EXPECT_EQ(h.call("was_clean_shutdown")["ok"], false);
    // Not a first start: the killed run left its database.
    EXPECT_EQ(h.call("was_first_start")["ok"], false);
}

TEST_F(HarnessTest, RetiredCommandsDecodeTheirArgumentsFirst) {
    Harness h(options());
    std::string const retired =
        "BROWSER_PROOF_RETIRED: Browser Proof editing and execution are unavailable while the feature is being "
        "rebuilt. Existing Browser Proof data remains preserved and read-only.";
    EXPECT_EQ(retired.size(), 171u);
    EXPECT_EQ(h.call("bp_check_gateway", {{"anything", 1}})["err"], retired);
    EXPECT_EQ(h.call("bp_run_playwright_proof")["err"],
              "invalid args `projectPath` for command `\"bp_run_playwright_proof\"`: command "
              "\"bp_run_playwright_proof\" missing required key projectPath");
    EXPECT_EQ(h.call("bp_run_playwright_proof", {{"projectPath", "/p"}, {"options", nullptr}})["err"], retired);
    EXPECT_EQ(h.call("bp_plan_playwright_install", {{"projectPath", "/p"}, {"mode", nullptr}})["err"],
              "invalid args `browser` for command `\"bp_plan_playwright_install\"`: command "
              "\"bp_plan_playwright_install\" missing required key browser");
    EXPECT_EQ(h.call("bp_compute_source_mtimes", {{"projectPath", "/p"}, {"files", "x"}})["err"],
              "invalid args `files` for command `\"bp_compute_source_mtimes\"`: invalid type: string \"x\", "
              "expected a sequence");
    EXPECT_EQ(h.call("path_exists", {{"path", 5}})["err"],
              "invalid args `path` for command `path_exists`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace ravel::test
