/*
 * Pins down how plans, reports and verdicts are read out of fenced blocks in free text. A block is
 * first located by its tag, with the last complete one winning, and its body is then parsed as
 * JSON and checked against the rules of its kind. Plans and reports are read leniently, with
 * trimming, defaults and alternative spellings, while verdicts are decoded strictly. Refusals are
 * compared by their full wording, so rewording a reason in the parser breaks these tests.
 */
#include "team/team_blocks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ravel::team {
namespace {

// Puts prose before the block and a line feed before the closing fence, the usual shape of a
// message. Cases about the fences themselves spell out their text instead.
std::string fenced(std::string_view tag, std::string_view body) {
    return fmt::format("Some prose.\n```{}\n{}\n```\n", tag, body);
}

std::string plan_with_tasks(std::size_t n) {
    std::string tasks;
    // Yields ids T0, T1 and so on, which are distinct, so a count over the limit is not masked by
    // a duplicate id. The doubled braces are fmt escapes for literal ones.
    for (std::size_t i = 0; i < n; ++i) tasks += fmt::format("{}{{\"id\":\"T{}\"}}", i ? "," : "", i);
    return fenced("team-plan", fmt::format("{{\"tasks\":[{}]}}", tasks));
}

// A one-task plan whose task claims count globs of glob_bytes bytes each.
std::string plan_with_files(std::size_t count, std::size_t glob_bytes) {
    std::string files;
    for (std::size_t i = 0; i < count; ++i) {
        std::string glob = fmt::format("d{}/", i);
        // Pads with x, or cuts, to the exact byte length. The index prefix keeps the globs
        // distinct as long as it fits: at 1001 globs the longest is "d1000/", 6 bytes, within the
        // 8 used for the count case.
        glob.resize(glob_bytes, 'x');
        files += fmt::format("{}\"{}\"", i ? "," : "", glob);
    }
    return fenced("team-plan", fmt::format("{{\"tasks\":[{{\"id\":\"T1\",\"files\":[{}]}}]}}", files));
}

TEST(TeamBlocks, FindsTheLastCompleteBlock) {
    struct Case {
        std::string name;
        std::string text;
        // The expected text between the fences, or none if no complete block exists. A line feed
        // before the closing fence belongs to the body, so "A\n" keeps it and "X```" gives plain
        // "X".
        std::optional<std::string> body;
    };
    // Finding a block does not involve reading it: "not json" wins because it comes last. An
    // unclosed block is passed over in favour of an earlier complete one, and backticks inside a
    // JSON string close the block early, which leaves a truncated body.
    Case const cases[] = {
        {"second block wins", "```team-plan\n{\"a\":1}\n```\n```team-plan\nnot json\n```", "not json\n"},
        {"trailing blanks and CR before the line feed", "```team-plan  \t\r\nX```", "X"},
        {"word after the tag", "```team-plan json\nX\n```", std::nullopt},
        {"longer tag", "```team-planner\nX\n```", std::nullopt},
        {"other letter case", "```Team-Plan\nX\n```", std::nullopt},
        {"unclosed last block", "```team-plan\nA\n```\n```team-plan\nB", "A\n"},
        {"unclosed only block", "```team-plan\nB", std::nullopt},
        {"backticks inside the body end it", "```team-plan\n{\"s\":\"``` x\"}\n```", "{\"s\":\""},
        {"marker mid-line", "see ```team-plan\nX```", "X"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = last_fenced_block(c.text, "team-plan");
        // Stops the test on a mismatch, so the dereference below runs only when a block was found.
        ASSERT_EQ(got.has_value(), c.body.has_value());
        if (c.body) EXPECT_EQ(*got, *c.body);
    }
}

TEST(TeamBlocks, PlanFailuresCarryTheirExactReasons) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // A broken last block is not rescued by a valid one before it. Ids are compared trimmed and
    // lower-cased, so "T1" and " t1 " clash, and the lower-casing reaches beyond ASCII, as Ä1 and
    // ä1 show.
    Case const cases[] = {
        {"no block here", "no fenced block found"},
        {"```team-plan\n{\"tasks\":[{\"id\":\"A\"}]}\n```\n```team-plan\n{oops\n```", "fenced block is not valid JSON"},
        {fenced("team-plan", "[1]"), "schema mismatch: top level must be an object"},
        {fenced("team-plan", "{\"tasks\":{}}"), "schema mismatch: missing tasks array"},
        {fenced("team-plan", "{\"tasks\":[]}"), "schema mismatch: tasks array is empty"},
        {plan_with_tasks(33), "schema mismatch: too many tasks (33 > 32)"},
        {plan_with_files(kMaxTaskFiles + 1, 8), "schema mismatch: too many files in task T1 (1001 > 1000)"},
        {plan_with_files(2, kMaxGlobBytes + 1), "schema mismatch: file glob in task T1 longer than 1024 bytes"},
        {fenced("team-plan", "{\"tasks\":[3]}"), "schema mismatch: task must be an object"},
        {fenced("team-plan", "{\"tasks\":[{\"id\":\"  \"}]}"), "schema mismatch: task missing id"},
        {fenced("team-plan", "{\"tasks\":[{\"id\":\"T1\"},{\"id\":\" t1 \"}]}"), "schema mismatch: duplicate task id t1"},
        {fenced("team-plan", "{\"tasks\":[{\"id\":\"Ä1\"},{\"id\":\"ä1\"}]}"), "schema mismatch: duplicate task id ä1"},
        // Full lower-casing: the final sigma makes these two one id.
        {fenced("team-plan", "{\"tasks\":[{\"id\":\"ΣΟΦΟΣ\"},{\"id\":\"σοφος\"}]}"),
         "schema mismatch: duplicate task id σοφος"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto plan = parse_team_plan(c.text);
        ASSERT_FALSE(plan.has_value());
        // Compares the complete text, including the numbers: 33 tasks against a limit of 32, and
        // 1001 files against 1000.
        EXPECT_EQ(plan.error().reason(), c.reason);
    }
    // The limits themselves are allowed. The second plan sits on both file limits at once, with
    // 1000 globs of 1024 bytes each, so there is no refusal for their combined size.
    EXPECT_TRUE(parse_team_plan(plan_with_tasks(32)).has_value());
    EXPECT_TRUE(parse_team_plan(plan_with_files(kMaxTaskFiles, kMaxGlobBytes)).has_value());
}

TEST(TeamBlocks, PlanFieldsFollowTheirDefaults) {
    auto plan = parse_team_plan(fenced("team-plan", R"({"tasks":[
        {"id":"  T1 ","title":"  ","goal":"  do it ","files":["src/**",3," ","lib"],"dependsOn":"x","depends_on":["T0"]},
        {"id":"T2","depends_on":["T1"," "],"goal":7}],
        "notes":"  n  "})"));
    // The error is read only if the assertion fails, because gtest evaluates the streamed message
    // just then.
    ASSERT_TRUE(plan.has_value()) << plan.error().reason();
    ASSERT_EQ(plan->tasks.size(), 2u);
    auto const& t1 = plan->tasks[0];
    EXPECT_EQ(t1.id, "T1");
    // A blank title falls back to the trimmed id.
    EXPECT_EQ(t1.title, "T1");
    EXPECT_EQ(t1.goal, "do it");
    EXPECT_EQ(t1.files, (std::vector<std::string>{"src/**", "lib"}));
    EXPECT_TRUE(t1.depends_on.empty());  // "dependsOn" present wins even when not an array
    // T2 has no "dependsOn", so the snake_case spelling is used here, and its blank entry is
    // dropped.
    EXPECT_EQ(plan->tasks[1].depends_on, std::vector<std::string>{"T1"});
    // A goal of the wrong type becomes empty and does not refuse the plan.
    EXPECT_EQ(plan->tasks[1].goal, "");
    EXPECT_EQ(plan->notes, "n");
}

TEST(TeamBlocks, ReportGenerationsAndStatuses) {
    struct Case {
        std::string body;
        std::optional<ReportStatus> status;  // none: refused
        std::string reason;
    };
    // Status is trimmed, lower-cased and has hyphens turned into underscores, so " In-Progress "
    // matches but needs_paths does not. A blank taskId gives way to task_id, yet an invalid
    // assignmentGeneration is not rescued by a valid assignment_generation. Generations must be
    // written as plain non-negative integers: "1", 3.5 and 1e2 are refused, while
    // 18446744073709551615, the largest unsigned 64-bit value, is accepted.
    Case const cases[] = {
        {R"({"taskId":"T","assignmentGeneration":0,"status":"done"})", ReportStatus::Done, ""},
        {R"({"taskId":" ","task_id":"T","assignment_generation":2,"status":" In-Progress "})", ReportStatus::InProgress, ""},
        {R"({"taskId":"T","assignmentGeneration":1,"status":"Need-Paths"})", ReportStatus::NeedPaths, ""},
        {R"({"taskId":"T","assignmentGeneration":1,"status":"needs_paths"})", std::nullopt,
         "schema mismatch: unknown status needs_paths"},
        // A dotted capital I lower-cases in full to "i" and a combining dot, so no status matches.
        {R"({"taskId":"T","assignmentGeneration":1,"status":"İN-PROGRESS"})", std::nullopt,
         "schema mismatch: unknown status i\u0307n_progress"},
        {R"({"taskId":"T","assignmentGeneration":"1","status":"done"})", std::nullopt,
         "schema mismatch: missing non-negative assignmentGeneration"},
        {R"({"taskId":"T","assignmentGeneration":3.5,"status":"done"})", std::nullopt,
         "schema mismatch: missing non-negative assignmentGeneration"},
        {R"({"taskId":"T","assignmentGeneration":1e2,"status":"done"})", std::nullopt,
         "schema mismatch: missing non-negative assignmentGeneration"},
        {R"({"taskId":"T","assignmentGeneration":-1,"status":"done"})", std::nullopt,
         "schema mismatch: missing non-negative assignmentGeneration"},
        {R"({"taskId":"T","assignmentGeneration":-1,"assignment_generation":1,"status":"done"})", std::nullopt,
         "schema mismatch: missing non-negative assignmentGeneration"},
        {R"({"taskId":"T","status":"done"})", std::nullopt, "schema mismatch: missing non-negative assignmentGeneration"},
        {R"({"assignmentGeneration":1,"status":"done"})", std::nullopt, "schema mismatch: missing taskId"},
        {R"({"taskId":"T","assignmentGeneration":1,"status":" "})", std::nullopt, "schema mismatch: missing status"},
        {R"({"taskId":"T","assignmentGeneration":18446744073709551615,"status":"question"})", ReportStatus::Question, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto report = parse_team_report(fenced("team-report", c.body));
        // The check can fail in either direction, so the message asks for the error only when
        // there is one; a report that parsed unexpectedly has none to read.
        ASSERT_EQ(report.has_value(), c.status.has_value()) << (report ? "" : report.error().reason());
        if (c.status) {
            EXPECT_EQ(report->status, *c.status);
            EXPECT_EQ(report->task_id, "T");
        } else {
            EXPECT_EQ(report.error().reason(), c.reason);
        }
    }
}

TEST(TeamBlocks, ReportRequestsAndLists) {
    // The three requests are a bare number, one with just a message, and one whose blank "type"
    // has to give way to "kind".
    auto report = parse_team_report(fenced(
        "team-report",
        R"({"taskId":"T","assignmentGeneration":1,"status":"blocked","summary":"  s ","files_touched":["a"],
            "requests":[5,{"message":"  hi  "},{"type":" ","kind":"paths","paths":["x"," y "],"to":"lead"}]})"));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->summary, "s");
    EXPECT_EQ(report->files_touched, std::vector<std::string>{"a"});
    // The number is skipped and does not refuse the report, which leaves two requests. The size is
    // asserted first because the lines below index into the list.
    ASSERT_EQ(report->requests.size(), 2u);
    // Without a kind a request counts as "info", and a missing recipient stays empty and is not
    // given a default.
    EXPECT_EQ(report->requests[0].kind, "info");
    EXPECT_TRUE(report->requests[0].paths.empty());
    EXPECT_FALSE(report->requests[0].to.has_value());
    EXPECT_EQ(report->requests[0].message, "hi");
    EXPECT_EQ(report->requests[1].kind, "paths");
    EXPECT_EQ(report->requests[1].paths, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(report->requests[1].to, "lead");
}

// Shows two stages of refusal. A body the strict decoder rejects is reported as "not valid JSON"
// even if its syntax is fine, as with "PASS", a repeated or negative wave, or absent checks. A
// body that decodes is then held to the verdict rules and gets a schema mismatch.
TEST(TeamBlocks, VerdictRules) {
    std::string const pass_check = R"({"name":"test","passed":true,"evidence":"ctest ok"})";
    std::string const fail_check = R"({"name":"test","passed":false,"evidence":"2 failed"})";
    struct Case {
        std::string body;
        std::string reason;  // empty: accepted
    };
    // A pass may leave out failedTasks, but a fail must name a failed task and also hold a failed
    // check; two cases each take one of these away. A pass with a failed check contradicts itself
    // and is refused, and an empty list of checks proves nothing, so it is refused too.
    Case const cases[] = {
        {fmt::format(R"({{"wave":0,"fingerprint":"f","status":"pass","summary":"ok","checks":[{}]}})", pass_check), ""},
        {fmt::format(R"({{"wave":0,"fingerprint":"f","status":"fail","summary":"","failedTasks":["T1"],"checks":[{}]}})",
                     fail_check),
         ""},
        {fmt::format(R"({{"wave":0,"fingerprint":"f","status":"PASS","summary":"ok","checks":[{}]}})", pass_check),
         "fenced block is not valid JSON"},
        {fmt::format(R"({{"wave":0,"wave":1,"fingerprint":"f","status":"pass","summary":"ok","checks":[{}]}})", pass_check),
         "fenced block is not valid JSON"},
        {fmt::format(R"({{"wave":-1,"fingerprint":"f","status":"pass","summary":"ok","checks":[{}]}})", pass_check),
         "fenced block is not valid JSON"},
        {R"({"wave":0,"fingerprint":"f","status":"pass","summary":"ok"})", "fenced block is not valid JSON"},
        {fmt::format(R"({{"wave":0,"fingerprint":" ","status":"pass","summary":"ok","checks":[{}]}})", pass_check),
         "schema mismatch: missing verification fingerprint"},
        {R"({"wave":0,"fingerprint":"f","status":"pass","summary":"ok","checks":[]})",
         "schema mismatch: checks require a name and non-empty evidence"},
        {R"({"wave":0,"fingerprint":"f","status":"pass","summary":"ok","checks":[{"name":"t","passed":true,"evidence":" "}]})",
         "schema mismatch: checks require a name and non-empty evidence"},
        {fmt::format(R"({{"wave":0,"fingerprint":"f","status":"fail","summary":"","failedTasks":["T1"],"checks":[{}]}})",
                     pass_check),
         "schema mismatch: fail verdict requires failedTasks and a failed check"},
        {fmt::format(R"({{"wave":0,"fingerprint":"f","status":"fail","summary":"","checks":[{}]}})", fail_check),
         "schema mismatch: fail verdict requires failedTasks and a failed check"},
        {fmt::format(R"({{"wave":0,"fingerprint":"f","status":"pass","summary":"","checks":[{}]}})", fail_check),
         "schema mismatch: pass verdict contains failed tasks or checks"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto verdict = parse_team_verification(fenced("team-verification", c.body));
        // An empty reason marks a verdict that must be accepted; the others must fail with exactly
        // the given words.
        if (c.reason.empty()) {
            EXPECT_TRUE(verdict.has_value()) << verdict.error().reason();
        } else {
            ASSERT_FALSE(verdict.has_value());
            EXPECT_EQ(verdict.error().reason(), c.reason);
        }
    }
}

TEST(TeamBlocks, VerdictJsonRoundTrips) {
    TeamVerification v{2, "sha256:ab", VerificationStatus::Pass, "fine", {}, {{"test", true, "ok"}}};
    // Compared as text below, so the order of the keys, the lack of spaces and the empty
    // failedTasks list written out are all fixed by this test.
    std::string const text = team_verification_json(v);
    EXPECT_EQ(text,
              R"({"wave":2,"fingerprint":"sha256:ab","status":"pass","summary":"fine","failedTasks":[],)"
              R"("checks":[{"name":"test","passed":true,"evidence":"ok"}]})");
    // Takes bare JSON without a fence, so what team_verification_json writes can be read back
    // directly.
    auto back = read_team_verification(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->fingerprint, "sha256:ab");
    EXPECT_EQ(back->checks.size(), 1u);
    // Read directly, the error keeps the decoder's own wording, where the fenced path reports the
    // same mistake just as invalid JSON. The repeated wave is named although the other fields are
    // absent too.
    auto dup = read_team_verification(R"({"wave":1,"wave":2})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), "duplicate field `wave`");
}

}  // namespace
}  // namespace ravel::team
