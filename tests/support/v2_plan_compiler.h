// A small compiler of version-2 orchestration plans for tests: it turns a
// definition into the plan the front end would send (resolved policy,
// resolved nodes with their routes, the compiled dependencies with conflicting
// writers serialised, waves and the estimate), and builds the start-run input
// that carries it. Header-only so any test folder can use it.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/inputs.h"
#include "orchestration/plan_policy.h"
#include "orchestration/values.h"
#include "orchestration/writer_order.h"

namespace ravel::test {

/// The run fields a compiled plan is bound to.
struct V2PlanBinding {
    // The plan carries this text trimmed, while v2_start_input hands it on as it stands.
    std::string objective = "Ship the parser";
    std::string project_path = "/srv/project";
    // An empty optional becomes a null "baseSha" in the plan.
    std::optional<std::string> base_sha = std::string("0123456789abcdef0123456789abcdef01234567");
    std::string plan_id = "plan-v2-0a1b2c3d";
};

namespace v2_compiler_detail {

// The fallback serves a missing key or a value that is no object; a key that is present with null
// gives null, so callers that want a default there test for it themselves.
inline Json member_or(Json const& object, char const* key, Json fallback) {
    return object.is_object() && object.contains(key) ? object[key] : fallback;
}

// A missing key, a value that is no string and a blank text all end as null, so the plan holds one
// form of "not given"; other text comes back trimmed.
inline Json normalized(Json const& node, char const* key) {
    Json v = member_or(node, key, nullptr);
    if (!v.is_string()) return nullptr;
    std::string t(trim(v.get<std::string>()));
    return t.empty() ? Json(nullptr) : Json(t);
}

inline bool writer(Json const& node) {
    return node.contains("workspace") && node["workspace"].is_object() &&
           node["workspace"].value("access", std::string()) == "write";
}

// A writer's scope as normalised paths; none when it overlaps every writer's
// (null, empty, or holding a path that does not normalise).
inline std::optional<std::set<std::string>> scope_paths(Json const& node) {
    // The workspace is read without a check, because callers pass only nodes for which writer()
    // found it to be an object.
    Json scope = member_or(node["workspace"], "writeScope", nullptr);
    if (!scope.is_array() || scope.empty()) return std::nullopt;
    std::set<std::string> paths;
    for (auto const& p : scope) {
        // One entry that is no string or does not normalise gives up the whole scope, so the node
        // counts as overlapping every other writer rather than as writing less than it may.
        auto path = p.is_string() ? orchestration::v2_normalize_scope_path(p.get<std::string>()) : std::nullopt;
        if (!path) return std::nullopt;
        paths.insert(*path);
    }
    return paths;
}

// Whether two writers' scopes (as scope_paths gives them) overlap.
inline bool conflict(std::optional<std::set<std::string>> const& a, std::optional<std::set<std::string>> const& b) {
    if (!a || !b) return true;
    // Paths match only when equal as whole normalised strings: {"a", "b"} and {"b", "c"} conflict
    // through "b", while {"a"} and {"c"} do not.
    for (auto const& path : *a)
        if (b->contains(path)) return true;
    return false;
}

// A missing or non-numeric figure reads as 0, so this cannot tell unknown from zero;
// compile_v2_plan asks has() before it trusts a sum.
inline double figure(Json const& node, char const* key) {
    Json const& e = node["estimate"];
    return e.is_object() && e.contains(key) && e[key].is_number() ? e[key].get<double>() : 0.0;
}

// This reads a resolved node, whose retry object is filled in by then, not the authored
// definition.
inline double attempts(Json const& node) {
    Json const& a = node["retry"]["maxAttempts"];
    return a.is_number() ? a.get<double>() : 0.0;
}

}  // namespace v2_compiler_detail

/// Compiles a definition ({id, version, nodes, edges, policy?, budget?}).
/// Routes: an "auto" agent becomes the first allowed of claude_code, codex,
/// opencode; the model is the authored one or "{agent}-model"; prices are
/// 3 and 15 dollars per million tokens unless the authored executor names
/// "testInputPrice" / "testOutputPrice" (which may be null).
inline Json compile_v2_plan(Json const& definition, V2PlanBinding const& binding = {}) {
    using namespace v2_compiler_detail;
    // Dependencies come first, then layers, waves, the resolved nodes and last the estimate, since
    // each step reads what the one before built. The policy is taken without a check, so the
    // definition must be one whose policy resolves.
    Json policy = orchestration::v2_resolved_policy(definition).value();
    Json budget = member_or(definition, "budget", Json::object());
    Json const& defs = definition["nodes"];
    Json const& edges = definition["edges"];
    std::size_t n = defs.size();
    // From here on a node is its position in the definition: ids, deps, scopes, wave_of and the
    // finished nodes array all share that index.
    std::vector<std::string> ids;
    for (auto const& d : defs) ids.push_back(d["id"].get<std::string>());
    auto index_of = [&](std::string const& id) {
        // An unknown id gives n, one past the last node, which callers can test for; of two equal
        // ids the first is found.
        return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    };

    std::vector<std::vector<std::size_t>> deps(n);
    std::set<std::pair<std::size_t, std::size_t>> authored;
    for (auto const& e : edges) {
        std::size_t to = index_of(e.value("to", std::string()));
        std::size_t from = index_of(e.value("from", std::string()));
        // Edges that name an unknown node are dropped, and a repeated edge is taken once, so that
        // the node's "dependencies" list no id twice. The pair is (node, dependency), the order
        // add_dep looks it up in.
        if (to < n && from < n && authored.emplace(to, from).second) deps[to].push_back(from);
    }
    // Each pair of writers is decided once, so a chosen dependency can only
    // repeat an authored one.
    auto add_dep = [&](std::size_t node, std::size_t dep) {
        if (!authored.contains({node, dep})) deps[node].push_back(dep);
    };
    // Conflicting writers are ordered pair by pair in plan order, over the
    // dependencies so far.
    std::vector<std::size_t> writers;
    // A reader's scope stays empty, which conflict() would take for one that overlaps everything;
    // that does no harm because only the positions in writers are handed to the ordering.
    std::vector<std::optional<std::set<std::string>>> scopes(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!writer(defs[i])) continue;
        writers.push_back(i);
        scopes[i] = scope_paths(defs[i]);
    }
    (void)orchestration::order_conflicting_writers(
        deps, writers,
        [&](std::size_t later, std::size_t earlier) -> Result<bool> { return conflict(scopes[later], scopes[earlier]); },
        add_dep);

    // Each layer: the nodes whose last dependency the layer before placed.
    std::vector<std::vector<std::size_t>> layers;
    // waiting counts a node's dependencies not yet placed in a layer, and unblocks is deps turned
    // round, so placing a node touches only those that wait for it.
    std::vector<std::size_t> waiting(n, 0);
    std::vector<std::vector<std::size_t>> unblocks(n);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < n; ++i) {
        for (auto d : deps[i]) unblocks[d].push_back(i);
        waiting[i] = deps[i].size();
        if (waiting[i] == 0) ready.push_back(i);
    }
    while (!ready.empty()) {  // a cycle: the plan is compiled as far as it goes
        // The nodes arrive in the order they were unblocked, not in plan order: where node 0
        // unblocks 3 and node 1 unblocks 2, the list is {3, 2} and is sorted to {2, 3}. Waves are
        // cut from this order, so it decides who shares one.
        std::sort(ready.begin(), ready.end());
        std::vector<std::size_t> next;
        for (auto i : ready)
            for (auto later : unblocks[i])
                if (--waiting[later] == 0) next.push_back(later);
        layers.push_back(std::move(ready));
        ready = std::move(next);
    }
    // Walking the layers rather than the indexes lists a node's dependents in the order they can
    // run, and in plan order within a layer.
    std::vector<std::vector<std::size_t>> dependents(n);
    for (auto const& layer : layers)
        for (auto node : layer)
            for (auto d : deps[node]) dependents[d].push_back(node);
    // The loop below steps by this width, so maxConcurrency has to be at least 1.
    std::size_t width = policy["maxConcurrency"].get<std::size_t>();
    Json waves = Json::array();
    // A node on a cycle, or behind one, is in no layer: it appears in no wave and keeps index 0
    // here.
    std::vector<std::size_t> wave_of(n, 0);
    for (auto const& layer : layers)
        for (std::size_t start = 0; start < layer.size(); start += width) {
            Json ids_json = Json::array();
            for (std::size_t k = start; k < std::min(layer.size(), start + width); ++k) {
                ids_json.push_back(ids[layer[k]]);
                // The wave is not pushed yet, so the size of waves is the index it is about to
                // get.
                wave_of[layer[k]] = waves.size();
            }
            waves.push_back(Json{{"index", waves.size()}, {"nodeIds", ids_json}});
        }

    Json nodes = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
        Json const& d = defs[i];
        std::string kind = d["kind"].get<std::string>();
        Json r = Json::object();
        r["id"] = d["id"];
        r["title"] = member_or(d, "title", nullptr);
        r["kind"] = d["kind"];
        r["instructions"] = normalized(d, "instructions");
        r["command"] = normalized(d, "command");
        r["approvalPrompt"] = normalized(d, "approvalPrompt");
        r["inputs"] = member_or(d, "inputs", Json::array());
        r["outputs"] = member_or(d, "outputs", Json::array());
        Json criteria = Json::array();
        Json authored_criteria = member_or(d, "acceptanceCriteria", Json::array());
        // An explicit null or any other value that is no array counts as no criteria.
        if (!authored_criteria.is_array()) authored_criteria = Json::array();
        for (auto const& c : authored_criteria) {
            if (!c.is_string()) continue;
            std::string t(trim(c.get<std::string>()));
            if (!t.empty()) criteria.push_back(t);
        }
        r["acceptanceCriteria"] = criteria;
        r["workspace"] = member_or(d, "workspace", nullptr);
        // Each retry key falls back to the policy on its own: {"maxAttempts": 3} keeps the 3 and
        // takes both backoff values from defaultRetry.
        Json retry = Json::object();
        Json authored_retry = member_or(d, "retry", Json::object());
        if (!authored_retry.is_object()) authored_retry = Json::object();
        for (char const* key : {"maxAttempts", "backoffMs", "backoff"})
            retry[key] = member_or(authored_retry, key, policy["defaultRetry"][key]);
        r["retry"] = retry;
        r["timeoutMs"] = member_or(d, "timeoutMs", policy["defaultTimeoutMs"]);
        r["failurePolicy"] = member_or(d, "failurePolicy", "stop_run");
        r["estimate"] = member_or(d, "estimate", Json::object());
        // Nodes of other kinds keep a null executor, which is how the estimate below tells them
        // from routed ones.
        Json route = nullptr;
        if (kind == "agent_task" || kind == "review_gate") {
            Json ex = member_or(d, "executor", Json::object());
            if (!ex.is_object()) ex = Json::object();
            Json authored_agent = member_or(ex, "agent", "auto");
            std::string agent = authored_agent.is_string() ? authored_agent.get<std::string>() : "auto";
            if (agent == "auto") {
                // This stands when the policy has no list of agents or one that holds nothing but
                // "grok"; otherwise the first other entry wins, in the policy's own order.
                agent = "claude_code";
                if (policy["allowedAgents"].is_array())
                    for (auto const& a : policy["allowedAgents"])
                        if (a != "grok") {
                            agent = a.get<std::string>();
                            break;
                        }
            }
            std::vector<std::string> caps = {"interrupt", "permission_control"};
            Json authored_caps = member_or(ex, "requiredCapabilities", Json::array());
            if (authored_caps.is_array())
                for (auto const& c : authored_caps)
                    if (c.is_string()) caps.push_back(c.get<std::string>());
            Json ports = member_or(d, "inputs", Json::array());
            if (ports.is_array())
                for (auto const& port : ports)
                    if (port.is_object() && port.value("type", std::string()) == "image") caps.emplace_back("image_input");
            // The presence of a budget key is what counts, whatever its value.
            if (budget.contains("maxCostUsd")) caps.emplace_back("cost_reporting");
            if (budget.contains("maxInputTokens") || budget.contains("maxOutputTokens"))
                caps.emplace_back("usage_reporting");
            // Sorting has to come first, because unique only drops equal neighbours. Two image
            // inputs add "image_input" twice, and the result is {"image_input", "interrupt",
            // "permission_control"}.
            std::sort(caps.begin(), caps.end());
            caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
            route = Json::object();
            route["agentId"] = agent;
            route["modelId"] = member_or(ex, "modelId", agent + "-model");
            route["modelTier"] = member_or(ex, "modelTier", "balanced");
            route["effort"] = normalized(ex, "effort");
            Json profile = member_or(ex, "permissionProfile", nullptr);
            // A missing profile and an explicit null both take the policy's autonomy.
            route["permissionProfile"] = profile.is_null() ? policy["autonomy"] : profile;
            route["requiredCapabilities"] = caps;
            // An authored null price is kept as null, and makes the cost of the whole plan unknown
            // below.
            route["inputUsdPerMillionTokens"] = member_or(ex, "testInputPrice", 3.0);
            route["outputUsdPerMillionTokens"] = member_or(ex, "testOutputPrice", 15.0);
        }
        r["executor"] = route;
        Json dep_ids = Json::array();
        for (auto dep : deps[i]) dep_ids.push_back(ids[dep]);
        Json dependent_ids = Json::array();
        for (auto dep : dependents[i]) dependent_ids.push_back(ids[dep]);
        r["dependencies"] = std::move(dep_ids);
        r["dependents"] = std::move(dependent_ids);
        r["waveIndex"] = wave_of[i];
        r["metadata"] = member_or(d, "metadata", Json::object());
        nodes.push_back(std::move(r));
    }

    // The estimate, summed in plan order (tokens and cost) and wave order
    // (duration), as the native side does.
    auto has = [](Json const& node, char const* key) {
        // This asks only whether the key is there; a value that is no number counts as given and
        // adds 0.
        return node["estimate"].is_object() && node["estimate"].contains(key);
    };
    auto routed = [](Json const& node) { return !node["executor"].is_null(); };
    Json estimate = Json::object();
    for (char const* key : {"inputTokens", "outputTokens"}) {
        // Only a routed node can make the token total unknown, but an unrouted one that states a
        // figure is still added to the sums. A plan without nodes is known, with totals of 0.
        bool known = std::all_of(nodes.begin(), nodes.end(), [&](Json const& r) { return !routed(r) || has(r, key); });
        std::string suffix = key == std::string("inputTokens") ? "InputTokens" : "OutputTokens";
        if (!known) {
            estimate["expected" + suffix] = nullptr;
            estimate["maximum" + suffix] = nullptr;
            continue;
        }
        double expected = 0.0, maximum = 0.0;
        for (auto const& r : nodes) expected += figure(r, key);
        // The maximum supposes that every attempt is used up: 1000 tokens with maxAttempts 3 count
        // as 3000.
        for (auto const& r : nodes) maximum += figure(r, key) * attempts(r);
        estimate["expected" + suffix] = expected;
        estimate["maximum" + suffix] = maximum;
    }
    // Unlike tokens, a duration is needed from every node, routed or not, because any of them can
    // hold up its wave.
    bool duration_known = std::all_of(nodes.begin(), nodes.end(), [&](Json const& r) { return has(r, "durationMs"); });
    if (duration_known) {
        double expected = 0.0, maximum = 0.0;
        for (auto const& wave : waves) {
            // A wave lasts as long as its slowest node, and waves follow one another. Nodes of 100
            // ms with 3 attempts and 200 ms with 1 give 200 expected and 300 maximum, so the two
            // figures may come from different nodes.
            double e = 0.0, m = 0.0;
            for (auto const& id : wave["nodeIds"]) {
                Json const& r = nodes[index_of(id.get<std::string>())];
                e = std::max(e, figure(r, "durationMs"));
                m = std::max(m, figure(r, "durationMs") * attempts(r));
            }
            expected += e;
            maximum += m;
        }
        estimate["expectedDurationMs"] = expected;
        estimate["maximumDurationMs"] = maximum;
    } else {
        estimate["expectedDurationMs"] = nullptr;
        estimate["maximumDurationMs"] = nullptr;
    }
    bool cost_known = !estimate["expectedInputTokens"].is_null() && !estimate["expectedOutputTokens"].is_null();
    double expected_cost = 0.0, maximum_cost = 0.0;
    for (auto const& r : nodes) {
        if (!routed(r)) continue;
        Json const& ex = r["executor"];
        if (!ex["inputUsdPerMillionTokens"].is_number() || !ex["outputUsdPerMillionTokens"].is_number() ||
            !has(r, "inputTokens") || !has(r, "outputTokens")) {
            // One node without a price or a token figure makes both totals null. It is skipped
            // because a null price cannot be read as a number.
            cost_known = false;
            continue;
        }
        // Prices are per million tokens: 200000 in at 3 and 10000 out at 15 come to 750000 /
        // 1000000, or 0.75 dollars, and with 2 attempts the maximum is 1.50.
        double cost = (ex["inputUsdPerMillionTokens"].get<double>() * figure(r, "inputTokens") +
                       ex["outputUsdPerMillionTokens"].get<double>() * figure(r, "outputTokens")) /
                      1'000'000.0;
        expected_cost += cost;
        maximum_cost += cost * attempts(r);
    }
    estimate["expectedCostUsd"] = cost_known ? Json(expected_cost) : Json(nullptr);
    estimate["maximumCostUsd"] = cost_known ? Json(maximum_cost) : Json(nullptr);

    Json plan = Json::object();
    plan["schemaVersion"] = 2;
    plan["planId"] = binding.plan_id;
    plan["definitionId"] = definition["id"];
    plan["definitionVersion"] = definition["version"];
    // The snapshot is the definition as authored, without the defaults filled into "nodes" and
    // "policy".
    plan["definitionSnapshot"] = definition;
    plan["objective"] = std::string(trim(binding.objective));
    plan["projectPath"] = binding.project_path;
    plan["baseSha"] = binding.base_sha ? Json(*binding.base_sha) : Json(nullptr);
    plan["policy"] = policy;
    plan["budget"] = budget;
    // The nodes are moved out here, as the waves are below, so anything that reads them has to
    // come before this.
    plan["nodes"] = std::move(nodes);
    plan["edges"] = edges;
    plan["waves"] = std::move(waves);
    plan["estimate"] = estimate;
    return plan;
}

/// The start-run input that carries a compiled plan with matching run fields.
inline orchestration::StartOrchestrationRunInput v2_start_input(Json const& plan, V2PlanBinding const& binding = {}) {
    // The binding has to be the one the plan was compiled with, since the project path, objective
    // and base commit come from it and not from the plan; policy and budget are taken from the
    // plan and so agree with it.
    orchestration::StartOrchestrationRunInput input;
    input.definition_id = plan["definitionId"].get<std::string>();
    input.project_path = binding.project_path;
    input.objective = binding.objective;
    input.plan = plan;
    input.policy = plan["policy"];
    input.budget = plan["budget"];
    input.base_sha = binding.base_sha;
    return input;
}

}  // namespace ravel::test
