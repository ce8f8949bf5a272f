/*
 * Checks the order given to conflicting plan writers, first on bare dependency lists and then
 * through whole compiled plans. The first two tests run order_conflicting_writers next to a slow
 * reference that searches the graph again for each conflicting pair, and compare the choices in
 * sequence. The last two build JSON definitions, compile them and expect validate_v2_start_plan to
 * accept the result, once for random edges and once under a time limit. In a choice the first
 * index is the node that waits and the second is the one it depends on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orchestration/plan_graph.h"
#include "orchestration/plan_validation.h"
#include "orchestration/values.h"
#include "orchestration/writer_order.h"
#include "support/v2_plan_compiler.h"

namespace ravel::orchestration {
namespace {

using Choices = std::vector<std::pair<std::size_t, std::size_t>>;
using Conflict = std::function<Result<bool>(std::size_t, std::size_t)>;

// The choices order_conflicting_writers makes, and whether it failed.
std::pair<Choices, bool> ordered(NodeDependencies const& authored, std::vector<std::size_t> const& writers,
                                 Conflict const& conflict) {
    // Choices reported before a failure are kept, so a caller can also compare how far the
    // ordering got.
    Choices choices;
    auto done = order_conflicting_writers(authored, writers, conflict,
                                          [&](std::size_t node, std::size_t dependency) {
                                              choices.emplace_back(node, dependency);
                                          });
    return {std::move(choices), !done.has_value()};
}

// The same choices made the plain way: a fresh walk per conflicting pair over
// the dependencies so far.
std::pair<Choices, bool> walked(NodeDependencies const& authored, std::vector<std::size_t> const& writers,
                                Conflict const& conflict) {
    std::deque<std::string> ids;
    for (std::size_t i = 0; i < authored.size(); ++i) ids.push_back(fmt::format("n{}", i));
    PlanAdjacency dependencies;
    for (std::size_t i = 0; i < authored.size(); ++i)
        for (std::size_t d : authored[i]) dependencies[ids[i]].insert(ids[d]);
    Choices choices;
    // Pairs come in a fixed sequence that the comparison relies on: writers {0, 1, 2} give (1,0),
    // (2,0), (2,1). Later and earlier refer to positions in writers, not to the size of the node
    // index.
    for (std::size_t wi = 1; wi < writers.size(); ++wi)
        for (std::size_t wj = 0; wj < wi; ++wj) {
            std::size_t const later = writers[wi], earlier = writers[wj];
            auto conflicting = conflict(later, earlier);
            if (!conflicting) return {std::move(choices), true};
            if (!*conflicting) continue;
            // The visited set must be new for each pair, since an edge added for a previous pair
            // can open paths that an old set would hide.
            PlanVisited visited;
            // The later writer waits unless the earlier one already depends on it, directly or
            // through other nodes. Following the existing direction keeps a choice from closing a
            // cycle in an acyclic graph.
            auto choice = v2_transitively_depends_on(ids[earlier], ids[later], dependencies, visited)
                              ? std::pair{earlier, later}
                              : std::pair{later, earlier};
            // The new edge has to be in the graph before the next pair is judged. With 0 depending
            // on 2, the choice {1, 0} makes 1 reach 2 through 0, so the pair (2,1) yields {1, 2}.
            dependencies[ids[choice.first]].insert(ids[choice.second]);
            choices.push_back(choice);
        }
    return {std::move(choices), false};
}

TEST(WriterOrder, ConflictingWritersFollowWhatAlreadyHolds) {
    struct Case {
        char const* what;
        NodeDependencies authored;
        std::vector<std::size_t> writers;
        std::set<std::pair<std::size_t, std::size_t>> conflicts;  // (later, earlier); none listed: every pair
        Choices expected;
    };
    // In the cycle row each node depends on the other; the search from earlier writer 0 finds 1,
    // so the answer is {0, 1} and not the default {1, 0}.
    Case const cases[] = {
        {"no authored edges: each later writer after every earlier one", {{}, {}, {}}, {0, 1, 2}, {},
         {{1, 0}, {2, 0}, {2, 1}}},
        {"an earlier writer already after a later one stays after it", {{2}, {}, {}}, {0, 1, 2}, {},
         {{1, 0}, {0, 2}, {1, 2}}},
        {"through a node that writes nothing", {{1}, {2}, {}}, {0, 2}, {}, {{0, 2}}},
        {"a choice counts for the pairs after it", {{2}, {}, {}}, {0, 1, 2}, {{1, 0}, {2, 1}}, {{1, 0}, {1, 2}}},
        {"writers that do not conflict stay apart", {{}, {}, {}}, {0, 1, 2}, {{2, 0}}, {{2, 0}}},
        {"an authored cycle", {{1}, {0}}, {0, 1}, {}, {{0, 1}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty set means that every pair conflicts, so a row cannot use it to say that none
        // do.
        Conflict conflict = [&](std::size_t later, std::size_t earlier) -> Result<bool> {
            return c.conflicts.empty() || c.conflicts.contains({later, earlier});
        };
        auto [choices, failed] = ordered(c.authored, c.writers, conflict);
        EXPECT_FALSE(failed);
        EXPECT_EQ(choices, c.expected);
        // The reference is held to the same hand-written rows, which backs its use as the measure
        // in the random test.
        EXPECT_EQ(choices, walked(c.authored, c.writers, conflict).first);
    }
}

// Random small graphs, cycles included, with random conflicts and now and
// then a conflict that cannot be decided: the choices, and where a failure
// stops them, are those of the walk per pair.
TEST(WriterOrder, ChoosesAsAWalkPerPairDoes) {
    std::mt19937 rng(20261229);
    // Yields 0 to n - 1; n must be at least 1, because n - 1 would wrap around for zero.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 4000; ++round) {
        std::size_t const n = 1 + below(9);
        NodeDependencies authored(n);
        // A higher value gives fewer edges: 2 to 6 here means a chance of 1 in 4 down to 1 in 12
        // for each directed pair.
        std::size_t const density = 2 + below(5);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b)
                if (a != b && below(density * 2) == 0) authored[a].push_back(b);
        std::vector<std::size_t> writers;
        for (std::size_t i = 0; i < n; ++i)
            if (below(3) != 0) writers.push_back(i);
        // Verdicts are drawn up front so that both implementations get identical answers; drawing
        // inside the callback would give each run different ones. About 1 in 40 is -1, undecided,
        // and two thirds of the rest conflict.
        std::vector<std::vector<int>> verdict(n, std::vector<int>(n));
        for (auto& row : verdict)
            for (auto& v : row) v = below(40) == 0 ? -1 : static_cast<int>(below(3) != 0);
        Conflict conflict = [&](std::size_t later, std::size_t earlier) -> Result<bool> {
            if (verdict[later][earlier] < 0) return std::unexpected(invalid_input("undecided"));
            return verdict[later][earlier] == 1;
        };
        auto expected = walked(authored, writers, conflict);
        // The compared pair includes the failure flag, so stopping at the same place without
        // reporting the failure would not pass.
        ASSERT_EQ(ordered(authored, writers, conflict), expected) << "round " << round;
    }
}

// The validator with its answers unchanged on compiled plans whose authored
// edges run either way between writers, so an earlier writer that depends on
// a later one is met too.
TEST(WriterOrder, CompiledPlansWithEdgesEitherWayAreAccepted) {
    std::mt19937 rng(7);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    char const* const scopes[] = {"a", "b", "c/d", "c"};
    for (int round = 0; round < 200; ++round) {
        std::size_t const n = 2 + below(10);
        Json definition = {{"id", "def-either-way"}, {"version", 1}, {"nodes", Json::array()}, {"edges", Json::array()}};
        definition["policy"] = {{"maxConcurrency", 1 + below(3)}, {"requireVerificationForWrites", false}};
        for (std::size_t i = 0; i < n; ++i) {
            Json node = {{"id", fmt::format("n{}", i)}, {"kind", "agent_task"}, {"title", "Task"},
                         {"instructions", "Do it."}, {"executor", {{"agent", "auto"}}}};
            node["workspace"] = {{"access", "read_only"}, {"isolation", "worktree"}};
            if (below(3) != 0) {
                // One writer in five gets a null scope. Among the named ones, "c/d" lies beneath
                // "c" while "a" and "b" stand apart.
                Json scope = below(5) == 0 ? Json() : Json::array({scopes[below(4)]});
                node["workspace"] = {{"access", "write"}, {"isolation", "worktree"}, {"writeScope", scope}};
            }
            definition["nodes"].push_back(node);
        }
        // Acyclic: edges follow a random order of the nodes, not plan order.
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // Each edge runs forward in the shuffled order, which rules out cycles. With order {2, 0,
        // 1}, an edge can go from n2 to n0, against the numbering.
        for (std::size_t to = 1; to < n; ++to)
            for (std::size_t from = 0; from < to; ++from)
                if (below(3) == 0)
                    definition["edges"].push_back({{"id", fmt::format("e{}-{}", order[from], order[to])},
                                                   {"from", fmt::format("n{}", order[from])},
                                                   {"to", fmt::format("n{}", order[to])}});
        auto input = test::v2_start_input(test::compile_v2_plan(definition));
        auto verdict = validate_v2_start_plan(input, test::V2PlanBinding{}.project_path);
        // The streamed text is evaluated only on failure, so error() is not called on a success,
        // and the printed definition lets the failing plan be rebuilt.
        ASSERT_TRUE(verdict) << verdict.error().message() << "\n" << dump_json(definition);
    }
}

// A thousand writers whose scopes all conflict, without one authored edge:
// half a million ordered pairs, validated in well under the bound (the walk
// per pair took minutes).
TEST(WriterOrder, AThousandConflictingWritersAreValidatedQuickly) {
    Json definition = {{"id", "def-many-writers"}, {"version", 1}, {"nodes", Json::array()}, {"edges", Json::array()}};
    definition["policy"] = {{"maxConcurrency", 4}, {"requireVerificationForWrites", false}};
    for (std::size_t i = 0; i < 1000; ++i)
        definition["nodes"].push_back({{"id", fmt::format("w{}", i)},
                                       {"kind", "agent_task"},
                                       {"title", "Write"},
                                       {"instructions", "Write it."},
                                       {"executor", {{"agent", "auto"}}},
                                       {"workspace", {{"access", "write"}, {"isolation", "worktree"},
                                                      {"writeScope", Json::array({"src", fmt::format("w{}", i)})}}}});
    auto input = test::v2_start_input(test::compile_v2_plan(definition));
    // Confirms that the input is the heavy case before timing it: the last writer must already
    // depend on all 999 others.
    ASSERT_EQ(input.plan["nodes"][999]["dependencies"].size(), 999u);
    // Timing starts after compilation, so the limit covers validation alone.
    auto const began = std::chrono::steady_clock::now();
    auto verdict = validate_v2_start_plan(input, test::V2PlanBinding{}.project_path);
    auto const took = std::chrono::steady_clock::now() - began;
    // Acceptance is asserted before the time, so a quick refusal cannot pass as a fast validation.
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ravel::orchestration
