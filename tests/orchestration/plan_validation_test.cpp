/*
 * Runs a compiled start plan through validate_v2_start_plan and checks that each kind of tampering
 * gets one particular refusal. A case can change the definition before it is compiled or the
 * finished input afterwards, and run_cases carries it from the fixture through compiler and
 * validator to the error text. The tables go from header and budget through policy, nodes, edges
 * and routes to topology and schedule. Since a plan repeats much of its content in the run and in
 * definitionSnapshot, many edits must change several copies together to reach the check they aim
 * at. The closing tests look at derived capabilities and at how writers are ordered into waves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fmt/format.h>

#include "orchestration/inputs.h"
#include "orchestration/plan_validation.h"
#include "orchestration/plan_fixture.h"
#include "support/v2_plan_compiler.h"

namespace ravel::orchestration {
namespace {

using test::V2PlanBinding;

// Searches by id and returns a reference into the list, so callers edit the plan in place. The
// reference is good until nodes are added to or removed from that list.
Json& node_of(Json& list, std::string_view id) {
    for (auto& n : list)
        if (n["id"] == id) return n;
    // A mistyped id ends the test here. Returning some stand-alone node would let the edit vanish
    // and the case would then check an unchanged plan.
    throw std::runtime_error("no node " + std::string(id));
}

// Reaches a node on the compiled side, so an edit through it makes the plan disagree with its
// snapshot.
Json& resolved(StartOrchestrationRunInput& in, std::string_view id) { return node_of(in.plan["nodes"], id); }
// Reaches a node of the definition. Used before compiling, its edits pass through the compiler and
// do not by themselves set plan and snapshot at odds.
Json& authored(Json& definition, std::string_view id) { return node_of(definition["nodes"], id); }

// Puts one budget into the plan, the run and the snapshot alike.
void set_budget(StartOrchestrationRunInput& in, Json budget) {
    // All three copies have to agree, or the validator stops at a mismatch and the rule under test
    // is not reached. The move comes last because the two assignments before it still need the
    // value.
    in.plan["budget"] = budget;
    in.plan["definitionSnapshot"]["budget"] = budget;
    in.budget = std::move(budget);
}

// Puts one edge list into the plan and the snapshot alike.
void set_edges(StartOrchestrationRunInput& in, Json edges) {
    // The plan's edges must equal those of the snapshot, so an edit of one list alone would be
    // refused for the difference and not for the edge fault. The run holds no third copy here.
    in.plan["edges"] = edges;
    in.plan["definitionSnapshot"]["edges"] = std::move(edges);
}

// Turns acceptance into an empty string, which lets the tables use an empty `expected` for plans
// that must pass.
std::string refusal_of(StartOrchestrationRunInput const& in) {
    auto r = validate_v2_start_plan(in, V2PlanBinding{}.project_path);
    if (r) return "";
    return r.error().message();
}

constexpr std::string_view kPrefix = "Database error: Invalid orchestration request: ";

// One row of a table. Either edit may be null, and with both given the definition is changed
// first, then compiled, then the input is changed.
struct PlanCase {
    std::string_view name;
    // For faults the author of a definition could make. The compiler has to let them through,
    // since the refusal is expected from the validator afterwards.
    std::function<void(Json& definition)> edit_definition;  // then compiled again
    // For faults in the compiled form: it can alter the plan, its snapshot and the run's own
    // fields separately.
    std::function<void(StartOrchestrationRunInput& in)> edit_plan;
    // The message without kPrefix, which run_cases puts in front.
    std::string expected;  // empty: accepted
};

void run_cases(std::vector<PlanCase> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // A fresh fixture for each row, so no edit carries over and the order of the rows does not
        // matter.
        Json definition = test::plan_fixture_definition();
        // An empty std::function is false here; calling one would throw.
        if (c.edit_definition) c.edit_definition(definition);
        auto input = test::v2_start_input(test::compile_v2_plan(definition));
        if (c.edit_plan) c.edit_plan(input);
        std::string got = refusal_of(input);
        if (c.expected.empty())
            EXPECT_EQ(got, "");
        else
            EXPECT_EQ(got, std::string(kPrefix) + c.expected);
    }
}

TEST(V2StartPlan, TheCompiledFixtureIsAccepted) {
    auto plan = test::compile_v2_plan(test::plan_fixture_definition());
    auto input = test::v2_start_input(plan);
    EXPECT_EQ(refusal_of(input), "");
    // The overlapping writers are serialised, and the waves keep two nodes at most.
    Json& docs = node_of(input.plan["nodes"], "docs");
    // No such edge is drawn in the fixture: the compiler adds the dependency because both nodes
    // write and their scopes overlap.
    EXPECT_EQ(docs["dependencies"], Json::parse(R"(["build"])"));
    // The whole wave list is compared as text, index included. docs waits for build and so falls
    // into the wave after it, beside review.
    EXPECT_EQ(dump_json(plan["waves"]),
              R"([{"index":0,"nodeIds":["plan"]},{"index":1,"nodeIds":["build","approve"]},)"
              R"({"index":2,"nodeIds":["docs","review"]},{"index":3,"nodeIds":["ship"]},{"index":4,"nodeIds":["check"]}])");
}

// Near misses get different messages: a missing schemaVersion, the older number 1, and values such
// as 2.0 or "2", which are refused by type and echoed as JSON text. definitionVersion 3.0 likewise
// fails although it equals 3. The objective, in contrast, may carry trailing blanks.
TEST(V2StartPlan, EachHeaderBindingAndBudgetFaultHasItsOneRefusal) {
    // Budget values pass two checks: -1 fails the first, finite and non-negative, while 2.5 and
    // 1000.0 pass it and fail the integer check. When a bad value and an unknown key occur
    // together, the bad value is reported. The fixture has seven nodes, so maxSteps 6 is one too
    // few.
    run_cases({
        {"no schemaVersion", nullptr, [](auto& in) { in.plan.erase("schemaVersion"); },
         "new orchestration plans require an explicit schemaVersion"},
        {"schemaVersion 1", nullptr, [](auto& in) { in.plan["schemaVersion"] = 1; },
         "new orchestration runs require schemaVersion 2"},
        {"schemaVersion 2.0", nullptr, [](auto& in) { in.plan["schemaVersion"] = 2.0; },
         "unsupported orchestration plan schemaVersion 2.0"},
        {"schemaVersion text", nullptr, [](auto& in) { in.plan["schemaVersion"] = "2"; },
         "unsupported orchestration plan schemaVersion \"2\""},
        {"blank run definition", nullptr, [](auto& in) { in.definition_id = "   "; },
         "V2 runs must reference a durable definition"},
        {"snapshot not an object", nullptr, [](auto& in) { in.plan["definitionSnapshot"] = Json::array(); },
         "V2 plan requires an object definitionSnapshot"},
        {"snapshot without nodes", nullptr, [](auto& in) { in.plan["definitionSnapshot"].erase("nodes"); },
         "V2 plan field nodes must be an array"},
        {"edges reordered", nullptr,
         [](auto& in) { std::swap(in.plan["edges"][0], in.plan["edges"][1]); },
         "V2 plan edges must exactly match definitionSnapshot.edges"},
        {"a resolved node missing", nullptr, [](auto& in) { in.plan["nodes"].erase(6); },
         "V2 resolved nodes must be non-empty and match definitionSnapshot.nodes"},
        {"planId namespace", nullptr, [](auto& in) { in.plan["planId"] = "plan-v1-0a1b2c3d"; },
         "V2 planId must use the plan-v2 namespace"},
        {"padded definition id", nullptr, [](auto& in) { in.plan["definitionId"] = " def-release"; },
         "V2 definition ids must not contain surrounding whitespace"},
        {"other definition id", nullptr, [](auto& in) { in.plan["definitionId"] = "def-other"; },
         "V2 plan definitionId does not match definitionSnapshot.id"},
        {"definitionVersion 3.0", nullptr, [](auto& in) { in.plan["definitionVersion"] = 3.0; },
         "V2 plan definitionVersion must be positive"},
        {"definitionVersion 0", nullptr, [](auto& in) { in.plan["definitionVersion"] = 0; },
         "V2 plan definitionVersion must be positive"},
        {"snapshot version", nullptr, [](auto& in) { in.plan["definitionSnapshot"]["version"] = 4; },
         "V2 plan definitionVersion does not match definitionSnapshot.version"},
        {"objective with trailing blanks", nullptr, [](auto& in) { in.objective += "   "; }, ""},
        {"objective", nullptr, [](auto& in) { in.objective = "Ship the lexer"; },
         "V2 plan objective does not match the durable run objective"},
        {"run without baseSha", nullptr, [](auto& in) { in.base_sha.reset(); },
         "V2 plan baseSha does not match the durable run baseSha"},
        {"neither with a baseSha", nullptr,
         [](auto& in) {
             // Clearing the run's value alone is refused in the row above; here the plan is
             // cleared as well and the two sides agree again.
             in.base_sha.reset();
             // Set to null and not erased, because the plan must keep its full set of keys, as the
             // row "baseSha key missing" shows further down.
             in.plan["baseSha"] = nullptr;
         },
         ""},
        {"run policy", nullptr, [](auto& in) { in.policy = Json::object(); },
         "V2 plan policy does not match the durable run policy"},
        {"run policy as floats", nullptr, [](auto& in) { in.policy["maxConcurrency"] = 2.0; },
         "V2 plan policy does not match the durable run policy"},
        {"run budget", nullptr, [](auto& in) { in.budget["maxSteps"] = 11; },
         "V2 plan budget does not match the durable run budget"},
        {"snapshot budget", nullptr,
         [](auto& in) {
             // Run and plan get the same 11 so that their comparison succeeds and the one against
             // the snapshot is the first to fail.
             in.budget["maxSteps"] = 11;
             in.plan["budget"]["maxSteps"] = 11;
         },
         "V2 plan budget does not match definitionSnapshot.budget"},
        {"negative cost limit", nullptr, [](auto& in) { set_budget(in, Json{{"maxCostUsd", -1}}); },
         "V2 budget maxCostUsd must be a finite non-negative number"},
        {"fractional step limit", nullptr, [](auto& in) { set_budget(in, Json{{"maxSteps", 2.5}}); },
         "V2 budget maxSteps must be a non-negative integer"},
        {"whole float token limit", nullptr, [](auto& in) { set_budget(in, Json{{"maxInputTokens", 1000.0}}); },
         "V2 budget maxInputTokens must be a non-negative integer"},
        {"unknown budget key", nullptr, [](auto& in) { set_budget(in, Json{{"maxRetries", 1}}); },
         "unsupported V2 budget field maxRetries"},
        {"bad value before unknown key", nullptr,
         [](auto& in) { set_budget(in, Json{{"maxSteps", -1}, {"maxRetries", 1}}); },
         "V2 budget maxSteps must be a finite non-negative number"},
        {"too many nodes", nullptr, [](auto& in) { set_budget(in, Json{{"maxSteps", 6}}); },
         "V2 node count exceeds budget.maxSteps"},
    });
}

// Rows that edit the plan break the match between resolved and authored nodes. Port rows mostly
// edit the definition, so the fault is in both and the port rule itself has to catch it.
TEST(V2StartPlan, EachPolicyNodeAndEdgeFaultHasItsOneRefusal) {
    // Padding is refused, not trimmed away, in ids, kinds and port names. An index such as
    // nodes[1] in a message is the position in its list, counted from 0.
    run_cases({
        {"plan policy beside the resolved one", nullptr,
         [](auto& in) {
             // Plan and run move to 3 together and thus still match; the snapshot's policy
             // resolves to another value, and that difference is what gets refused.
             in.plan["policy"]["maxConcurrency"] = 3;
             in.policy["maxConcurrency"] = 3;
         },
         "V2 resolved policy differs from definitionSnapshot.policy"},
        {"snapshot policy invalid", nullptr,
         [](auto& in) { in.plan["definitionSnapshot"]["policy"]["autonomy"] = "Supervised"; },
         "V2 policy autonomy is invalid"},
        {"resolved node not an object", nullptr, [](auto& in) { in.plan["nodes"][1] = "build"; },
         "V2 resolved nodes[1] must be an object"},
        {"resolved node extra key", nullptr, [](auto& in) { in.plan["nodes"][0]["note"] = 1; },
         "V2 resolved node at nodes[0] has unexpected or missing compiler fields"},
        {"padded resolved id", nullptr, [](auto& in) { in.plan["nodes"][1]["id"] = " build"; },
         "V2 resolved node id at nodes[1] must not contain surrounding whitespace"},
        {"duplicate resolved id", nullptr, [](auto& in) { in.plan["nodes"][2]["id"] = "build"; },
         "duplicate V2 resolved node id build"},
        {"padded kind", nullptr, [](auto& in) { in.plan["nodes"][0]["kind"] = "agent_task "; },
         "V2 node plan kind must not contain surrounding whitespace"},
        {"unknown kind", nullptr, [](auto& in) { in.plan["nodes"][0]["kind"] = "planner"; },
         "V2 node plan has unsupported kind planner at nodes[0]"},
        {"padded definition node id", nullptr,
         [](auto& in) { in.plan["definitionSnapshot"]["nodes"][1]["id"] = "build "; },
         "V2 definition node id at nodes[1] must not contain surrounding whitespace"},
        {"port list null", [](Json& d) { authored(d, "plan")["outputs"] = nullptr; }, nullptr,
         "V2 node plan field outputs must be an array"},
        {"port name with a digit first", [](Json& d) { authored(d, "plan")["outputs"][0]["name"] = "1spec"; },
         nullptr, "V2 node plan outputs[0] has invalid port name 1spec"},
        {"port flag not boolean", [](Json& d) { authored(d, "build")["inputs"][0]["required"] = "yes"; }, nullptr,
         "V2 node build inputs[0].required must be boolean"},
        {"resolved order", nullptr, [](auto& in) { std::swap(in.plan["nodes"][0], in.plan["nodes"][1]); },
         "V2 resolved node order does not match definitionSnapshot nodes"},
        {"edge to itself", nullptr,
         [](auto& in) {
             Json edges = in.plan["edges"];
             // The second edge starts at build, so this makes it point to its own source.
             edges[1]["to"] = "build";
             set_edges(in, edges);
         },
         "V2 edge e2 at edges[1] cannot target its source"},
        {"edge to nowhere", nullptr,
         [](auto& in) {
             Json edges = in.plan["edges"];
             // A node id that neither side has. The edit goes through set_edges, so the lists
             // still match and the endpoint check is reached.
             edges[1]["to"] = "nowhere";
             set_edges(in, edges);
         },
         "V2 edge e2 references an unknown endpoint"},
        {"empty output port", nullptr,
         [](auto& in) {
             Json edges = in.plan["edges"];
             // Present but empty, which is refused as a bad string before the edge is looked up
             // among the ports.
             edges[0]["output"] = "";
             set_edges(in, edges);
         },
         "V2 edge e1 output must be a non-empty string"},
        {"output without input", nullptr,
         [](auto& in) {
             Json edges = in.plan["edges"];
             // The output stays behind without its input; an edge carries both port names or none.
             edges[0].erase("input");
             set_edges(in, edges);
         },
         "V2 edge e1 must declare both output and input, or neither"},
        {"repeated dependency", nullptr,
         [](auto& in) {
             Json edges = in.plan["edges"];
             Json again = edges[1];
             // A new id on a copy of the second edge, so that the ids differ and the repeated from
             // and to is what is refused. The fixture's own edges are e1 to e5.
             again["id"] = "e6";
             edges.push_back(again);
             set_edges(in, edges);
         },
         "V2 edge e6 duplicates an authored dependency"},
        {"output port padded", nullptr,
         [](auto& in) {
             Json edges = in.plan["edges"];
             // The name is looked up with its blank, hence "plan. spec" in the message.
             edges[0]["output"] = " spec";
             set_edges(in, edges);
         },
         "V2 edge e1 references unknown output plan. spec"},
        {"port types differ", [](Json& d) { authored(d, "build")["inputs"][0]["type"] = "json"; }, nullptr,
         "V2 edge e1 cannot connect text to json"},
        {"second producer",
         [](Json& d) {
             // approve needs a matching text output first, since otherwise the new edge would fail
             // as an unknown port. With it, build.spec is fed by both plan and approve.
             authored(d, "approve")["outputs"] = Json::parse(R"([{"name": "spec", "type": "text"}])");
             d["edges"].push_back(Json::parse(R"({"id": "e6", "from": "approve", "to": "build",
                                                  "output": "spec", "input": "spec"})"));
         },
         nullptr, "V2 input build.spec has multiple producers"},
        {"unfed input", [](Json& d) { d["edges"].erase(0); }, nullptr, "V2 required input build.spec has no producer"},
        {"unfed external input",
         [](Json& d) {
             // The same removal is refused in the row above; marking the input as external lifts
             // the need for a producer.
             d["edges"].erase(0);
             authored(d, "build")["inputs"][0]["external"] = true;
         },
         nullptr, ""},
        {"two edges with different ports count once",
         [](Json& d) {
             // A second edge from plan to build is allowed when it joins other ports, unlike the
             // repeated dependency further up. Both nodes get the new port so that the names
             // resolve and the types agree.
             authored(d, "plan")["outputs"].push_back(Json::parse(R"({"name": "notes", "type": "text"})"));
             authored(d, "build")["inputs"].push_back(Json::parse(R"({"name": "notes", "type": "text"})"));
             d["edges"].push_back(Json::parse(R"({"id": "e6", "from": "plan", "to": "build",
                                                  "output": "notes", "input": "notes"})"));
         },
         nullptr, ""},
        {"cycle", [](Json& d) { d["edges"].push_back(Json::parse(R"({"id": "e6", "from": "review", "to": "plan"})")); },
         nullptr, "V2 authored graph contains a dependency cycle"},
    });
}

// Each resolved field is derived again from the authored node and compared. A plan edit therefore
// ends in "differs from definitionSnapshot", while a bad authored value usually gets a message of
// its own.
TEST(V2StartPlan, EachNodeDerivationFaultHasItsOneRefusal) {
    // Null is not the same as absent in these rows: a null time-out, estimate, metadata or
    // acceptanceCriteria is refused. Text is compared after normalising the authored side, so
    // blanks left in the resolved title, instructions or criteria count as a difference.
    run_cases({
        {"trimmed title", nullptr, [](auto& in) { resolved(in, "plan")["title"] = "Plan the change "; },
         "V2 node plan title differs from definitionSnapshot"},
        {"blank title", [](Json& d) { authored(d, "plan")["title"] = "   "; }, nullptr,
         "V2 definition node plan title is required"},
        {"instructions not normalised", nullptr,
         [](auto& in) { resolved(in, "plan")["instructions"] = "  Write the plan.  "; },
         "V2 node plan instructions differs from definitionSnapshot"},
        {"instructions of another type", [](Json& d) { authored(d, "plan")["command"] = 5; }, nullptr,
         "V2 node field command must be a string"},
        {"blank agent instructions", [](Json& d) { authored(d, "plan")["instructions"] = "  "; }, nullptr,
         "V2 agent node plan requires instructions"},
        {"command gate without command", [](Json& d) { authored(d, "check").erase("command"); }, nullptr,
         "V2 command gate check requires a command"},
        {"criteria null", [](Json& d) { authored(d, "plan")["acceptanceCriteria"] = nullptr; }, nullptr,
         "V2 definition node plan acceptanceCriteria must be an array"},
        {"criteria with a number", [](Json& d) { authored(d, "plan")["acceptanceCriteria"] = {1}; }, nullptr,
         "V2 definition node plan acceptanceCriteria must contain strings"},
        {"criteria kept untrimmed", nullptr,
         [](auto& in) { resolved(in, "plan")["acceptanceCriteria"] = {" covers parsing "}; },
         "V2 node plan acceptanceCriteria differs from definitionSnapshot"},
        {"retry not an object", [](Json& d) { authored(d, "plan")["retry"] = 3; }, nullptr,
         "V2 definition field retry must be an object"},
        {"retry backoff unknown", [](Json& d) { authored(d, "plan")["retry"] = {{"backoff", "linear"}}; }, nullptr,
         "V2 node plan retry is invalid"},
        {"retry attempts null", [](Json& d) { authored(d, "plan")["retry"] = {{"maxAttempts", nullptr}}; }, nullptr,
         "V2 node plan retry is invalid"},
        {"retry inherited wrongly", nullptr, [](auto& in) { resolved(in, "plan")["retry"]["maxAttempts"] = 3; },
         "V2 node plan retry differs from definitionSnapshot"},
        {"attempts above the budget",
         [](Json& d) { d["budget"]["maxNodeAttempts"] = 2; }, nullptr,
         "V2 node build retry exceeds budget.maxNodeAttempts"},
        {"short time-out", [](Json& d) { authored(d, "plan")["timeoutMs"] = 500; }, nullptr,
         "V2 node plan timeoutMs is invalid"},
        {"time-out null", [](Json& d) { authored(d, "plan")["timeoutMs"] = nullptr; }, nullptr,
         "V2 node plan timeoutMs is invalid"},
        {"failure policy unknown", [](Json& d) { authored(d, "plan")["failurePolicy"] = "explode"; }, nullptr,
         "V2 node plan failurePolicy differs from definitionSnapshot"},
        {"estimate key unknown", [](Json& d) { authored(d, "check")["estimate"]["costUsd"] = 1; }, nullptr,
         "V2 definition node check estimate.costUsd is invalid"},
        {"estimate null", [](Json& d) { authored(d, "check")["estimate"] = nullptr; }, nullptr,
         "V2 definition node check estimate must be an object"},
        {"metadata null", [](Json& d) { authored(d, "docs")["metadata"] = nullptr; }, nullptr,
         "V2 definition node docs metadata must be an object"},
        {"metadata dropped", nullptr, [](auto& in) { resolved(in, "docs")["metadata"] = Json::object(); },
         "V2 node docs metadata differs from definitionSnapshot"},
        {"review gate writes", [](Json& d) { authored(d, "review")["workspace"]["access"] = "write"; }, nullptr,
         "V2 coordinator/review node review must not have write authority"},
        {"command gate without workspace", [](Json& d) { authored(d, "check").erase("workspace"); }, nullptr,
         "V2 command gate check must be read_only"},
        {"agent without workspace", [](Json& d) { authored(d, "plan").erase("workspace"); }, nullptr,
         "V2 node plan requires an explicit workspace policy"},
        {"unknown isolation", [](Json& d) { authored(d, "plan")["workspace"]["isolation"] = "container"; }, nullptr,
         "V2 node plan has an invalid workspace policy"},
        {"read-only node with paths", [](Json& d) { authored(d, "plan")["workspace"]["writeScope"] = {"src"}; },
         nullptr, "V2 read-only node plan cannot declare writeScope"},
        {"writer without scope key", [](Json& d) { authored(d, "docs")["workspace"].erase("writeScope"); }, nullptr,
         "V2 writer docs must declare workspace.writeScope as an exact array or null"},
        {"broad shared writer",
         [](Json& d) {
             // A null scope covers everything and is refused for a shared workspace with the
             // message for broad writers. The last row keeps the exact paths and gets the other
             // message for the same isolation.
             authored(d, "docs")["workspace"]["writeScope"] = nullptr;
             authored(d, "docs")["workspace"]["isolation"] = "shared";
         },
         nullptr, "V2 broad writer docs requires worktree isolation"},
        {"empty writer scope", [](Json& d) { authored(d, "docs")["workspace"]["writeScope"] = Json::array(); },
         nullptr, "V2 writer docs cannot declare an empty writeScope"},
        {"absolute writer path", [](Json& d) { authored(d, "docs")["workspace"]["writeScope"] = {"/etc"}; },
         nullptr, "V2 workspace.writeScope contains an invalid path"},
        {"shared writer", [](Json& d) { authored(d, "docs")["workspace"]["isolation"] = "shared"; }, nullptr,
         "V2 writer docs cannot use a shared workspace"},
    });
}

// A route is held against three things: its own key set and value ranges, what the author asked
// for, and the limits of policy and budget. An approval gate may not declare an executor at all,
// not even an empty object.
TEST(V2StartPlan, EachRouteFaultHasItsOneRefusal) {
    // Prices may be null as long as no cost limit is set; with maxCostUsd in the budget both the
    // agent and its prices must allow the limit to be enforced.
    run_cases({
        {"approval gate with an executor", [](Json& d) { authored(d, "approve")["executor"] = Json::object(); },
         nullptr, "V2 coordinator node approve cannot declare an executor"},
        {"executor not an object", [](Json& d) { authored(d, "plan")["executor"] = "auto"; }, nullptr,
         "V2 definition field executor must be an object"},
        {"route missing", nullptr, [](auto& in) { resolved(in, "plan")["executor"] = nullptr; },
         "V2 agent node plan requires authored and resolved executors"},
        {"route extra key", nullptr, [](auto& in) { resolved(in, "plan")["executor"]["note"] = 1; },
         "V2 node plan route has unexpected or missing compiler fields"},
        {"authored grok", [](Json& d) { authored(d, "plan")["executor"]["agent"] = "grok"; }, nullptr,
         "V2 node plan executor.agent is invalid"},
        {"model id null", [](Json& d) { authored(d, "plan")["executor"]["modelId"] = nullptr; }, nullptr,
         "V2 node plan executor.modelId must be a string"},
        {"model tier null", [](Json& d) { authored(d, "plan")["executor"]["modelTier"] = nullptr; }, nullptr,
         "V2 node plan executor.modelTier is invalid"},
        {"independence not boolean",
         [](Json& d) { authored(d, "plan")["executor"]["independentFromDependencies"] = 1; }, nullptr,
         "V2 node plan executor.independentFromDependencies must be boolean"},
        {"route to grok", nullptr, [](auto& in) { resolved(in, "plan")["executor"]["agentId"] = "grok"; },
         "V2 node plan route agentId is invalid"},
        {"route off its authored agent", nullptr,
         [](auto& in) { resolved(in, "docs")["executor"]["agentId"] = "opencode"; },
         "V2 node docs route violates its authored agent"},
        {"route outside the allowed agents",
         [](Json& d) { d["policy"]["allowedAgents"] = {"claude_code", "opencode"}; }, nullptr,
         "V2 node build route violates allowedAgents"},
        {"route off its authored model", nullptr,
         [](auto& in) { resolved(in, "docs")["executor"]["modelId"] = "other-model"; },
         "V2 node docs route violates its authored modelId"},
        {"route model blank", nullptr, [](auto& in) { resolved(in, "plan")["executor"]["modelId"] = " "; },
         "V2 node plan route model is invalid"},
        {"negative price", nullptr,
         [](auto& in) { resolved(in, "plan")["executor"]["inputUsdPerMillionTokens"] = -1; },
         "V2 node plan route inputUsdPerMillionTokens must be null or finite and non-negative"},
        {"null price without a cost limit", [](Json& d) { authored(d, "plan")["executor"]["testInputPrice"] = nullptr; },
         nullptr, ""},
        {"cost limit on an agent without cost reports", [](Json& d) { d["budget"]["maxCostUsd"] = 100; }, nullptr,
         "V2 node build cannot enforce budget.maxCostUsd with provider codex"},
        {"cost limit with a null price",
         [](Json& d) {
             d["budget"]["maxCostUsd"] = 100;
             // With its usual agent, build would be refused first, as in the row above. Changing
             // it lets the check go on to review, whose missing output price is the point of this
             // row.
             authored(d, "build")["executor"]["agent"] = "opencode";
             authored(d, "review")["executor"]["testOutputPrice"] = nullptr;
         },
         nullptr, "V2 node review cannot enforce budget.maxCostUsd with provider claude_code"},
        {"effort of another type", [](Json& d) { authored(d, "build")["executor"]["effort"] = 5; }, nullptr,
         "V2 node build executor.effort is invalid"},
        {"effort untrimmed", nullptr, [](auto& in) { resolved(in, "build")["executor"]["effort"] = " high "; },
         "V2 node build route effort differs from definitionSnapshot"},
        {"profile above the autonomy",
         [](Json& d) { authored(d, "review")["executor"]["permissionProfile"] = "autonomous"; }, nullptr,
         "V2 node review route permission exceeds the authored policy"},
        {"profile not inherited", nullptr,
         [](auto& in) { resolved(in, "plan")["executor"]["permissionProfile"] = "supervised"; },
         "V2 node plan route permission exceeds the authored policy"},
        {"capabilities null", [](Json& d) { authored(d, "plan")["executor"]["requiredCapabilities"] = nullptr; },
         nullptr, "V2 node plan requiredCapabilities must be an array"},
        {"unknown capability", [](Json& d) { authored(d, "plan")["executor"]["requiredCapabilities"] = {"telepathy"}; },
         nullptr, "V2 node plan requiredCapabilities contains an invalid capability"},
        {"capabilities out of order", nullptr,
         [](auto& in) {
             // Swapping two entries keeps the same set of capabilities, so the refusal is due to
             // order alone.
             auto& caps = resolved(in, "plan")["executor"]["requiredCapabilities"];
             std::swap(caps[0], caps[1]);
         },
         "V2 node plan route capabilities differ from definitionSnapshot"},
        {"duplicate dependency", nullptr, [](auto& in) { resolved(in, "build")["dependencies"] = {"plan", "plan"}; },
         "V2 node build field dependencies contains duplicate node plan"},
        {"padded dependency", nullptr, [](auto& in) { resolved(in, "build")["dependencies"] = {"plan "}; },
         "V2 node build field dependencies[0] must not contain surrounding whitespace"},
        {"dependents reordered", nullptr,
         [](auto& in) {
             // Again the same names in another order: dependents are compared as a sequence, not
             // as a set.
             auto& dependents = resolved(in, "plan")["dependents"];
             std::swap(dependents[0], dependents[1]);
         },
         "V2 node plan dependents do not match deterministic compiler order"},
        {"serialised writer routed alike",
         [](Json& d) {
             // docs asks for independence and is routed to the agent that build uses. No edge
             // joins them, so the rule has to count the dependency the compiler added to keep the
             // two writers apart.
             authored(d, "docs")["executor"] = Json::parse(R"({"agent": "codex", "independentFromDependencies": true})");
         },
         nullptr, "V2 node docs is not independent from dependency build"},
    });
}

// Gates, merges and writers are judged on the graph first, then the schedule and the estimate are
// computed again and compared with the plan. The tests of the graph functions cover the same rules
// on smaller graphs.
TEST(V2StartPlan, EachTopologyScheduleAndFormFaultHasItsOneRefusal) {
    // Equality differs by field: a waveIndex of 3.0 is refused for 3, but an estimate given as the
    // integer 10500 is accepted for the same value. The token limit is inclusive, so 25000 passes
    // where 24999 fails.
    run_cases({
        {"review gate off every writer", [](Json& d) { d["edges"][1]["from"] = "plan"; }, nullptr,
         "V2 review gate review has no backend-attestable writer frontier"},
        {"writer without a gate", [](Json& d) { d["edges"].erase(2); }, nullptr,
         "V2 writer docs has no downstream verification gate"},
        {"writer without a gate, verification not required",
         [](Json& d) {
             // Removes the edge that gives docs its gate. The row above refuses exactly this
             // graph, and switching the requirement off makes it acceptable.
             d["edges"].erase(2);
             d["policy"]["requireVerificationForWrites"] = false;
         },
         nullptr, ""},
        {"writer behind an approval only",
         [](Json& d) {
             d["edges"][2]["to"] = "approve";
             // check is now downstream of docs, which satisfies the first gate rule, but the
             // approval stands between them, so the gate cannot verify the writer where it stands.
             d["edges"].push_back(Json::parse(R"({"id": "e6", "from": "approve", "to": "check"})"));
         },
         nullptr, "V2 writer docs has no executable frozen verification frontier"},
        {"merge below a writer",
         [](Json& d) { d["edges"].push_back(Json::parse(R"({"id": "e6", "from": "check", "to": "approve"})")); },
         nullptr, "V2 merge node ship requires unsupported deferred integration"},
        {"merge without approval",
         [](Json& d) { d["edges"][4]["from"] = "plan"; }, nullptr,
         "V2 merge node ship has no authored approval ancestor"},
        {"writer straight to a merge",
         [](Json& d) { d["edges"].push_back(Json::parse(R"({"id": "e6", "from": "build", "to": "ship"})")); },
         nullptr, "V2 writer build can reach merge ship without verification"},
        {"writer to a merge without approval after review",
         [](Json& d) { d["edges"].push_back(Json::parse(R"({"id": "e6", "from": "review", "to": "ship"})")); },
         nullptr, "V2 writer build can reach merge ship without post-verification approval"},
        {"wave with an extra key", nullptr, [](auto& in) { in.plan["waves"][0]["size"] = 1; },
         "V2 plan waves differ from the deterministic authored schedule"},
        {"wave index", nullptr, [](auto& in) { resolved(in, "ship")["waveIndex"] = 2; },
         "V2 node ship waveIndex differs from the deterministic schedule"},
        {"wave index as float", nullptr, [](auto& in) { resolved(in, "ship")["waveIndex"] = 3.0; },
         "V2 node ship waveIndex differs from the deterministic schedule"},
        {"estimate off by a fraction", nullptr, [](auto& in) { in.plan["estimate"]["expectedInputTokens"] = 10500.5; },
         "V2 plan estimate expectedInputTokens differs from the native estimate"},
        {"estimate as an integer of the same value", nullptr,
         [](auto& in) { in.plan["estimate"]["expectedInputTokens"] = 10500; }, ""},
        {"estimate with an extra key", nullptr, [](auto& in) { in.plan["estimate"]["note"] = nullptr; },
         "V2 plan estimate has unexpected or missing fields"},
        {"estimate null where known", nullptr, [](auto& in) { in.plan["estimate"]["maximumCostUsd"] = nullptr; },
         "V2 plan estimate maximumCostUsd differs from the native estimate"},
        {"token limit below the maximum", [](Json& d) { d["budget"]["maxInputTokens"] = 24999; }, nullptr,
         "V2 estimate maximumInputTokens exceeds budget maxInputTokens"},
        {"token limit equal to the maximum", [](Json& d) { d["budget"]["maxInputTokens"] = 25000; }, nullptr, ""},
        {"cost limit without a cost estimate",
         [](Json& d) {
             d["budget"]["maxCostUsd"] = 100;
             // Needed as before, so that the agent check passes and the missing estimate is
             // reached.
             authored(d, "build")["executor"]["agent"] = "opencode";
             // Without input tokens the cost of review is unknown, and one unknown part makes the
             // total unknown. A limit that cannot be compared is refused, however high it is.
             authored(d, "review")["estimate"].erase("inputTokens");
         },
         nullptr, "V2 budget maxCostUsd cannot be enforced because its estimate is unknown"},
        {"cost limit met",
         [](Json& d) {
             // Accepted, so every agent and price passes the limit checks and the highest
             // estimated cost does not exceed 1.5.
             d["budget"]["maxCostUsd"] = 1.5;
             authored(d, "build")["executor"]["agent"] = "opencode";
         },
         nullptr, ""},
        {"extra top-level key", nullptr, [](auto& in) { in.plan["notes"] = "x"; },
         "V2 plan has unexpected or missing compiler output fields"},
        {"baseSha key missing", nullptr,
         [](auto& in) {
             in.plan.erase("baseSha");
             // The run's value goes too. Otherwise the mismatch with the run would be refused and
             // the check of the plan's keys would not be reached.
             in.base_sha.reset();
         },
         "V2 plan has unexpected or missing compiler output fields"},
        {"planId in capitals", nullptr, [](auto& in) { in.plan["planId"] = "plan-v2-0A1B2C3D"; },
         "V2 planId must contain the compiler's eight lowercase hexadecimal digits"},
    });
}

TEST(V2StartPlan, RouteCapabilitiesAreTheSortedUnion) {
    Json definition = test::plan_fixture_definition();
    // Replaces the fixture's whole budget, so that none of its other limits take part, and leaves
    // a single output token limit.
    definition["budget"] = {{"maxOutputTokens", 1000000}};
    // An image port that nothing feeds; external keeps the producer rule out of the way.
    authored(definition, "plan")["inputs"] = Json::parse(R"([{"name": "shot", "type": "image", "external": true}])");
    // Given out of alphabetical order on purpose, to show that the result is sorted. The other
    // three names in the list below are derived, not authored here.
    authored(definition, "plan")["executor"]["requiredCapabilities"] = {"subagents", "interrupt"};
    auto input = test::v2_start_input(test::compile_v2_plan(definition));
    EXPECT_EQ(refusal_of(input), "");
    EXPECT_EQ(dump_json(resolved(input, "plan")["executor"]["requiredCapabilities"]),
              R"(["image_input","interrupt","permission_control","subagents","usage_reporting"])");
    // Still sorted and without duplicates, but image_input is gone, so the refusal comes from the
    // missing entry.
    resolved(input, "plan")["executor"]["requiredCapabilities"] =
        Json::parse(R"(["interrupt","permission_control","subagents","usage_reporting"])");
    EXPECT_EQ(refusal_of(input), std::string(kPrefix) + "V2 node plan route capabilities differ from definitionSnapshot");
}

// A definition of agent tasks "id" or "id:scope" (a writer of that path, or
// of everything for "*"), with verification not required.
Json task_definition(std::initializer_list<char const*> specs, std::initializer_list<std::pair<char const*, char const*>> edges,
                     int max_concurrency) {
    Json definition = {{"id", "def-small"}, {"version", 1}, {"nodes", Json::array()}, {"edges", Json::array()}};
    // These graphs contain no gates, so with verification required their writers would be refused.
    definition["policy"] = {{"maxConcurrency", max_concurrency}, {"requireVerificationForWrites", false}};
    for (std::string spec : specs) {
        auto colon = spec.find(':');
        Json node = {{"id", spec.substr(0, colon)}, {"kind", "agent_task"}, {"title", "Task"}, {"instructions", "Do it."},
                     {"executor", {{"agent", "auto"}}}};
        node["workspace"] = {{"access", "read_only"}, {"isolation", "worktree"}};
        // No colon means a read-only task, and substr(0, npos) above has then taken the whole text
        // as its id.
        if (colon != std::string::npos) {
            std::string scope = spec.substr(colon + 1);
            // "*" becomes a null scope, meaning everything; other text becomes a list of that one
            // path. The isolation stays worktree because a broad writer is refused without it.
            node["workspace"] = {{"access", "write"}, {"isolation", "worktree"},
                                 {"writeScope", scope == "*" ? Json() : Json::array({scope})}};
        }
        definition["nodes"].push_back(node);
    }
    int n = 0;
    // Edge ids are numbered from e1 in the order given, which keeps them unique.
    for (auto [from, to] : edges) definition["edges"].push_back({{"id", fmt::format("e{}", ++n)}, {"from", from}, {"to", to}});
    return definition;
}

// Writers that conflict are given an extra dependency so that they do not run together; ready
// nodes are then cut into waves of at most maxConcurrency.
TEST(V2StartPlan, CompiledScheduleSerialisesWritersInPlanOrder) {
    struct Case {
        char const* name;
        Json definition;
        // May name some of the nodes or none: those left out are not compared, and the wave list
        // still covers them.
        std::map<std::string, std::string> dependencies;  // node → compact JSON list
        std::string waves;                                // compact JSON of the node id lists
    };
    // Among a, b and c writing one file, c waits for both others, giving ["a","b"]. Where c>b>a is
    // drawn, the conflict of a and c is added to a, since the reverse would close a cycle. In the
    // layered case a, b and d are ready together; with a limit of 2 they become [a,b] and [d], and
    // c opens a new wave although d's has room.
    Case const cases[] = {
        {"three writers of one file", task_definition({"a:f", "b:f", "c:f"}, {}, 3),
         {{"a", "[]"}, {"b", R"(["a"])"}, {"c", R"(["a","b"])"}}, R"([["a"],["b"],["c"]])"},
        {"earlier writer already waits for the later",
         task_definition({"a:f", "b", "c:f"}, {{"c", "b"}, {"b", "a"}}, 3),
         {{"a", R"(["b","c"])"}, {"b", R"(["c"])"}, {"c", "[]"}}, R"([["c"],["b"],["a"]])"},
        {"direct dependency is not repeated", task_definition({"a:*", "b:src"}, {{"b", "a"}}, 3),
         {{"a", R"(["b"])"}, {"b", "[]"}}, R"([["b"],["a"]])"},
        {"ready layers cut into waves", task_definition({"a", "b", "c", "d", "e"}, {{"a", "c"}, {"b", "c"}, {"c", "e"}}, 2),
         {{"c", R"(["a","b"])"}, {"e", R"(["c"])"}}, R"([["a","b"],["d"],["c"],["e"]])"},
        {"a layer of five in threes", task_definition({"a", "b", "c", "d", "e"}, {}, 3), {}, R"([["a","b","c"],["d","e"]])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = test::v2_start_input(test::compile_v2_plan(c.definition));
        // The validator works out the schedule for itself, so acceptance shows that it agrees with
        // the compiler on each of these graphs.
        EXPECT_EQ(refusal_of(input), "");
        // Compared as text, so the order of the dependencies counts too. The id is appended to the
        // failure output to tell the nodes of one case apart.
        for (auto const& [id, list] : c.dependencies) EXPECT_EQ(dump_json(resolved(input, id)["dependencies"]), list) << id;
        Json waves = Json::array();
        // Keeps the id lists and drops the index, which makes the expected text of the table
        // shorter.
        for (auto const& w : input.plan["waves"]) waves.push_back(w["nodeIds"]);
        EXPECT_EQ(dump_json(waves), c.waves);
    }
}

}  // namespace
}  // namespace ravel::orchestration
