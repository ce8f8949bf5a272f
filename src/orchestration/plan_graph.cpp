/*
 * Answers reachability questions about a plan by walking its dependency and dependent maps. Walks
 * towards ancestors use the dependencies, and walks from a writer to its gates and merges use the
 * dependents, so the two maps must mirror each other. The verification frontier supplies candidate
 * gates, which are then tested for whether they attest that writer alone. Visited sets make the
 * walks end on cyclic plans too. Ids are views, so the plan document must outlive the maps and the
 * results.
 */
#include "orchestration/plan_graph.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// Returns a reference, so an id without an entry needs a set that outlives the call; the static
// empty one serves for all of them.
std::unordered_set<std::string_view> const& adjacent(PlanAdjacency const& sets, std::string_view id) {
    static std::unordered_set<std::string_view> const none;
    auto it = sets.find(id);
    return it == sets.end() ? none : it->second;
}

// An unknown id yields an empty kind, which matches no gate or merge, so walks using this treat it
// as a plain node.
std::string_view kind_in(PlanNodeMap const& nodes, std::string_view id) {
    auto it = nodes.find(id);
    return it == nodes.end() ? std::string_view() : v2_node_kind(*it->second);
}

bool is_verification_kind(std::string_view kind) { return kind == "review_gate" || kind == "command_gate"; }

// Whether everything else the gate depends on was already part of the
// writer's starting point and no other writer's work reaches the gate.
bool gate_attests_writer_alone(std::string_view writer, std::string_view gate, PlanNodeMap const& nodes,
                               PlanAdjacency const& dependencies) {
    // Each ancestry question is membership in one of two ancestor sets, each
    // walked once.
    PlanVisited const writer_ancestors = v2_authored_ancestors(writer, dependencies);
    // If the writer depends on A, a gate depending on the writer and A passes this test, but one
    // that also depends on an unrelated B fails.
    for (std::string_view p : adjacent(dependencies, gate))
        if (p != writer && !writer_ancestors.contains(p)) return false;
    PlanVisited const gate_ancestors = v2_authored_ancestors(gate, dependencies);
    for (std::string_view id : gate_ancestors) {
        if (id == writer || writer_ancestors.contains(id)) continue;
        auto found = nodes.find(id);
        if (found != nodes.end() && v2_is_writer(*found->second)) return false;
    }
    return true;
}

}  // namespace

bool v2_is_writer(Json const& node) {
    if (!node.is_object()) return false;
    auto workspace = node.find("workspace");
    if (workspace == node.end() || !workspace->is_object()) return false;
    auto access = workspace->find("access");
    return access != workspace->end() && access->is_string() && access->get_ref<std::string const&>() == "write";
}

// The view points into the node's own string, so it is valid only while the node lives unchanged.
std::string_view v2_node_kind(Json const& node) {
    if (!node.is_object()) return {};
    auto kind = node.find("kind");
    if (kind == node.end() || !kind->is_string()) return {};
    return kind->get_ref<std::string const&>();
}

Result<bool> v2_writers_conflict(Json const& a, Json const& b) {
    // Runs before any scope is read, so the scope of a node that does not write cannot cause an
    // error here.
    if (!v2_is_writer(a) || !v2_is_writer(b)) return false;
    auto scope_a = TRY(v2_write_scope(a));
    auto scope_b = TRY(v2_write_scope(b));
    return v2_write_scopes_conflict(scope_a, scope_b);
}

bool v2_write_scopes_conflict(std::optional<std::set<std::string>> const& a,
                              std::optional<std::set<std::string>> const& b) {
    // A missing or empty scope names no paths to compare, so it is taken as overlapping
    // everything.
    if (!a || !b || a->empty() || b->empty()) return true;
    // Walks the smaller set and looks up in the larger to save lookups. Paths match only as whole
    // strings: {"a", "b"} and {"b", "c"} conflict through "b", while {"a"} and {"c"} do not.
    auto const& [fewer, more] = a->size() <= b->size() ? std::tie(*a, *b) : std::tie(*b, *a);
    for (auto const& path : fewer)
        if (more.contains(path)) return true;
    return false;
}

// Nodes already in visited are not expanded again, so paths through them go unseen. Pass an empty
// set for a new question; a set left over from another target can turn a true answer into false.
bool v2_transitively_depends_on(std::string_view a, std::string_view b, PlanAdjacency const& dependencies,
                                PlanVisited& visited) {
    if (a == b) return true;
    // Depth first with an explicit stack; the shared visited set expands each
    // node at most once, so cycles end.
    std::vector<std::string_view> stack{a};
    while (!stack.empty()) {
        std::string_view x = stack.back();
        stack.pop_back();
        if (!visited.insert(x).second) continue;
        for (std::string_view d : adjacent(dependencies, x)) {
            // The target is compared before the visited check, so it is recognised even if it is
            // already in the set.
            if (d == b) return true;
            stack.push_back(d);
        }
    }
    return false;
}

PlanVisited v2_authored_ancestors(std::string_view node, PlanAdjacency const& dependencies) {
    PlanVisited seen;
    std::deque<std::string_view> queue;
    // Starts from the direct dependencies instead of the node itself, which keeps the node out of
    // its own ancestors unless a cycle leads back to it.
    for (std::string_view d : adjacent(dependencies, node)) queue.push_back(d);
    while (!queue.empty()) {
        std::string_view x = queue.front();
        queue.pop_front();
        if (!seen.insert(x).second) continue;
        for (std::string_view d : adjacent(dependencies, x)) queue.push_back(d);
    }
    return seen;
}

// The review and command gates met first below the writer: the walk passes
// only through plain nodes and stops at every gate, merge and unknown id.
std::vector<std::string_view> v2_verification_frontier(std::string_view writer, PlanNodeMap const& nodes,
                                                       PlanAdjacency const& dependents) {
    std::vector<std::string_view> frontier;
    std::deque<std::string_view> queue;
    PlanVisited seen;
    for (std::string_view c : adjacent(dependents, writer)) queue.push_back(c);
    while (!queue.empty()) {
        std::string_view x = queue.front();
        queue.pop_front();
        if (!seen.insert(x).second) continue;
        auto found = nodes.find(x);
        if (found == nodes.end()) continue;
        std::string_view kind = v2_node_kind(*found->second);
        if (kind == "merge") continue;
        if (is_verification_kind(kind)) {
            // Nothing below a gate is explored from here. For writer, plain node, G1, G2 in a
            // chain, only G1 is returned; G2 appears only if another path reaches it without
            // crossing a gate or merge. The order of the result follows unordered sets, so callers
            // must not rely on it.
            frontier.push_back(x);
            continue;
        }
        if (kind == "approval_gate") continue;
        for (std::string_view c : adjacent(dependents, x)) queue.push_back(c);
    }
    return frontier;
}

// Unlike the frontier walk, this one passes through merges, approval gates and unknown ids, so it
// can answer true where the frontier is empty.
bool v2_has_downstream_kind(std::string_view writer, PlanNodeMap const& nodes, PlanAdjacency const& dependents) {
    std::deque<std::string_view> queue;
    PlanVisited seen;
    for (std::string_view c : adjacent(dependents, writer)) queue.push_back(c);
    while (!queue.empty()) {
        std::string_view x = queue.front();
        queue.pop_front();
        if (!seen.insert(x).second) continue;
        if (is_verification_kind(kind_in(nodes, x))) return true;
        for (std::string_view c : adjacent(dependents, x)) queue.push_back(c);
    }
    return false;
}

bool v2_gate_is_executable_for_writer(std::string_view writer, std::string_view gate, PlanNodeMap const& nodes,
                                      PlanAdjacency const& dependencies, PlanAdjacency const& dependents) {
    auto frontier = v2_verification_frontier(writer, nodes, dependents);
    return std::find(frontier.begin(), frontier.end(), gate) != frontier.end() &&
           gate_attests_writer_alone(writer, gate, nodes, dependencies);
}

bool v2_has_executable_verification_frontier(std::string_view writer, PlanNodeMap const& nodes,
                                             PlanAdjacency const& dependencies, PlanAdjacency const& dependents) {
    // A gate is executable only on the frontier, so the frontier's gates are
    // the only candidates.
    for (std::string_view gate : v2_verification_frontier(writer, nodes, dependents))
        if (gate_attests_writer_alone(writer, gate, nodes, dependencies)) return true;
    return false;
}

// Searches over node and flags together, because one merge may be reached by both a verified and
// an unverified path. If the writer leads to M directly and also through a review gate, M is
// visited with both states and the direct path marks it as lacking verification.
MergeReachFaults v2_writer_integration_violations(std::string_view writer, PlanNodeMap const& nodes,
                                                  PlanAdjacency const& dependents, bool approval_required) {
    using State = std::tuple<std::string_view, bool, bool>;
    MergeReachFaults faults;
    std::deque<State> queue;
    std::set<State> seen;
    for (std::string_view c : adjacent(dependents, writer)) queue.emplace_back(c, false, false);
    while (!queue.empty()) {
        auto [x, verified, approved] = queue.front();
        queue.pop_front();
        std::string_view kind = kind_in(nodes, x);
        bool verified_now = verified || is_verification_kind(kind);
        // Approval counts only on a path that is already verified. Writer, approval gate, review
        // gate, merge therefore ends without approval, while the two gates in the opposite order
        // satisfy both.
        bool approved_now = approved || (kind == "approval_gate" && verified);
        // The flags never go back to false along a path, so each node has few states and a cycle
        // soon repeats one and stops.
        if (!seen.emplace(x, verified_now, approved_now).second) continue;
        if (kind == "merge") {
            // Creates the entry even when both flags stay false, so the keys list each merge
            // reached. Faults are only ever set, so a good path cannot erase what a bad one found.
            auto& fault = faults[x];
            if (!verified_now) fault.without_verification = true;
            if (approval_required && !approved_now) fault.without_approval = true;
        }
        // Merges are expanded as well, so a later merge is judged with the flags gathered on the
        // way to it.
        for (std::string_view c : adjacent(dependents, x)) queue.emplace_back(c, verified_now, approved_now);
    }
    return faults;
}

}  // namespace ravel::orchestration
