/*
 * Pins down the value rules that orchestration runs rest on: JSON equality, plan and budget
 * reading, write scopes, request identity, project paths and custom event names. Most tests feed
 * small JSON or text inputs to one function and compare either the value or the full refusal text.
 * Kind-strict number comparison recurs throughout, since an integer and a float of equal size
 * count as different in plans and budgets. Apart from the project path test, which builds a
 * temporary directory, the cases need no outside state.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"
#include "orchestration/inputs.h"
#include "orchestration/plan_json.h"
#include "orchestration/records.h"
#include "orchestration/values.h"
#include "support/temp_dir.h"

namespace ravel::orchestration {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kValuesRefusalPrefix = "Database error: Invalid orchestration request: ";

// Folds a result into one string, so success and each refusal can share the same table column and
// comparison.
template <class T>
std::string error_of(Result<T> const& r) {
    return r ? std::string("ok") : r.error().message();
}

std::string refused(std::string_view message) { return std::string(kValuesRefusalPrefix) + std::string(message); }

TEST(OrchestrationJsonEquality, NumbersCompareWithinTheirKind) {
    struct Case {
        char const* a;
        char const* b;
        bool equal;
    };
    // An exponent makes a literal a float, so 1e3 equals 1000.0 but not 1000. Object key order is
    // ignored while array order counts, and a null member is not the same as a missing one.
    Case const cases[] = {
        {"1", "1.0", false},
        {"2.0", "2.0", true},
        {"1e3", "1000", false},
        {"1e3", "1000.0", true},
        {"-1", "-1.0", false},
        {"-1", "-1", true},
        {R"({"a": 1, "b": [1, 2]})", R"({"b": [1, 2], "a": 1})", true},
        {R"([1, 2])", R"([2, 1])", false},
        {R"({"a": null})", R"({})", false},
        {R"("é")", R"("\u00e9")", true},
        {"true", "1", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal);
    }
    // A signed value of zero or more built in code is a non-negative integer.
    EXPECT_TRUE(json_equal(Json(std::int64_t{5}), Json::parse("5")));
    EXPECT_FALSE(json_equal(Json(std::int64_t{5}), Json(5.0)));
}

TEST(OrchestrationValues, ErrorsAndTextChecks) {
    EXPECT_EQ(invalid_input("run x does not exist").message(),
              "Database error: Invalid orchestration request: run x does not exist");
    EXPECT_EQ(database_error("Read orchestration run failed", "disk I/O error").message(),
              "Database error: Read orchestration run failed: disk I/O error");
    // An unclosed object supplies a genuine parser error, whose text must be carried unchanged
    // after the context prefix.
    auto unparsed = parse_json("{");
    ASSERT_FALSE(unparsed);
    EXPECT_EQ(database_error("Decode orchestration steps failed", unparsed.error()).message(),
              "Database error: Decode orchestration steps failed: " + unparsed.error().message);
    // Whitespace alone counts as empty, tabs and newlines included, and the refusal names the
    // field passed in.
    EXPECT_EQ(error_of(non_empty("   ", "projectPath")), refused("projectPath must not be empty"));
    EXPECT_EQ(error_of(non_empty("\t\n", "objective")), refused("objective must not be empty"));
    EXPECT_EQ(error_of(non_empty(" a ", "objective")), "ok");
    EXPECT_EQ(json_string(Json::parse(R"({"a": [1, 2.5]})"), "event payload").value(), R"({"a":[1,2.5]})");
    // The bound is in milliseconds; a clock returning seconds would give about 1.7 billion and
    // fail.
    EXPECT_GT(now_millis(), 1'700'000'000'000);
}

TEST(OrchestrationValues, PlanNodes) {
    // Node a has only "inputs", which is used as its input. Node b has both, and the explicit null
    // under "input" wins over [2]. Node c has neither, so its executor and input become empty
    // objects, whereas node a's explicit null executor is kept as null.
    auto nodes = plan_nodes(Json::parse(R"({"nodes": [
        {"id": " a ", "executor": null, "inputs": {"x": 1}},
        {"id": "b", "input": null, "inputs": [2]},
        {"id": "c"}]})"));
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[0].node_id, "a");
    EXPECT_TRUE((*nodes)[0].executor.is_null());
    EXPECT_EQ((*nodes)[0].input, Json::parse(R"({"x": 1})"));
    EXPECT_TRUE((*nodes)[1].input.is_null());
    EXPECT_EQ((*nodes)[2].executor, Json::object());
    EXPECT_EQ((*nodes)[2].input, Json::object());

    struct Case {
        char const* plan;
        char const* message;
    };
    // Ids are compared after trimming, so "a" and " a " collide. A numeric id is treated as
    // missing, and the refusal gives the node's index.
    Case const cases[] = {
        {R"({})", "plan.nodes must be an array"},
        {R"({"nodes": []})", "plan.nodes must contain at least one node"},
        {R"({"nodes": [{"id": 7}]})", "plan.nodes[0].id is required"},
        {R"({"nodes": [{"id": "a"}, {"id": " a "}]})", "duplicate node id: a"},
    };
    for (auto const& c : cases) EXPECT_EQ(error_of(plan_nodes(Json::parse(c.plan))), refused(c.message)) << c.plan;
}

TEST(OrchestrationValues, RunSchemaAndPolicyFlags) {
    OrchestrationRun run;
    // A plan without schemaVersion reads as not V2, the same as version 1.
    run.plan = Json::object();
    EXPECT_EQ(orchestration_run_is_v2(run), false);
    run.plan["schemaVersion"] = 1;
    EXPECT_EQ(orchestration_run_is_v2(run), false);
    run.plan["schemaVersion"] = 2;
    EXPECT_EQ(orchestration_run_is_v2(run), true);
    // Only an integer selects a version: the string "2" and the float 2.0 are refused instead of
    // being taken as 2, and the message shows the value as JSON text.
    run.plan["schemaVersion"] = "2";
    EXPECT_EQ(error_of(orchestration_run_is_v2(run)), refused("unsupported frozen orchestration schemaVersion \"2\""));
    run.plan["schemaVersion"] = 2.0;
    EXPECT_EQ(error_of(orchestration_run_is_v2(run)), refused("unsupported frozen orchestration schemaVersion 2.0"));

    // A false in the run's policy beats a true in the plan. The non-boolean "yes" beside a true in
    // the plan still reads as enabled, and a flag found in neither place is off.
    run.policy = Json::parse(R"({"requireMergeApproval": false, "requireVerificationForWrites": "yes"})");
    run.plan = Json::parse(R"({"policy": {"requireMergeApproval": true, "requireVerificationForWrites": true}})");
    EXPECT_FALSE(orchestration_policy_enabled(run, "requireMergeApproval"));
    EXPECT_TRUE(orchestration_policy_enabled(run, "requireVerificationForWrites"));
    EXPECT_FALSE(orchestration_policy_enabled(run, "allowSharedWriters"));
}

TEST(OrchestrationValues, BudgetReaders) {
    // The last value is 2^63, one more than a signed 64-bit integer can hold.
    Json const five_float = 5.0, minus = -1, zero = 0, big = Json::parse("9223372036854775808");
    // A null pointer means the limit is absent and gives no value, which differs from a limit of
    // zero.
    EXPECT_EQ(v2_budget_i64(nullptr, "maxInputTokens").value(), std::nullopt);
    EXPECT_EQ(v2_budget_i64(&zero, "maxInputTokens").value(), 0);
    for (Json const* bad : {&five_float, &minus, &big})
        EXPECT_EQ(error_of(v2_budget_i64(bad, "maxInputTokens")),
                  refused("V2 budget.maxInputTokens exceeds the durable integer range"));

    OrchestrationRun run;
    // Both budgets hold equal members in a different order, so the comparison between them passes
    // and the refusals below come from the single limit being read. Zero is a valid limit; -0.5
    // and a missing key are not.
    run.budget = Json::parse(R"({"maxCostUsd": 12.5, "maxSteps": 0, "maxInputTokens": -0.5})");
    run.plan = Json::parse(R"({"budget": {"maxSteps": 0, "maxInputTokens": -0.5, "maxCostUsd": 12.5}})");
    EXPECT_EQ(v2_budget_limit(run, "maxCostUsd").value(), 12.5);
    EXPECT_EQ(v2_budget_limit(run, "maxSteps").value(), 0.0);
    EXPECT_EQ(error_of(v2_budget_limit(run, "maxInputTokens")), refused("V2 run has no valid budget.maxInputTokens limit"));
    EXPECT_EQ(error_of(v2_budget_limit(run, "maxDurationMs")), refused("V2 run has no valid budget.maxDurationMs limit"));
    // Changing 0 to 0.0 in the plan makes the two budgets unequal, so even the untouched
    // maxCostUsd can no longer be read.
    run.plan["budget"]["maxSteps"] = 0.0;
    EXPECT_EQ(error_of(v2_budget_limit(run, "maxCostUsd")),
              refused("frozen V2 plan budget differs from the durable run budget"));

    Json const usage = Json::parse(R"({"input_tokens": 7, "outputTokens": -1, "inputTokens": null, "x": 1.5,
                                       "y": 9223372036854775808})");
    // Tries two spellings of a key in the order given.
    auto read = [&](std::string_view a, std::string_view b) {
        return optional_non_negative_i64(usage, {a, b}, "review r1", "review tokens");
    };
    // The first key is present but null, and that is an error; the reader does not fall through to
    // the valid 7 under the second key.
    EXPECT_EQ(error_of(read("inputTokens", "input_tokens")),
              "Database error: Validate V2 terminal usage failed: review tokens for review r1 is not a non-negative "
              "integer");
    EXPECT_EQ(read("nope", "input_tokens").value(), 7);
    EXPECT_EQ(read("nope", "none").value(), std::nullopt);
    EXPECT_EQ(error_of(read("x", "none")),
              "Database error: Validate V2 terminal usage failed: review tokens for review r1 is not a non-negative "
              "integer");
    // 2^63 is a non-negative integer, so it gets the range message and not the type message.
    EXPECT_EQ(error_of(read("y", "none")),
              "Database error: Validate V2 terminal usage failed: review tokens for review r1 exceeds durable range");
}

TEST(OrchestrationValues, WriteScopes) {
    struct PathCase {
        char const* path;
        std::optional<std::string> normal;
    };
    // Backslashes become slashes, and "." or doubled separators inside a path are dropped, so "
    // src\lib/./mod.rs " ends as src/lib/mod.rs. A trailing slash, a parent step, an absolute or
    // drive-rooted path, a wildcard and a path with nothing left give no value. C:x has no
    // separator after the colon and is kept as a plain name.
    PathCase const paths[] = {
        {" src\\lib/./mod.rs ", "src/lib/mod.rs"},
        {"a//b", "a/b"},
        {"a/../b", std::nullopt},
        {"/etc", std::nullopt},
        {"src/", std::nullopt},
        {"C:\\x", std::nullopt},
        {"C:x", "C:x"},
        {"src/*.rs", std::nullopt},
        {"./.", std::nullopt},
        {"   ", std::nullopt},
    };
    for (auto const& c : paths) EXPECT_EQ(v2_normalize_scope_path(c.path), c.normal) << c.path;

    auto scope = [](char const* node) { return v2_write_scope(Json::parse(node)); };
    // No value and an empty set are distinct results. A node without a workspace, or a writer
    // whose scope is null, gives no value; a read-only node gives the empty set even when it lists
    // paths, as does a writer with an empty list.
    EXPECT_EQ(scope(R"({})").value(), std::nullopt);
    EXPECT_EQ(scope(R"({"workspace": {"access": "read_only", "writeScope": ["src"]}})").value(),
              std::set<std::string>());
    EXPECT_EQ(scope(R"({"workspace": {"access": "write", "writeScope": []}})").value(), std::set<std::string>());
    EXPECT_EQ(scope(R"({"workspace": {"access": "write", "writeScope": null}})").value(), std::nullopt);
    // Entries are normalized before they enter the set, so "b" and "./b" merge into one.
    EXPECT_EQ(scope(R"({"workspace": {"access": "write", "writeScope": ["b", "./b", "a"]}})").value(),
              (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(error_of(scope(R"({"workspace": {"access": "write", "writeScope": "src"}})")),
              refused("V2 workspace.writeScope must be an array or null"));
    // One bad entry refuses the whole scope instead of being skipped.
    EXPECT_EQ(error_of(scope(R"({"workspace": {"access": "write", "writeScope": ["src", 3]}})")),
              refused("V2 workspace.writeScope contains an invalid path"));
}

TEST(OrchestrationValues, StartRequestIdentity) {
    std::string const hex(64, 'A');
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> hash;
        std::string want;
    };
    // The digest is trimmed and lowercased, and must be 64 hex characters: 63 fail, and so do 63
    // followed by a "g". A blank hash counts as missing when an id is given, and a blank id cannot
    // carry a hash. With neither, the request is accepted and has no hash.
    Case const cases[] = {
        {"run-1", " " + hex + " ", "ok:" + std::string(64, 'a')},
        {"run-1", std::string(63, 'a'), refused("requestHash must be a 64-character SHA-256 hex digest")},
        {"run-1", std::string(63, 'a') + "g", refused("requestHash must be a 64-character SHA-256 hex digest")},
        {"run-1", "  ", refused("requestHash is required with a client-generated run id")},
        {"   ", hex, refused("requestHash requires a non-empty client-generated run id")},
        {std::nullopt, std::nullopt, "ok:none"},
    };
    for (auto const& c : cases) {
        StartOrchestrationRunInput input;
        input.id = c.id;
        input.request_hash = c.hash;
        auto r = start_request_hash(input);
        // The "ok:" prefix and the "none" filler keep an accepted request without a hash distinct
        // from one that returns a digest.
        std::string got = r ? "ok:" + r->value_or("none") : r.error().message();
        EXPECT_EQ(got, c.want);
    }

    OrchestrationRun run;
    run.definition_id = "d";
    run.project_path = "/p";
    run.objective = "Do it";
    run.plan = Json::parse(R"({"a": 1, "b": 2})");
    run.policy = Json::object();
    run.budget = Json::parse(R"({"maxSteps": 1})");
    // The repeat differs only in padding and plan key order, and leaves its policy at the default,
    // which must match the run's empty object.
    StartOrchestrationRunInput again;
    again.definition_id = "d";
    again.project_path = " /p ";
    again.objective = " Do it ";
    again.plan = Json::parse(R"({"b": 2, "a": 1})");
    again.budget = Json::parse(R"({"maxSteps": 1})");
    EXPECT_TRUE(start_payload_matches(run, again, "/p"));
    // As in the equality test, 1.0 is not 1, so the request counts as a different one.
    again.budget = Json::parse(R"({"maxSteps": 1.0})");
    EXPECT_FALSE(start_payload_matches(run, again, "/p"));
    // The budget is restored first, so the base commit, which the run lacks, is the sole cause of
    // the mismatch.
    again.budget = run.budget;
    again.base_sha = "abc";
    EXPECT_FALSE(start_payload_matches(run, again, "/p"));
}

TEST(OrchestrationValues, ProjectKeyAndFilter) {
    test::TempDir dir;
    fs::create_directory(dir / "project");
    // The link gives the directory a second name, so the key and the filter must resolve to the
    // target and not echo their input.
    fs::create_directory_symlink(dir / "project", dir / "link");
    test::write_text(dir / "file", "x");
    std::string const canonical = fs::canonical(dir / "project").string();

    EXPECT_EQ(orchestration_project_key("  " + (dir / "link").string() + " ").value(), canonical);
    EXPECT_EQ(error_of(orchestration_project_key((dir / "file").string())),
              refused("projectPath must resolve to a directory"));
    // The system's reason is part of the refusal, so the expected text depends on the platform's
    // wording for a missing path.
    EXPECT_EQ(error_of(orchestration_project_key((dir / "missing").string())),
              refused("projectPath must resolve to an existing directory: No such file or directory (os error 2)"));
    auto filter = orchestration_project_filter((dir / "link").string());
    EXPECT_EQ(filter.first, canonical);
    std::string const gone = (dir / "missing").string();
    // Unlike the key, the filter does not fail on a missing directory; it falls back to the
    // trimmed path for both halves of the pair.
    EXPECT_EQ(orchestration_project_filter(" " + gone), std::make_pair(gone, gone));
}

TEST(OrchestrationValues, CustomEventTypes) {
    std::string const namespace_message =
        refused("eventType must use the custom.* namespace; control-plane event names are reserved");
    std::string const segment_message = refused(
        "eventType must contain non-empty custom.* segments using only ASCII letters, digits, _ or -");
    struct Case {
        char const* type;
        std::string want;
    };
    // The prefix is case-sensitive, so Custom.x fails as a namespace error. The segment rule
    // covers the part after it: a trailing or doubled dot leaves an empty segment, and a space or
    // the two UTF-8 bytes of an accented letter fall outside the allowed ASCII set.
    Case const cases[] = {
        {"custom.ui.note-added", "ok"},  {"custom.A_1", "ok"},      {"run.status_changed", namespace_message},
        {"Custom.x", namespace_message}, {"custom.", segment_message}, {"custom..x", segment_message},
        {"custom.a b", segment_message}, {"custom.\xc3\xa9", segment_message},
    };
    for (auto const& c : cases) EXPECT_EQ(error_of(validate_custom_event_type(c.type)), c.want) << c.type;
}

}  // namespace
}  // namespace ravel::orchestration
