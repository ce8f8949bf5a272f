/*
 * Throws generated JSON at the plan validator, the plan queries and the input decoders, from two
 * sides. The first test damages a compiled, valid plan or replaces it outright, and expects an
 * orderly refusal or acceptance with no crash. The second builds well-formed random definitions,
 * compiles them and expects each to be accepted. `JsonFuzzer` supplies the random choices for both
 * from a fixed seed, so a failing round comes back on the next run with the same standard library.
 * Adding or removing a draw changes the cases after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/inputs.h"
#include "orchestration/plan_policy.h"
#include "orchestration/plan_validation.h"
#include "orchestration/plan_fixture.h"
#include "orchestration/records.h"
#include "orchestration/values.h"
#include "support/v2_plan_compiler.h"

namespace ravel::orchestration {
namespace {

// Random JSON values, biased toward the shapes and words plans use.
class JsonFuzzer {
public:
    explicit JsonFuzzer(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. `n` must be at least 1, because 0 - 1 wraps round to the largest `size_t`;
    // callers check for emptiness before passing a size.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    Json value(int depth = 0) {
        static char const* const words[] = {"", " ", "plan", "build", "write", "read_only", "worktree", "shared",
                                            "agent_task", "review_gate", "merge", "approval_gate", "command_gate",
                                            "codex", "auto", "grok", "image", "plan-v2-0a1b2c3d", "src", "/etc",
                                            "spec", "2", "custom.x"};
        // The last two choices are the containers, and beyond depth 3 they can't be drawn, which
        // ends the recursion: a value at depth 4 is a scalar.
        switch (below(depth > 3 ? 7 : 9)) {
        case 0: return nullptr;
        case 1: return below(2) == 0;
        case 2: return static_cast<std::uint64_t>(below(5));
        case 3: return -static_cast<std::int64_t>(below(5)) - 1;
        // A third of the doubles are exactly 2.0, a whole number in floating point form, which
        // integer fields have to tell from 2.
        case 4: return below(3) == 0 ? 2.0 : static_cast<double>(below(1000)) / 7.0;
        case 5: return words[below(std::size(words))];
        // The largest signed and the largest unsigned 64-bit integers; the second doesn't fit an
        // i64.
        case 6: return below(2) ? Json(9223372036854775807LL) : Json::parse("18446744073709551615");
        case 7: {
            Json a = Json::array();
            for (std::size_t i = below(4); i > 0; --i) a.push_back(value(depth + 1));
            return a;
        }
        default: {
            static char const* const keys[] = {"id", "kind", "from", "to", "nodes", "edges", "workspace", "access",
                                               "writeScope", "executor", "agent", "retry", "maxAttempts", "estimate",
                                               "inputs", "outputs", "name", "type", "policy", "budget", "nodeIds"};
            Json o = Json::object();
            // A key drawn twice overwrites its earlier value, so the object may end up with fewer
            // members than draws.
            for (std::size_t i = below(4); i > 0; --i) o[keys[below(std::size(keys))]] = value(depth + 1);
            return o;
        }
        }
    }

    // Replaces, removes or retypes one value somewhere inside doc.
    void mutate(Json& doc) {
        // Walks down to a random child until it meets a scalar or an empty container, a one in
        // four chance stops it, or eight steps are done. It may stop at once, and then the whole
        // document is the target. Nothing is changed during the walk, so the pointer stays valid.
        Json* at = &doc;
        for (int step = 0; step < 8 && (at->is_object() || at->is_array()) && !at->empty() && below(4) != 0; ++step) {
            auto it = at->begin();
            std::advance(it, static_cast<std::ptrdiff_t>(below(at->size())));
            at = &*it;
        }
        switch (below(5)) {
        case 0: *at = value(); break;
        case 1:
            if (at->is_object() && !at->empty()) at->erase(at->begin());
            else *at = nullptr;
            break;
        case 2:
            // An unsigned number keeps its value but becomes a double, 3 turning into 3.0. An
            // array gets a second copy of its first element, which in `nodes` or `edges` means a
            // duplicate id.
            if (at->is_number_unsigned()) *at = at->get<double>();
            else if (at->is_array() && !at->empty()) at->push_back(at->front());
            else *at = value();
            break;
        case 3:
            // A leading space leaves the string readable but no longer equal to the id or word it
            // was. Starting at depth 2 keeps the replacement for other values shallow.
            if (at->is_string()) *at = " " + at->get<std::string>();
            else *at = value(2);
            break;
        default:
            if (at->is_object()) (*at)["extra"] = value(2);
            else *at = Json::array();
            break;
        }
    }

private:
    std::mt19937 rng_;
};

// Tries the value as the `input` and then as the whole arguments. The generator has no key
// `input`, so the second call never finds one. The results are dropped because only returning
// normally matters here.
template <class T>
void decode_all_ways(Json const& value) {
    (void)decode_orchestration_input<T>("orchestration_fuzz", Json{{"input", value}});
    (void)decode_orchestration_input<T>("orchestration_fuzz", value);
}

TEST(OrchestrationFuzz, ValidatorDecodersAndQueriesNeverCrashOrHang) {
    auto const start = std::chrono::steady_clock::now();
    Json const base = test::compile_v2_plan(test::plan_fixture_definition());
    auto const base_input = test::v2_start_input(base);
    JsonFuzzer fuzz(20261217);
    std::size_t refused = 0;
    constexpr int kRounds = 1500;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts from a fresh copy, so damage doesn't pile up from round to round.
        auto input = base_input;
        // One round in five replaces the plan with an arbitrary value; the rest make one to three
        // changes to a valid one, which get further into the validator.
        if (round % 5 == 0) {
            input.plan = fuzz.value();
        } else {
            for (std::size_t n = 1 + fuzz.below(3); n > 0; --n) fuzz.mutate(input.plan);
            // Copies the plan's possibly damaged budget, and below its policy, into the input now
            // and then, so the two agree and the damage isn't met merely as a mismatch between
            // them. The object check is needed because `value` with a key throws on other types.
            if (fuzz.below(4) == 0) input.budget = input.plan.is_object() ? input.plan.value("budget", Json()) : Json();
            if (fuzz.below(4) == 0) input.policy = input.plan.is_object() ? input.plan.value("policy", Json()) : Json();
        }
        auto verdict = validate_v2_start_plan(input, test::V2PlanBinding{}.project_path);
        if (!verdict) {
            ++refused;
            EXPECT_TRUE(verdict.error().message().starts_with("Database error: Invalid orchestration request: "));
            // Even a badly damaged plan must be refused for a specific reason, not with this
            // general message.
            EXPECT_EQ(verdict.error().message().find("could not be validated"), std::string::npos)
                << verdict.error().message();
        }

        Json const& doc = input.plan;
        (void)v2_resolved_policy(doc.is_object() && doc.contains("definitionSnapshot") ? doc["definitionSnapshot"] : doc);
        // `nodes` has to exist before it is indexed on a const document, but it may still be of
        // any type, as may `waves`.
        if (doc.is_object() && doc.contains("nodes"))
            (void)v2_expected_plan_estimate(doc["nodes"], doc.value("waves", Json::array()));
        (void)plan_nodes(doc);
        (void)plan_descendants(doc, "build");
        (void)eligible_premerge_writers(doc, "review");
        OrchestrationRun run;
        run.plan = doc;
        (void)validate_private_premerge_review_frontier(run, "build", "review");
        (void)orchestration_run_is_v2(run);

        Json random = fuzz.value();
        decode_all_ways<SaveOrchestrationDefinitionInput>(random);
        decode_all_ways<StartOrchestrationRunInput>(random);
        decode_all_ways<RequestOrchestrationApprovalInput>(random);
        decode_all_ways<ResolveOrchestrationApprovalInput>(random);
        decode_all_ways<TransitionOrchestrationRunInput>(random);
        decode_all_ways<TransitionOrchestrationStepInput>(random);
        decode_all_ways<CompleteV2AgentTaskInput>(random);
        decode_all_ways<TerminalizeV2BudgetInput>(random);
        decode_all_ways<ReassignOrchestrationStepInput>(random);
        decode_all_ways<AppendOrchestrationEventInput>(random);
        decode_all_ways<SaveOrchestrationArtifactInput>(random);
    }
    // Almost every mutation is refused; the bound on time shows nothing looped.
    EXPECT_GT(refused, kRounds / 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}


// Random acyclic definitions of agent tasks and writers (verification not
// required): whatever their shape, the plan they compile to is accepted, so
// the serialised writers, the waves and the estimate's doubles agree with the
// native side.
TEST(OrchestrationFuzz, RandomCompiledPlansAreAccepted) {
    JsonFuzzer pick(7);
    // `c/d` lies inside `c`, so writers can overlap as parent and child as well as by drawing the
    // same scope.
    char const* const scopes[] = {"a", "b", "c/d", "c"};
    for (int round = 0; round < 300; ++round) {
        std::size_t n = 1 + pick.below(12);
        Json definition = {{"id", "def-random"}, {"version", 1 + pick.below(3)}, {"nodes", Json::array()},
                           {"edges", Json::array()}};
        // These definitions contain no gates, so writers would lack verification if the policy
        // asked for it.
        definition["policy"] = {{"maxConcurrency", 1 + pick.below(4)}, {"requireVerificationForWrites", false},
                                {"defaultRetry", {{"maxAttempts", 1 + pick.below(3)}}}};
        for (std::size_t i = 0; i < n; ++i) {
            Json node = {{"id", fmt::format("n{}", i)}, {"kind", "agent_task"}, {"title", "Task"},
                         {"instructions", "Do it."}, {"executor", {{"agent", pick.below(2) ? "auto" : "codex"}}}};
            node["workspace"] = {{"access", "read_only"}, {"isolation", "worktree"}};
            if (pick.below(2)) {
                // One writer in five gets a null scope in place of a list with a single path.
                Json scope = pick.below(5) == 0 ? Json() : Json::array({scopes[pick.below(4)]});
                node["workspace"] = {{"access", "write"}, {"isolation", "worktree"}, {"writeScope", scope}};
            }
            Json estimate = Json::object();
            // Each estimate key is missing one time in six, and half of the others are sevenths
            // such as 1000 / 7.0, whose sums depend on the order of addition.
            for (char const* key : {"inputTokens", "outputTokens", "durationMs"})
                if (pick.below(6) != 0) estimate[key] = pick.below(2) ? Json(pick.below(5000)) : Json(pick.below(9000) / 7.0);
            node["estimate"] = estimate;
            if (pick.below(4) == 0) node["retry"] = {{"maxAttempts", 1 + pick.below(5)}};
            definition["nodes"].push_back(node);
        }
        // Edges run only from a lower to a higher index, which rules out cycles, and each pair is
        // visited once, so edge ids are unique. A single node gets no edges.
        for (std::size_t to = 1; to < n; ++to)
            for (std::size_t from = 0; from < to; ++from)
                if (pick.below(4) == 0)
                    definition["edges"].push_back({{"id", fmt::format("e{}-{}", from, to)},
                                                   {"from", fmt::format("n{}", from)},
                                                   {"to", fmt::format("n{}", to)}});
        auto input = test::v2_start_input(test::compile_v2_plan(definition));
        auto verdict = validate_v2_start_plan(input, test::V2PlanBinding{}.project_path);
        // Stops at the first refused plan and prints its definition, which is enough to reproduce
        // the case without replaying the rounds before it.
        ASSERT_TRUE(verdict) << verdict.error().message() << "\n" << dump_json(definition);
    }
}

}  // namespace
}  // namespace ravel::orchestration
