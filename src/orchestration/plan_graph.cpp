#include "orchestration/plan_graph.h"

#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

std::unordered_set<std::string_view> const& adjacent(PlanAdjacency const& sets, std::string_view id) {
    static std::unordered_set<std::string_view> const none;
    auto it = sets.find(id);
    return it == sets.end() ? none : it->second;
}

std::string_view kind_in(PlanNodeMap const& nodes, std::string_view id) {
    auto it = nodes.find(id);
    return it == nodes.end() ? std::string_view() : v2_node_kind(*it->second);
}

bool is_verification_kind(std::string_view kind) { return kind == "review_gate" || kind == "command_gate"; }

}  // namespace

bool v2_is_writer(Json const& node) {
    if (!node.is_object()) return false;
    auto workspace = node.find("workspace");
    if (workspace == node.end() || !workspace->is_object()) return false;
    auto access = workspace->find("access");
    return access != workspace->end() && access->is_string() && access->get_ref<std::string const&>() == "write";
}

std::string_view v2_node_kind(Json const& node) {
    if (!node.is_object()) return {};
    auto kind = node.find("kind");
    if (kind == node.end() || !kind->is_string()) return {};
    return kind->get_ref<std::string const&>();
}

Result<bool> v2_writers_conflict(Json const& a, Json const& b) {
    if (!v2_is_writer(a) || !v2_is_writer(b)) return false;
    auto scope_a = TRY(v2_write_scope(a));
    auto scope_b = TRY(v2_write_scope(b));
    if (!scope_a || !scope_b || scope_a->empty() || scope_b->empty()) return true;
    for (auto const& path : *scope_a)
        if (scope_b->contains(path)) return true;
    return false;
}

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
            if (d == b) return true;
            stack.push_back(d);
        }
    }
    return false;
}

bool v2_authored_ancestor(std::string_view candidate, std::string_view node, PlanAdjacency const& dependencies) {
    std::deque<std::string_view> queue;
    PlanVisited seen;
    for (std::string_view d : adjacent(dependencies, node)) queue.push_back(d);
    while (!queue.empty()) {
        std::string_view x = queue.front();
        queue.pop_front();
        if (x == candidate) return true;
        if (!seen.insert(x).second) continue;
        for (std::string_view d : adjacent(dependencies, x)) queue.push_back(d);
    }
    return false;
}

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
    std::deque<std::string_view> queue;
    PlanVisited seen;
    for (std::string_view c : adjacent(dependents, writer)) queue.push_back(c);
    bool on_frontier = false;
    while (!queue.empty() && !on_frontier) {
        std::string_view x = queue.front();
        queue.pop_front();
        if (!seen.insert(x).second) continue;
        auto found = nodes.find(x);
        if (found == nodes.end()) continue;
        std::string_view kind = v2_node_kind(*found->second);
        if (kind == "merge") continue;
        if (is_verification_kind(kind) || kind == "approval_gate") {
            if (x == gate && is_verification_kind(kind)) on_frontier = true;
            continue;
        }
        for (std::string_view c : adjacent(dependents, x)) queue.push_back(c);
    }
    if (!on_frontier) return false;
    for (std::string_view p : adjacent(dependencies, gate))
        if (p != writer && !v2_authored_ancestor(p, writer, dependencies)) return false;
    for (auto const& [id, node] : nodes) {
        if (id == writer || !v2_is_writer(*node)) continue;
        if (v2_authored_ancestor(id, gate, dependencies) && !v2_authored_ancestor(id, writer, dependencies))
            return false;
    }
    return true;
}

bool v2_has_executable_verification_frontier(std::string_view writer, PlanNodeMap const& nodes,
                                             PlanAdjacency const& dependencies, PlanAdjacency const& dependents) {
    for (auto const& [id, node] : nodes)
        if (is_verification_kind(v2_node_kind(*node)) &&
            v2_gate_is_executable_for_writer(writer, id, nodes, dependencies, dependents))
            return true;
    return false;
}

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
        bool approved_now = approved || (kind == "approval_gate" && verified);
        if (!seen.emplace(x, verified_now, approved_now).second) continue;
        if (kind == "merge") {
            auto& fault = faults[x];
            if (!verified_now) fault.without_verification = true;
            if (approval_required && !approved_now) fault.without_approval = true;
        }
        for (std::string_view c : adjacent(dependents, x)) queue.emplace_back(c, verified_now, approved_now);
    }
    return faults;
}

}  // namespace ravel::orchestration
