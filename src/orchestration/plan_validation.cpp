/*
 * Decides whether a plan may start a new run by rebuilding what the plan should contain from its
 * embedded definition snapshot and comparing the two. StartPlanValidator runs its steps in a fixed
 * order and returns the first fault. Early steps bind the plan to the run and index nodes, ports
 * and edges; middle steps derive dependency lists and layers; late steps compare waves, estimate
 * and budget limits. Later steps rely on what earlier ones proved, and many of them dereference
 * members without testing again. The working state consists largely of views and pointers into the
 * input, which must stay alive and unchanged. The free functions at the end read single JSON
 * fields and turn bad shapes into errors.
 */
#include "orchestration/plan_validation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "agents/agent_types.h"
#include "agents/registry.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/inputs.h"
#include "orchestration/plan_json.h"
#include "orchestration/plan_graph.h"
#include "orchestration/plan_policy.h"
#include "orchestration/values.h"
#include "orchestration/writer_order.h"

namespace ravel::orchestration {

namespace {

// A resolved node must have exactly these members. The later node checks dereference json_member
// results for them without a null test, so dropping a key from this table would turn those reads
// into null dereferences.
constexpr std::string_view kResolvedNodeKeys[] = {
    "id",        "title",    "kind",          "instructions", "command",   "approvalPrompt", "inputs",
    "outputs",   "acceptanceCriteria", "workspace", "retry",  "timeoutMs", "failurePolicy",  "estimate",
    "executor",  "dependencies", "dependents", "waveIndex", "metadata",
};
// This plays the same part for a resolved executor: once the route has exactly these keys,
// executor_rules reads its model, prices, effort and capabilities without testing for absence. An
// unknown price must therefore be written as null, not left out.
constexpr std::string_view kRouteKeys[] = {
    "agentId", "modelId", "modelTier", "effort", "permissionProfile", "requiredCapabilities",
    "inputUsdPerMillionTokens", "outputUsdPerMillionTokens",
};
// This set is tested only in the last step. The steps before it must therefore cope with any of
// these members being absent.
constexpr std::string_view kTopLevelKeys[] = {
    "schemaVersion", "planId", "definitionId", "definitionVersion", "definitionSnapshot", "objective", "projectPath",
    "baseSha", "policy", "budget", "nodes", "edges", "waves", "estimate",
};
constexpr std::string_view kNodeKinds[] = {"agent_task", "command_gate", "review_gate", "approval_gate", "merge"};
// All of these limits are optional, but a budget member with another name is refused, so a
// misspelt limit cannot pass unnoticed.
constexpr std::string_view kBudgetKeys[] = {"maxSteps", "maxCostUsd", "maxDurationMs", "maxInputTokens",
                                            "maxOutputTokens", "maxNodeAttempts"};
// These are the names an authored requiredCapabilities list may use. The names executor_rules adds
// by itself also come from this set.
constexpr std::string_view kCapabilities[] = {"interrupt", "permission_control", "subagents", "tasks_protocol",
                                              "cost_reporting", "usage_reporting", "image_input"};

// The array length is deduced from the argument, so a name added to a table is covered here
// without another edit. The match is exact, with no trimming or case folding.
template <std::size_t N>
bool one_of(std::string_view value, std::string_view const (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// A null pointer gives false, which lets callers pass a json_member result straight in. Absent,
// wrong kind and different text cannot be told apart by the result.
bool is_string_value(Json const* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<std::string const&>() == text;
}

// The view points into the JSON value and is valid only while that value lives unchanged. Callers
// that must tell an absent member from an empty string have to test the pointer themselves.
std::string_view string_or_empty(Json const* value) {
    return value && value->is_string() ? std::string_view(value->get_ref<std::string const&>()) : std::string_view();
}

// Equal size plus the presence of each listed key leaves no room for an extra one, because object
// keys are unique. This holds only while the table itself has no repeats.
template <std::size_t N>
bool has_exactly_keys(Json const& object, std::string_view const (&keys)[N]) {
    if (!object.is_object() || object.size() != N) return false;
    for (auto key : keys)
        if (!object.contains(key)) return false;
    return true;
}

// The ranges are plain ASCII, so the result does not depend on the locale. For example log.txt-1
// passes, while 1st and _x fail on their first character.
bool is_port_name(std::string_view name) {
    if (name.empty()) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name.front())) return false;
    for (char c : name.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// A higher rank means more freedom, so a profile is within the policy when its rank is not above
// that of the autonomy. Unknown text has no rank, and the caller refuses it.
std::optional<int> permission_rank(std::string_view profile) {
    if (profile == "supervised") return 0;
    if (profile == "guarded") return 1;
    if (profile == "autonomous") return 2;
    return std::nullopt;
}

// An id outside kAllAgentIds and an id without a registered adapter both read as not reporting
// cost, so a cost budget refuses them instead of going unenforced.
bool agent_reports_cost(std::string_view agent_id) {
    std::optional<agents::AgentId> id;
    for (auto candidate : agents::kAllAgentIds)
        if (agents::agent_id_text(candidate) == agent_id) id = candidate;
    if (!id) return false;
    auto adapter = agents::registry::get(*id);
    return adapter && adapter->capabilities().supports_cost_reporting;
}

AppError refuse(std::string message) { return invalid_input(message); }

// The working state of one validation.
class StartPlanValidator {
public:
    // Nothing is copied: the validator keeps references to the input and its plan and a view of
    // the path. All three must outlive it.
    StartPlanValidator(StartOrchestrationRunInput const& input, std::string_view project_path)
        : input_(input), plan_(input.plan), project_path_(project_path) {}

    Result<void> run() {
        // The order of these calls carries meaning. The header step sets the JSON pointers that
        // the others use, the policy step fills policy_, and edge checks need both node indexes
        // and the port maps. Writer serialisation must add its dependencies before layers are
        // built from them, and the estimate needs the waves.
        TRY_VOID(header_and_binding());
        TRY_VOID(budget());
        TRY_VOID(resolved_policy());
        TRY_VOID(resolved_node_identity());
        TRY_VOID(definition_nodes());
        TRY_VOID(node_order());
        TRY_VOID(edges());
        TRY_VOID(required_inputs());
        TRY_VOID(writer_serialisation());
        TRY_VOID(layered_order());
        // This loop comes after the layers because it compares a node's dependencies and
        // dependents with the finished lists. It follows plan order, so the first faulty node in
        // the plan is the one reported.
        for (auto id : resolved_ids_) TRY_VOID(node_against_definition(id));
        TRY_VOID(independence());
        TRY_VOID(topology());
        TRY_VOID(waves());
        TRY_VOID(estimate());
        return final_form();
    }

private:
    // ---- header and run binding --------------------------------------------
    Result<void> header_and_binding() {
        Json const* version = json_member(plan_, "schemaVersion");
        if (!version) return std::unexpected(refuse("new orchestration plans require an explicit schemaVersion"));
        // Only the integer 2 goes on. Version 1 gets its own message, and the float 2.0 has no
        // integer value and falls into the unsupported case, which prints what was found.
        auto v = json_non_negative_integer(*version);
        if (v && *v == 1) return std::unexpected(refuse("new orchestration runs require schemaVersion 2"));
        if (!v || *v != 2)
            return std::unexpected(
                refuse(fmt::format("unsupported orchestration plan schemaVersion {}", dump_json(*version))));
        if (!input_.definition_id || trim(*input_.definition_id).empty())
            return std::unexpected(refuse("V2 runs must reference a durable definition"));
        snapshot_ = json_member(plan_, "definitionSnapshot");
        if (!snapshot_ || !snapshot_->is_object())
            return std::unexpected(refuse("V2 plan requires an object definitionSnapshot"));
        // These pointers lead into the plan itself and are used by nearly all later steps, so a
        // plan that lacks one of the arrays must stop here.
        nodes_ = TRY(v2_required_array(plan_, "nodes"));
        definition_nodes_ = TRY(v2_required_array(*snapshot_, "nodes"));
        edges_ = TRY(v2_required_array(plan_, "edges"));
        Json const* snapshot_edges = TRY(v2_required_array(*snapshot_, "edges"));
        // The edges are compared as a whole, with array order counting. After this the later steps
        // read only the plan's copy and still speak for the snapshot.
        if (!json_equal(*edges_, *snapshot_edges))
            return std::unexpected(refuse("V2 plan edges must exactly match definitionSnapshot.edges"));
        // Equal counts alone do not show that the nodes match; node_order compares the ids later.
        // An empty plan is refused here, so later steps have at least one node.
        if (nodes_->empty() || nodes_->size() != definition_nodes_->size())
            return std::unexpected(refuse("V2 resolved nodes must be non-empty and match definitionSnapshot.nodes"));
        TRY(v2_required_string(plan_, "definitionId"));
        std::string_view plan_id = TRY(v2_required_string(plan_, "planId"));
        // Only the prefix is tested now. The digits are left to final_form, so a plan with bad
        // digits and another fault gets the message for the other fault.
        if (plan_id.size() < 8 || !plan_id.starts_with("plan-v2-"))
            return std::unexpected(refuse("V2 planId must use the plan-v2 namespace"));
        TRY(v2_required_string(*snapshot_, "id"));
        // The required-string check returns trimmed text, so it would accept an id with a leading
        // space. The raw strings are read again here to refuse such ids before the two are
        // compared.
        std::string_view plan_definition = string_or_empty(json_member(plan_, "definitionId"));
        std::string_view snapshot_id = string_or_empty(json_member(*snapshot_, "id"));
        if (plan_definition != trim(plan_definition) || snapshot_id != trim(snapshot_id))
            return std::unexpected(refuse("V2 definition ids must not contain surrounding whitespace"));
        if (plan_definition != snapshot_id)
            return std::unexpected(refuse("V2 plan definitionId does not match definitionSnapshot.id"));
        Json const* definition_version = json_member(plan_, "definitionVersion");
        auto dv = definition_version ? json_non_negative_integer(*definition_version) : std::nullopt;
        // The bounds are 1 and the largest signed 64-bit integer, which is what a durable column
        // can hold.
        if (!dv || *dv > kMaxDurableInteger || *dv < 1) return std::unexpected(refuse("V2 plan definitionVersion must be positive"));
        Json const* snapshot_version = json_member(*snapshot_, "version");
        auto sv = snapshot_version ? json_non_negative_integer(*snapshot_version) : std::nullopt;
        if (!sv || *sv > kMaxDurableInteger || *sv != *dv)
            return std::unexpected(refuse("V2 plan definitionVersion does not match definitionSnapshot.version"));
        // The run's objective is trimmed but the plan's is not, so the plan must already hold the
        // trimmed text. A plan objective with a trailing space fails even if the run's objective
        // has the same space.
        if (!is_string_value(json_member(plan_, "objective"), trim(input_.objective)))
            return std::unexpected(refuse("V2 plan objective does not match the durable run objective"));
        if (!is_string_value(json_member(plan_, "projectPath"), project_path_))
            return std::unexpected(refuse("V2 plan projectPath does not match the durable run projectPath"));
        Json const* base_sha = json_member(plan_, "baseSha");
        // An absent value on either side becomes null, so a run without a base matches a plan
        // whose baseSha is null. A plan that leaves the key out gets past this comparison but is
        // refused by the key check in final_form.
        Json plan_base = base_sha ? *base_sha : Json(nullptr);
        Json run_base = input_.base_sha ? Json(*input_.base_sha) : Json(nullptr);
        if (!json_equal(plan_base, run_base))
            return std::unexpected(refuse("V2 plan baseSha does not match the durable run baseSha"));
        Json const* policy = json_member(plan_, "policy");
        // The plan's policy is compared here with the run's and later with one resolved from the
        // snapshot. Passing both means the run's policy is the fully resolved form as well.
        if (!policy || !json_equal(*policy, input_.policy))
            return std::unexpected(refuse("V2 plan policy does not match the durable run policy"));
        Json const* budget = json_member(plan_, "budget");
        if (!budget || !json_equal(*budget, input_.budget))
            return std::unexpected(refuse("V2 plan budget does not match the durable run budget"));
        // With this the run, the plan and the snapshot hold equal budgets, so later steps may read
        // any of them. A snapshot without a budget counts as having an empty object.
        if (!json_equal(v2_field_or(*snapshot_, "budget", Json::object()), input_.budget))
            return std::unexpected(refuse("V2 plan budget does not match definitionSnapshot.budget"));
        return {};
    }

    // ---- budget ------------------------------------------------------------
    Result<void> budget() {
        Json const& budget = input_.budget;
        if (!budget.is_object()) return std::unexpected(refuse("V2 budget must be an object"));
        for (auto it = budget.begin(); it != budget.end(); ++it) {
            std::string const& key = it.key();
            if (!one_of(key, kBudgetKeys)) return std::unexpected(refuse(fmt::format("unsupported V2 budget field {}", key)));
            if (!v2_finite_non_negative(it.value()))
                return std::unexpected(refuse(fmt::format("V2 budget {} must be a finite non-negative number", key)));
            // Cost is the one limit that may have a fraction, such as 2.5. The others must be
            // stored as integers, so 5.0 is refused even though it is a whole number.
            if (key != "maxCostUsd" && !json_non_negative_integer(it.value()))
                return std::unexpected(refuse(fmt::format("V2 budget {} must be a non-negative integer", key)));
        }
        if (Json const* max_steps = json_member(budget, "maxSteps"))
            if (auto n = json_non_negative_integer(*max_steps); n && nodes_->size() > *n)
                return std::unexpected(refuse("V2 node count exceeds budget.maxSteps"));
        return {};
    }

    // ---- resolved policy ---------------------------------------------------
    Result<void> resolved_policy() {
        // Defaults are filled in here, so the plan must spell them out. A snapshot without a
        // policy needs a plan policy with maxConcurrency 3, a timeout of 1,800,000 and so on,
        // stored as integers. The resolved object is kept for the node rules.
        policy_ = TRY(v2_resolved_policy(*snapshot_));
        Json const* policy = json_member(plan_, "policy");
        if (!policy || !json_equal(*policy, policy_))
            return std::unexpected(refuse("V2 resolved policy differs from definitionSnapshot.policy"));
        return {};
    }

    // ---- resolved-node identity --------------------------------------------
    Result<void> resolved_node_identity() {
        for (std::size_t i = 0; i < nodes_->size(); ++i) {
            Json const& node = (*nodes_)[i];
            if (!node.is_object()) return std::unexpected(refuse(fmt::format("V2 resolved nodes[{}] must be an object", i)));
            // This is the check that lets later code dereference the members of a resolved node
            // directly. A node with an extra member is refused just like one that lacks a member.
            if (!has_exactly_keys(node, kResolvedNodeKeys))
                return std::unexpected(
                    refuse(fmt::format("V2 resolved node at nodes[{}] has unexpected or missing compiler fields", i)));
            // The call is made only for its error. After it the member is known to be a string, so
            // the find result on the next line can be used without comparing it to end.
            TRY(v2_required_string(node, "id"));
            std::string_view id = node.find("id")->get_ref<std::string const&>();
            if (id != trim(id))
                return std::unexpected(
                    refuse(fmt::format("V2 resolved node id at nodes[{}] must not contain surrounding whitespace", i)));
            if (!resolved_.emplace(id, &node).second)
                return std::unexpected(refuse(fmt::format("duplicate V2 resolved node id {}", id)));
            // The ids are also kept as a list because their order matters: it is compared with the
            // definition's order, decides the order inside a layer, and fixes which fault is
            // reported first.
            resolved_ids_.push_back(id);
            TRY(v2_required_string(node, "kind"));
            std::string_view kind = node.find("kind")->get_ref<std::string const&>();
            if (kind != trim(kind))
                return std::unexpected(refuse(fmt::format("V2 node {} kind must not contain surrounding whitespace", id)));
            if (!one_of(kind, kNodeKinds))
                return std::unexpected(refuse(fmt::format("V2 node {} has unsupported kind {} at nodes[{}]", id, kind, i)));
        }
        return {};
    }

    // ---- definition nodes and ports ----------------------------------------
    Result<void> definition_nodes() {
        for (std::size_t i = 0; i < definition_nodes_->size(); ++i) {
            Json const& node = (*definition_nodes_)[i];
            // Definition nodes are authored and may leave members out, so only the id and ports
            // are checked at this point. An entry that is no object has no id member and fails
            // here too.
            TRY(v2_required_string(node, "id"));
            std::string_view id = node.find("id")->get_ref<std::string const&>();
            if (id != trim(id))
                return std::unexpected(refuse(
                    fmt::format("V2 definition node id at nodes[{}] must not contain surrounding whitespace", i)));
            if (!definitions_.emplace(id, &node).second)
                return std::unexpected(refuse(fmt::format("duplicate V2 definitionSnapshot node id {}", id)));
            definition_ids_.push_back(id);
            // An entry is made for each definition node, even one without ports. The edge checks
            // can therefore use the subscript operator without creating new entries.
            input_ports_[id] = TRY(v2_port_map(node, "inputs", id));
            output_ports_[id] = TRY(v2_port_map(node, "outputs", id));
        }
        return {};
    }

    // ---- node order --------------------------------------------------------
    Result<void> node_order() {
        // Ids are distinct on both sides by now, so equal lists show that both indexes hold the
        // same nodes in the same order. That is why later steps may look up an id from one list in
        // the other index with at().
        if (resolved_ids_ != definition_ids_)
            return std::unexpected(refuse("V2 resolved node order does not match definitionSnapshot nodes"));
        return {};
    }

    // ---- edges -------------------------------------------------------------
    Result<void> edges() {
        std::unordered_set<std::string_view> edge_ids;
        // The key includes both ports, so two edges between the same nodes are fine when they
        // carry different data, such as log to log and report to report. A second edge without
        // ports between the same pair is a duplicate.
        std::set<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>,
                            std::optional<std::string_view>>>
            authored;
        std::set<std::pair<std::string_view, std::string_view>> produced;
        for (std::size_t j = 0; j < edges_->size(); ++j) {
            Json const& edge = (*edges_)[j];
            TRY(v2_required_string(edge, "id"));
            std::string_view id = edge.find("id")->get_ref<std::string const&>();
            if (id != trim(id))
                return std::unexpected(
                    refuse(fmt::format("V2 edge id at edges[{}] must not contain surrounding whitespace", j)));
            if (!edge_ids.insert(id).second) return std::unexpected(refuse(fmt::format("duplicate V2 edge id {}", id)));
            TRY(v2_required_string(edge, "from"));
            TRY(v2_required_string(edge, "to"));
            std::string_view from = edge.find("from")->get_ref<std::string const&>();
            std::string_view to = edge.find("to")->get_ref<std::string const&>();
            if (from != trim(from) || to != trim(to))
                return std::unexpected(refuse(fmt::format("V2 edge {} endpoints must not contain surrounding whitespace", id)));
            if (from == to)
                return std::unexpected(refuse(fmt::format("V2 edge {} at edges[{}] cannot target its source", id, j)));
            // Only resolved_ is searched, which is enough because node_order has shown that both
            // sides have the same ids.
            if (!resolved_.contains(from) || !resolved_.contains(to))
                return std::unexpected(refuse(fmt::format("V2 edge {} references an unknown endpoint", id)));
            std::optional<std::string_view> output;
            std::optional<std::string_view> input;
            if (Json const* v = json_member(edge, "output")) {
                if (!v->is_string() || v->get_ref<std::string const&>().empty())
                    return std::unexpected(refuse(fmt::format("V2 edge {} output must be a non-empty string", id)));
                output = v->get_ref<std::string const&>();
            }
            if (Json const* v = json_member(edge, "input")) {
                if (!v->is_string() || v->get_ref<std::string const&>().empty())
                    return std::unexpected(refuse(fmt::format("V2 edge {} input must be a non-empty string", id)));
                input = v->get_ref<std::string const&>();
            }
            // An edge either carries data between two named ports or states order alone. Half a
            // pair is refused here, which is why the code below tests only output before it reads
            // input.
            if (output.has_value() != input.has_value())
                return std::unexpected(refuse(fmt::format("V2 edge {} must declare both output and input, or neither", id)));
            if (!authored.emplace(from, to, output, input).second)
                return std::unexpected(refuse(fmt::format("V2 edge {} duplicates an authored dependency", id)));
            if (output) {
                auto const& outputs = output_ports_[from];
                auto out_port = outputs.find(std::string(*output));
                if (out_port == outputs.end())
                    return std::unexpected(refuse(fmt::format("V2 edge {} references unknown output {}.{}", id, from, *output)));
                auto const& inputs = input_ports_[to];
                auto in_port = inputs.find(std::string(*input));
                if (in_port == inputs.end())
                    return std::unexpected(refuse(fmt::format("V2 edge {} references unknown input {}.{}", id, to, *input)));
                // The types must be the same text byte for byte; there is no conversion, and
                // surrounding spaces count because v2_port_map stores the authored text.
                if (out_port->second != in_port->second)
                    return std::unexpected(refuse(
                        fmt::format("V2 edge {} cannot connect {} to {}", id, out_port->second, in_port->second)));
                // An input may have one producer at most, while an output may feed several inputs.
                // The collected pairs later tell required_inputs which inputs are supplied.
                if (!produced.emplace(to, *input).second)
                    return std::unexpected(refuse(fmt::format("V2 input {}.{} has multiple producers", to, *input)));
            }
            // The graph is recorded in both directions. Edges that differ only in their ports call
            // this repeatedly with the same pair, and the sets keep that from adding a second
            // dependency.
            add_dependency(to, from);
            authored_dependents_[from].insert(to);
        }
        produced_ = std::move(produced);
        return {};
    }

    void add_dependency(std::string_view node, std::string_view dependency) {
        // The set drops repeats and the list keeps the order in which edges first named the
        // dependency. Writer serialisation later extends only the lists, so the set keeps
        // describing the authored graph alone.
        if (authored_dependencies_[node].insert(dependency).second) dependency_lists_[node].push_back(dependency);
    }

    // ---- required inputs ---------------------------------------------------
    Result<void> required_inputs() {
        for (auto id : definition_ids_) {
            Json const* inputs = json_member(*definitions_.at(id), "inputs");
            if (!inputs) continue;
            // The ports are read without shape checks because v2_port_map already proved that this
            // is an array of objects with string names and boolean flags.
            for (auto const& port : *inputs) {
                Json const* required = json_member(port, "required");
                Json const* external = json_member(port, "external");
                // An input is required unless it says required false, and internal unless it says
                // external true. A port with neither flag therefore needs an edge that feeds it.
                bool needs_producer = !(required && required->is_boolean() && !required->get<bool>()) &&
                                      !(external && external->is_boolean() && external->get<bool>());
                std::string_view name = port.find("name")->get_ref<std::string const&>();
                if (needs_producer && !produced_.contains({id, name}))
                    return std::unexpected(refuse(fmt::format("V2 required input {}.{} has no producer", id, name)));
            }
        }
        return {};
    }

    // ---- writer serialisation ----------------------------------------------
    Result<void> writer_serialisation() {
        // The ordering helper works on positions in plan order, while the rest of the class works
        // on ids. This map and the loop below translate the authored lists into positions.
        std::unordered_map<std::string_view, std::size_t> position;
        for (std::size_t i = 0; i < definition_ids_.size(); ++i) position.emplace(definition_ids_[i], i);
        NodeDependencies authored(definition_ids_.size());
        for (std::size_t i = 0; i < definition_ids_.size(); ++i)
            for (auto dependency : dependency_lists_[definition_ids_[i]]) authored[i].push_back(position.at(dependency));
        // Only two writers can conflict, so the pairs are taken among the
        // writers, still in plan order.
        std::vector<std::size_t> writers;
        for (std::size_t i = 0; i < definition_ids_.size(); ++i)
            if (v2_is_writer(*definitions_.at(definition_ids_[i]))) writers.push_back(i);
        // Each writer's scope is read once, when a pair first needs it; a
        // broad one (none, or empty) conflicts with every writer.
        using Scope = std::optional<std::set<std::string>>;
        // There are three layers of meaning. An empty outer optional means the scope was not read
        // yet, the Result keeps a read error for later use, and an empty inner optional means the
        // writer has no limit on its scope.
        std::vector<std::optional<Result<Scope>>> scopes(definition_ids_.size());
        auto scope_of = [&](std::size_t node) -> Result<Scope> const& {
            // The vector has its full size from the start and is never resized, so the returned
            // reference stays valid while the scope of another node is filled in. The conflict
            // test below holds two such references at once.
            if (!scopes[node]) scopes[node] = v2_write_scope(*definitions_.at(definition_ids_[node]));
            return *scopes[node];
        };
        auto conflict = [&](std::size_t later, std::size_t earlier) -> Result<bool> {
            // A scope that cannot be read ends the ordering with its own error. It is not treated
            // as a conflict or as the absence of one.
            Result<Scope> const& read_a = scope_of(later);
            if (!read_a) return std::unexpected(read_a.error());
            Result<Scope> const& read_b = scope_of(earlier);
            if (!read_b) return std::unexpected(read_b.error());
            return v2_write_scopes_conflict(*read_a, *read_b);
        };
        // Each pair of writers is decided once, so a chosen dependency can
        // only repeat an authored one; each node's chosen ones follow its
        // authored ones in the order chosen.
        std::unordered_set<std::uint64_t> authored_pairs;
        // A pair is packed into one number with the node in the upper 32 bits and the dependency
        // in the lower 32. Node 3 on dependency 1 becomes 3 * 2^32 + 1 = 12,884,901,889. The pairs
        // stay distinct as long as positions fit in 32 bits.
        for (std::size_t i = 0; i < authored.size(); ++i)
            for (std::size_t d : authored[i]) authored_pairs.insert(std::uint64_t{i} << 32 | d);
        std::vector<std::vector<std::size_t>> chosen(definition_ids_.size());
        TRY_VOID(order_conflicting_writers(authored, writers, conflict, [&](std::size_t node, std::size_t dependency) {
            if (!authored_pairs.contains(std::uint64_t{node} << 32 | dependency)) chosen[node].push_back(dependency);
        }));
        // The chosen dependencies go into the lists only. Layers, waves, dependency comparison and
        // the independence rule thus see them, while the topology rules keep working on the
        // authored sets.
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (chosen[i].empty()) continue;
            auto& list = dependency_lists_[definition_ids_[i]];
            for (std::size_t d : chosen[i]) list.push_back(definition_ids_[d]);
        }
        return {};
    }

    // ---- ready layers, dependency and dependent lists ----------------------
    Result<void> layered_order() {
        // Each layer holds, in plan order, the nodes whose last dependency
        // the layer before placed: a node's count of unplaced dependencies
        // falls to zero as that layer is placed.
        std::unordered_map<std::string_view, std::size_t> position;
        for (std::size_t i = 0; i < resolved_ids_.size(); ++i) position.emplace(resolved_ids_[i], i);
        std::vector<std::size_t> waiting(resolved_ids_.size(), 0);
        std::vector<std::vector<std::size_t>> unblocks(resolved_ids_.size());
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < resolved_ids_.size(); ++i) {
            // The lists hold no repeats, so a node's count equals the number of different nodes it
            // waits for, and each of them lowers it exactly once. A repeated entry would have to
            // be counted the same way in both places.
            for (auto d : dependency_lists_[resolved_ids_[i]]) unblocks[position.at(d)].push_back(i);
            waiting[i] = dependency_lists_[resolved_ids_[i]].size();
            if (waiting[i] == 0) ready.push_back(i);
        }
        std::size_t placed = 0;
        while (placed < resolved_ids_.size()) {
            // Nodes are left but none is free, so the rest wait on each other. Without this test
            // the loop would never end on a cycle.
            if (ready.empty()) return std::unexpected(refuse("V2 authored graph contains a dependency cycle"));
            // Nodes become free in the order their last dependency was handled, which need not be
            // plan order. Sorting the positions restores it, and the wave split depends on it. If
            // B waits for A, and C for both, the layers are A, then B, then C.
            std::sort(ready.begin(), ready.end());
            std::vector<std::string_view> layer;
            std::vector<std::size_t> next;
            for (std::size_t i : ready) {
                layer.push_back(resolved_ids_[i]);
                for (std::size_t later : unblocks[i])
                    if (--waiting[later] == 0) next.push_back(later);
            }
            placed += layer.size();
            layers_.push_back(std::move(layer));
            ready = std::move(next);
        }
        // Walking the layers gives dependents in schedule order, not plan order. If X and Y both
        // depend on A, and X comes first in the plan but lands in a later layer, the list of A is
        // Y, X.
        for (auto const& layer : layers_)
            for (auto node : layer)
                for (auto dependency : dependency_lists_[node]) dependent_lists_[dependency].push_back(node);
        return {};
    }

    // ---- each node against its definition ----------------------------------
    Result<void> node_against_definition(std::string_view id) {
        Json const& r = *resolved_.at(id);
        auto found = definitions_.find(id);
        if (found == definitions_.end())
            return std::unexpected(refuse(fmt::format("V2 node {} kind differs from definitionSnapshot", id)));
        Json const& d = *found->second;
        auto differs = [&](std::string_view field) {
            return std::unexpected(refuse(fmt::format("V2 node {} {} differs from definitionSnapshot", id, field)));
        };

        Json const* r_kind = json_member(r, "kind");
        Json const* d_kind = json_member(d, "kind");
        // The resolved kind was already checked against the known kinds, so equality carries that
        // check over to the definition, whose own kind is not tested elsewhere in this step.
        if ((r_kind == nullptr) != (d_kind == nullptr) || (r_kind && !json_equal(*r_kind, *d_kind)))
            return std::unexpected(refuse(fmt::format("V2 node {} kind differs from definitionSnapshot", id)));
        std::string_view kind = string_or_empty(r_kind);

        Json const* d_title = json_member(d, "title");
        if (!d_title || !d_title->is_string() || trim(d_title->get_ref<std::string const&>()).empty())
            return std::unexpected(refuse(fmt::format("V2 definition node {} title is required", id)));
        // Trimming serves only to detect a blank title. The text itself must match with its spaces
        // kept, unlike the fields handled next.
        if (!is_string_value(json_member(r, "title"), d_title->get_ref<std::string const&>()))
            return std::unexpected(refuse(fmt::format("V2 node {} title differs from definitionSnapshot", id)));

        for (std::string_view field : {"instructions", "command", "approvalPrompt"}) {
            // These fields are compared in normalised form. An authored text of only spaces must
            // appear as null in the plan, and surrounding spaces must be gone.
            Json expected = TRY(v2_normalized_nullable_string(d, field));
            if (!json_equal(*json_member(r, field), expected)) return differs(field);
        }
        // Ports are compared as authored, with nothing normalised except that an absent list must
        // appear as an empty array.
        for (std::string_view field : {"inputs", "outputs"})
            if (!json_equal(*json_member(r, field), v2_field_or(d, field, Json::array()))) return differs(field);

        Json criteria = Json::array();
        if (Json const* authored = json_member(d, "acceptanceCriteria")) {
            if (!authored->is_array())
                return std::unexpected(refuse(fmt::format("V2 definition node {} acceptanceCriteria must be an array", id)));
            for (auto const& c : *authored) {
                if (!c.is_string())
                    return std::unexpected(
                        refuse(fmt::format("V2 definition node {} acceptanceCriteria must contain strings", id)));
                std::string_view t = trim(c.get_ref<std::string const&>());
                // Blank criteria are dropped and the rest trimmed, with order and repeats kept.
                // The authored list " a ", "", "b" must therefore appear in the plan as "a", "b".
                if (!t.empty()) criteria.push_back(std::string(t));
            }
        }
        if (!json_equal(*json_member(r, "acceptanceCriteria"), criteria)) return differs("acceptanceCriteria");
        Json const& workspace = *json_member(r, "workspace");
        if (!json_equal(workspace, v2_field_or(d, "workspace", Json(nullptr)))) return differs("workspace");

        // The three text fields already equal their normalised definition, so a null here means
        // the author left the field out, wrote null or wrote only spaces. Each kind is then held
        // to the one field it cannot work without.
        bool agent_like = kind == "agent_task" || kind == "review_gate";
        if (agent_like && json_member(r, "instructions")->is_null())
            return std::unexpected(refuse(fmt::format("V2 agent node {} requires instructions", id)));
        if (kind == "command_gate" && json_member(r, "command")->is_null())
            return std::unexpected(refuse(fmt::format("V2 command gate {} requires a command", id)));
        if (kind == "approval_gate" && json_member(r, "approvalPrompt")->is_null())
            return std::unexpected(refuse(fmt::format("V2 approval gate {} requires a prompt", id)));

        // These follow the plain comparisons because they need their results: workspace_rules may
        // read the scope from the resolved node, since its workspace is known to equal the
        // authored one.
        TRY_VOID(retry_timeout_and_estimate(id, r, d));
        TRY_VOID(workspace_rules(id, kind, workspace));
        TRY_VOID(executor_rules(id, kind, r, d));

        // A list equal to the compiled one passes every check of its entries
        // (the compiled ids are non-empty, trimmed and distinct); any other
        // is checked entry by entry first, for the first fault it holds.
        auto listed_as_compiled = [&](std::string_view field, std::vector<std::string_view> const& compiled) -> Result<bool> {
            Json const* list = json_member(r, field);
            bool same = list && list->is_array() && list->size() == compiled.size();
            for (std::size_t i = 0; same && i < compiled.size(); ++i)
                same = is_string_value(&(*list)[i], compiled[i]);
            if (same) return true;
            // The parsed list is thrown away; the call is made for its error. If the entries are
            // well formed but different, false is returned and the caller reports the order
            // mismatch.
            TRY(v2_string_array(r, field, id));
            return false;
        };
        // The expected list has authored dependencies first and those added for writer order after
        // them. A plan with the same ids in another order is refused.
        if (!TRY(listed_as_compiled("dependencies", dependency_lists_[id])))
            return std::unexpected(refuse(fmt::format("V2 node {} dependencies do not match deterministic compiler order", id)));
        if (!TRY(listed_as_compiled("dependents", dependent_lists_[id])))
            return std::unexpected(refuse(fmt::format("V2 node {} dependents do not match deterministic compiler order", id)));
        return {};
    }

    Result<void> retry_timeout_and_estimate(std::string_view id, Json const& r, Json const& d) {
        Json const* authored_retry = TRY(v2_optional_object(d, "retry"));
        Json const& default_retry = policy_["defaultRetry"];
        Json expected_retry = Json::object();
        for (std::string_view key : {"maxAttempts", "backoffMs", "backoff"}) {
            Json const* authored = authored_retry ? json_member(*authored_retry, key) : nullptr;
            // Each retry member falls back on its own. With the built-in policy, an authored retry
            // holding only maxAttempts 5 must resolve to 5, 1000 and exponential. An authored null
            // is not absent, so it replaces the default and then fails the validity check.
            expected_retry[std::string(key)] = authored ? *authored : *json_member(default_retry, key);
        }
        if (!json_equal(*json_member(r, "retry"), expected_retry))
            return std::unexpected(refuse(fmt::format("V2 node {} retry differs from definitionSnapshot", id)));
        // Authored values have only been copied so far, not checked, so the limits of the policy's
        // defaultRetry are applied again to the merged result.
        auto attempts = json_non_negative_integer(expected_retry["maxAttempts"]);
        std::string_view backoff = string_or_empty(&expected_retry["backoff"]);
        if (!attempts || *attempts < 1 || *attempts > 20 || !json_non_negative_integer(expected_retry["backoffMs"]) ||
            (backoff != "exponential" && backoff != "fixed"))
            return std::unexpected(refuse(fmt::format("V2 node {} retry is invalid", id)));
        // The cap applies to nodes of all kinds, since they all carry a retry. Attempts equal to
        // the cap pass, and a cap of 0 refuses any plan because a node has at least one attempt.
        if (Json const* cap = json_member(input_.budget, "maxNodeAttempts"))
            if (auto n = json_non_negative_integer(*cap); n && *attempts > *n)
                return std::unexpected(refuse(fmt::format("V2 node {} retry exceeds budget.maxNodeAttempts", id)));

        // The authored timeout is unchecked until this point, while the policy default is already
        // within the same limits of 1000 and 86,400,000 milliseconds.
        Json expected_timeout = v2_field_or(d, "timeoutMs", policy_["defaultTimeoutMs"]);
        if (!json_equal(*json_member(r, "timeoutMs"), expected_timeout))
            return std::unexpected(refuse(fmt::format("V2 node {} timeoutMs differs from definitionSnapshot", id)));
        auto timeout = json_non_negative_integer(expected_timeout);
        if (!timeout || *timeout < 1000 || *timeout > 86'400'000)
            return std::unexpected(refuse(fmt::format("V2 node {} timeoutMs is invalid", id)));

        // Only an absent member becomes stop_run. An authored null is kept, reads as empty text
        // and matches none of the three allowed words.
        Json expected_failure = v2_field_or(d, "failurePolicy", Json("stop_run"));
        std::string_view failure = string_or_empty(&expected_failure);
        if ((failure != "skip_dependents" && failure != "stop_run" && failure != "continue") ||
            !json_equal(*json_member(r, "failurePolicy"), expected_failure))
            return std::unexpected(refuse(fmt::format("V2 node {} failurePolicy differs from definitionSnapshot", id)));

        // Checking the authored estimate is enough, because the resolved one must equal it below.
        // The aggregate estimate later relies on these figures being finite and not negative when
        // present.
        if (Json const* estimate = json_member(d, "estimate")) {
            if (!estimate->is_object())
                return std::unexpected(refuse(fmt::format("V2 definition node {} estimate must be an object", id)));
            for (auto it = estimate->begin(); it != estimate->end(); ++it) {
                std::string const& key = it.key();
                bool known = key == "durationMs" || key == "inputTokens" || key == "outputTokens";
                if (!known || !v2_finite_non_negative(it.value()))
                    return std::unexpected(refuse(fmt::format("V2 definition node {} estimate.{} is invalid", id, key)));
            }
        }
        if (!json_equal(*json_member(r, "estimate"), v2_field_or(d, "estimate", Json::object())))
            return std::unexpected(refuse(fmt::format("V2 node {} estimate differs from definitionSnapshot", id)));
        if (Json const* metadata = json_member(d, "metadata"); metadata && !metadata->is_object())
            return std::unexpected(refuse(fmt::format("V2 definition node {} metadata must be an object", id)));
        // Metadata is only required to be an object and to arrive unchanged; its content is not
        // looked into here.
        if (!json_equal(*json_member(r, "metadata"), v2_field_or(d, "metadata", Json::object())))
            return std::unexpected(refuse(fmt::format("V2 node {} metadata differs from definitionSnapshot", id)));
        return {};
    }

    Result<void> workspace_rules(std::string_view id, std::string_view kind, Json const& workspace) {
        // The workspace may be null, in which case this lookup gives a null pointer and the text
        // tests below are false. A command gate without a workspace is therefore already refused
        // by the read_only test.
        Json const* access = json_member(workspace, "access");
        if (kind != "agent_task" && is_string_value(access, "write"))
            return std::unexpected(refuse(fmt::format("V2 coordinator/review node {} must not have write authority", id)));
        if (kind == "command_gate" && !is_string_value(access, "read_only"))
            return std::unexpected(refuse(fmt::format("V2 command gate {} must be read_only", id)));
        if (!workspace.is_null()) {
            Json const* isolation = json_member(workspace, "isolation");
            bool writer = is_string_value(access, "write");
            if ((!writer && !is_string_value(access, "read_only")) ||
                (!is_string_value(isolation, "worktree") && !is_string_value(isolation, "shared")))
                return std::unexpected(refuse(fmt::format("V2 node {} has an invalid workspace policy", id)));
            // The scope has several distinct states. A reader may leave it out, set it to null or
            // give an empty array. A writer must state it: null means unlimited and needs a
            // worktree, an empty array is refused, and a filled array goes on to be parsed.
            Json const* scope = json_member(workspace, "writeScope");
            if (scope && !scope->is_null() && !scope->is_array())
                return std::unexpected(refuse(fmt::format("V2 node {} workspace.writeScope must be an array or null", id)));
            if (!writer && scope && !scope->is_null() && !scope->empty())
                return std::unexpected(refuse(fmt::format("V2 read-only node {} cannot declare writeScope", id)));
            if (writer) {
                if (!scope)
                    return std::unexpected(refuse(
                        fmt::format("V2 writer {} must declare workspace.writeScope as an exact array or null", id)));
                if (scope->is_null() && !is_string_value(isolation, "worktree"))
                    return std::unexpected(refuse(fmt::format("V2 broad writer {} requires worktree isolation", id)));
                if (scope->is_array() && scope->empty())
                    return std::unexpected(refuse(fmt::format("V2 writer {} cannot declare an empty writeScope", id)));
                // The parsed scope is not used here; the call is made so that a malformed entry is
                // refused with this node.
                TRY(v2_write_scope(*resolved_.at(id)));
                // By the policy rules the flag can be true only under supervised autonomy, so a
                // shared writer is refused under the other two.
                if (is_string_value(isolation, "shared") && !policy_["allowSharedWriters"].get<bool>())
                    return std::unexpected(refuse(fmt::format("V2 writer {} cannot use a shared workspace", id)));
            }
        }
        // An approval gate or a merge may leave its workspace null, because neither is listed
        // here.
        if ((kind == "agent_task" || kind == "review_gate" || kind == "command_gate") && workspace.is_null())
            return std::unexpected(refuse(fmt::format("V2 node {} requires an explicit workspace policy", id)));
        return {};
    }

    Result<void> executor_rules(std::string_view id, std::string_view kind, Json const& r, Json const& d) {
        Json const* authored = TRY(v2_optional_object(d, "executor"));
        Json const& route = *json_member(r, "executor");
        // Command gates, approval gates and merges run without an agent. The authored executor
        // must be absent or null, and the resolved one must be an explicit null.
        if (kind != "agent_task" && kind != "review_gate") {
            if (authored || !route.is_null())
                return std::unexpected(refuse(fmt::format("V2 coordinator node {} cannot declare an executor", id)));
            return {};
        }
        if (!authored || !route.is_object())
            return std::unexpected(refuse(fmt::format("V2 agent node {} requires authored and resolved executors", id)));
        // Once this holds, the route members can be dereferenced below without a null test.
        if (!has_exactly_keys(route, kRouteKeys))
            return std::unexpected(refuse(fmt::format("V2 node {} route has unexpected or missing compiler fields", id)));
        Json const* agent = json_member(*authored, "agent");
        std::string_view agent_text = string_or_empty(agent);
        if (!agent || !agent->is_string() ||
            (agent_text != "auto" && agent_text != "claude_code" && agent_text != "codex" && agent_text != "opencode"))
            return std::unexpected(refuse(fmt::format("V2 node {} executor.agent is invalid", id)));
        Json const* model_id = json_member(*authored, "modelId");
        if (model_id && !model_id->is_string())
            return std::unexpected(refuse(fmt::format("V2 node {} executor.modelId must be a string", id)));
        // The condition runs only when a tier is authored; leaving it out is fine. The resolved
        // route must always have one of the three tiers, which is tested further down.
        if (Json const* tier = json_member(*authored, "modelTier");
            tier && !is_string_value(tier, "balanced") && !is_string_value(tier, "economy") &&
            !is_string_value(tier, "premium"))
            return std::unexpected(refuse(fmt::format("V2 node {} executor.modelTier is invalid", id)));
        if (Json const* independent = json_member(*authored, "independentFromDependencies");
            independent && !independent->is_boolean())
            return std::unexpected(
                refuse(fmt::format("V2 node {} executor.independentFromDependencies must be boolean", id)));

        Json const* route_agent = json_member(route, "agentId");
        std::string_view agent_id = string_or_empty(route_agent);
        if (!route_agent || !route_agent->is_string() ||
            (agent_id != "claude_code" && agent_id != "codex" && agent_id != "opencode"))
            return std::unexpected(refuse(fmt::format("V2 node {} route agentId is invalid", id)));
        // With auto the route may name any of the accepted agents, subject to allowedAgents. The
        // route itself must name a concrete agent, so auto is never valid there.
        if (agent_text != "auto" && agent_text != agent_id)
            return std::unexpected(refuse(fmt::format("V2 node {} route violates its authored agent", id)));
        // The resolved policy holds null when no list was authored, and the test is then skipped.
        // An array is never empty here, since the policy step refuses that.
        if (Json const& allowed = policy_["allowedAgents"]; allowed.is_array()) {
            bool listed = false;
            for (auto const& a : allowed) listed = listed || is_string_value(&a, agent_id);
            if (!listed) return std::unexpected(refuse(fmt::format("V2 node {} route violates allowedAgents", id)));
        }
        Json const* route_model = json_member(route, "modelId");
        // An authored model must be carried over exactly. Without one, the route may name any
        // model as long as the text is not blank.
        if (model_id && !is_string_value(route_model, model_id->get_ref<std::string const&>()))
            return std::unexpected(refuse(fmt::format("V2 node {} route violates its authored modelId", id)));
        Json const* route_tier = json_member(route, "modelTier");
        if (!route_model->is_string() || trim(route_model->get_ref<std::string const&>()).empty() ||
            (!is_string_value(route_tier, "balanced") && !is_string_value(route_tier, "economy") &&
             !is_string_value(route_tier, "premium")))
            return std::unexpected(refuse(fmt::format("V2 node {} route model is invalid", id)));
        for (std::string_view key : {"inputUsdPerMillionTokens", "outputUsdPerMillionTokens"}) {
            // Null is the way to say that a price is unknown. It is accepted here, but the plan's
            // cost estimate then has to be null as well.
            Json const& price = *json_member(route, key);
            if (!price.is_null() && !v2_finite_non_negative(price))
                return std::unexpected(
                    refuse(fmt::format("V2 node {} route {} must be null or finite and non-negative", id, key)));
        }
        // A cost limit means something only if spending can be predicted and measured. The node's
        // agent must report cost and both prices must be known, otherwise the plan is refused here
        // for this node.
        if (json_member(input_.budget, "maxCostUsd") &&
            (!agent_reports_cost(agent_id) || !v2_finite_non_negative(*json_member(route, "inputUsdPerMillionTokens")) ||
             !v2_finite_non_negative(*json_member(route, "outputUsdPerMillionTokens"))))
            return std::unexpected(
                refuse(fmt::format("V2 node {} cannot enforce budget.maxCostUsd with provider {}", id, agent_id)));

        Json const* effort = json_member(*authored, "effort");
        if (effort && !effort->is_null() && !effort->is_string())
            return std::unexpected(refuse(fmt::format("V2 node {} executor.effort is invalid", id)));
        // Absent, null and blank effort all resolve to null; other text is expected trimmed.
        Json expected_effort(nullptr);
        if (effort && effort->is_string())
            if (auto t = trim(effort->get_ref<std::string const&>()); !t.empty()) expected_effort = std::string(t);
        if (!json_equal(*json_member(route, "effort"), expected_effort))
            return std::unexpected(refuse(fmt::format("V2 node {} route effort differs from definitionSnapshot", id)));

        Json const* profile = json_member(*authored, "permissionProfile");
        if (profile && !profile->is_null() && !profile->is_string())
            return std::unexpected(refuse(fmt::format("V2 node {} executor.permissionProfile must be a string", id)));
        std::string_view autonomy = policy_["autonomy"].get_ref<std::string const&>();
        // Without an authored profile the node takes the policy's autonomy. Under guarded, rank 1,
        // a node may ask for supervised or guarded, but autonomous with rank 2 is refused. The
        // route must carry the chosen profile exactly, so even a lower one fails.
        std::string_view authored_profile = profile && profile->is_string() ? string_or_empty(profile) : autonomy;
        auto profile_rank = permission_rank(authored_profile);
        auto autonomy_rank = permission_rank(autonomy);
        if (!profile_rank || !autonomy_rank || *autonomy_rank < *profile_rank ||
            !is_string_value(json_member(route, "permissionProfile"), authored_profile))
            return std::unexpected(refuse(fmt::format("V2 node {} route permission exceeds the authored policy", id)));

        // The expected list is built up from a fixed pair, the authored names, image inputs and
        // the limits in the budget. Each source may add a name that is already there, which the
        // sort and erase below put right.
        std::vector<std::string> capabilities = {"interrupt", "permission_control"};
        if (Json const* required = json_member(*authored, "requiredCapabilities")) {
            if (!required->is_array())
                return std::unexpected(refuse(fmt::format("V2 node {} requiredCapabilities must be an array", id)));
            for (auto const& c : *required) {
                if (!c.is_string() || !one_of(c.get_ref<std::string const&>(), kCapabilities))
                    return std::unexpected(
                        refuse(fmt::format("V2 node {} requiredCapabilities contains an invalid capability", id)));
                capabilities.push_back(c.get<std::string>());
            }
        }
        if (Json const* inputs = json_member(d, "inputs"); inputs && inputs->is_array()) {
            bool image = false;
            for (auto const& port : *inputs) image = image || is_string_value(json_member(port, "type"), "image");
            if (image) capabilities.emplace_back("image_input");
        }
        Json const* snapshot_budget = json_member(*snapshot_, "budget");
        // The mere presence of a limit adds the capability, whatever its value. The snapshot's
        // budget equals the run's by now, so reading it here gives the same answer.
        if (snapshot_budget && json_member(*snapshot_budget, "maxCostUsd")) capabilities.emplace_back("cost_reporting");
        if (snapshot_budget &&
            (json_member(*snapshot_budget, "maxInputTokens") || json_member(*snapshot_budget, "maxOutputTokens")))
            capabilities.emplace_back("usage_reporting");
        // Sorting comes first because std::unique removes only neighbouring repeats. The route
        // must list the names in this order: a node with just a cost limit needs cost_reporting,
        // interrupt, permission_control.
        std::sort(capabilities.begin(), capabilities.end());
        capabilities.erase(std::unique(capabilities.begin(), capabilities.end()), capabilities.end());
        Json const& route_capabilities = *json_member(route, "requiredCapabilities");
        bool same = route_capabilities.is_array() && route_capabilities.size() == capabilities.size();
        for (std::size_t i = 0; same && i < capabilities.size(); ++i)
            same = is_string_value(&route_capabilities[i], capabilities[i]);
        if (!same)
            return std::unexpected(refuse(fmt::format("V2 node {} route capabilities differ from definitionSnapshot", id)));
        return {};
    }

    // ---- independence from dependencies ------------------------------------
    Result<void> independence() {
        for (auto id : resolved_ids_) {
            Json const* authored = json_member(*definitions_.at(id), "executor");
            Json const* independent = authored ? json_member(*authored, "independentFromDependencies") : nullptr;
            // Only an explicit true asks for independence; absent or false skips the node. The
            // flag's kind was checked in executor_rules.
            if (!independent || !independent->is_boolean() || !independent->get<bool>()) continue;
            Json const* route = json_member(*resolved_.at(id), "executor");
            // The lists include dependencies added to keep writers apart, so those count as well.
            // Only direct dependencies are compared, and only by agent id; two different models of
            // one agent still clash. Nodes without an executor have no agent and cannot clash.
            for (auto dependency : dependency_lists_[id]) {
                Json const* other = json_member(*resolved_.at(dependency), "executor");
                Json const* other_agent = other ? json_member(*other, "agentId") : nullptr;
                if (other_agent && other_agent->is_string() && route &&
                    is_string_value(json_member(*route, "agentId"), other_agent->get_ref<std::string const&>()))
                    return std::unexpected(
                        refuse(fmt::format("V2 node {} is not independent from dependency {}", id, dependency)));
            }
        }
        return {};
    }

    // ---- verification and merge topology -----------------------------------
    Result<void> topology() {
        // policy_ is not const, so the subscript operator would insert a null for a key it does
        // not find, and the boolean read would then throw. The policy step guarantees that both
        // keys exist.
        bool require_verification = policy_["requireVerificationForWrites"].get<bool>();
        bool require_approval = policy_["requireMergeApproval"].get<bool>();
        std::vector<std::string_view> writers;
        for (auto id : definition_ids_)
            if (v2_is_writer(*definitions_.at(id))) writers.push_back(id);
        // A gate is executable for a writer only on the writer's frontier, so
        // each gate is asked of the writers whose frontier holds it.
        std::unordered_map<std::string_view, std::vector<std::string_view>> frontier_writers;
        // This turns the relation round, from the gates of a writer to the writers of a gate.
        // Writers are added in plan order, which is the order in which they are tried below.
        for (auto w : writers)
            for (auto gate : v2_verification_frontier(w, definitions_, authored_dependents_))
                frontier_writers[gate].push_back(w);
        for (auto id : definition_ids_) {
            if (v2_node_kind(*definitions_.at(id)) != "review_gate") continue;
            bool attested = false;
            // One writer that can use the gate is enough, and the rest are skipped. A review gate
            // on no writer's frontier gets an empty list and is refused, which also happens in a
            // plan without writers.
            for (auto w : frontier_writers[id])
                if (!attested)
                    attested = v2_gate_is_executable_for_writer(w, id, definitions_, authored_dependencies_,
                                                                authored_dependents_);
            if (!attested)
                return std::unexpected(refuse(fmt::format("V2 review gate {} has no backend-attestable writer frontier", id)));
        }
        for (auto id : definition_ids_) {
            Json const& node = *definitions_.at(id);
            bool writer = v2_is_writer(node);
            if (writer && require_verification) {
                // Having some gate downstream and having one that can be executed are tested
                // apart, so that the message tells the author which of the two is lacking.
                if (!v2_has_downstream_kind(id, definitions_, authored_dependents_))
                    return std::unexpected(refuse(fmt::format("V2 writer {} has no downstream verification gate", id)));
                if (!v2_has_executable_verification_frontier(id, definitions_, authored_dependencies_,
                                                             authored_dependents_))
                    return std::unexpected(
                        refuse(fmt::format("V2 writer {} has no executable frozen verification frontier", id)));
            }
            if (v2_node_kind(node) == "merge") {
                // A merge with any writer among its ancestors is refused whatever the policy says.
                // The approval test below then concerns merges whose ancestors do not write.
                PlanVisited const ancestors = v2_authored_ancestors(id, authored_dependencies_);
                for (auto w : writers)
                    if (ancestors.contains(w))
                        return std::unexpected(
                            refuse(fmt::format("V2 merge node {} requires unsupported deferred integration", id)));
                if (require_approval) {
                    bool approved = false;
                    // Any approval gate among the ancestors will do, however far back it stands.
                    // Only authored edges count, because the ancestors come from the authored
                    // sets.
                    for (auto other : definition_ids_)
                        if (!approved && v2_node_kind(*definitions_.at(other)) == "approval_gate")
                            approved = ancestors.contains(other);
                    if (!approved)
                        return std::unexpected(refuse(fmt::format("V2 merge node {} has no authored approval ancestor", id)));
                }
            }
            if (writer) {
                auto faults = v2_writer_integration_violations(id, definitions_, authored_dependents_, require_approval);
                // The faults are looked up by walking the definition order instead of the returned
                // collection, so the first merge in plan order is reported each time. A lack of
                // verification is reported ahead of a lack of approval.
                for (auto merge : definition_ids_) {
                    auto fault = faults.find(merge);
                    if (fault == faults.end()) continue;
                    if (fault->second.without_verification)
                        return std::unexpected(
                            refuse(fmt::format("V2 writer {} can reach merge {} without verification", id, merge)));
                    if (fault->second.without_approval)
                        return std::unexpected(refuse(
                            fmt::format("V2 writer {} can reach merge {} without post-verification approval", id, merge)));
                }
            }
        }
        return {};
    }

    // ---- waves and wave indexes --------------------------------------------
    Result<void> waves() {
        std::size_t width = json_non_negative_integer(policy_["maxConcurrency"]).value_or(1);
        // The resolved policy keeps this between 1 and 64. The fallback matters because the loop
        // below advances by width and would never end with zero.
        if (width == 0) width = 1;
        std::unordered_map<std::string_view, std::uint64_t> wave_of;
        for (auto const& layer : layers_) {
            // A layer is cut into slices of at most width nodes, and a wave never mixes layers.
            // With width 3, a layer of five nodes gives waves of 3 and 2, and the next layer
            // starts a new wave even though the last had room.
            for (std::size_t start = 0; start < layer.size(); start += width) {
                Json wave = Json::object();
                // The index counts waves across all layers and starts at zero, because it is read
                // before the new wave is added.
                std::uint64_t index = computed_waves_.size();
                wave["index"] = index;
                Json ids = Json::array();
                for (std::size_t k = start; k < std::min(layer.size(), start + width); ++k) {
                    ids.push_back(std::string(layer[k]));
                    wave_of[layer[k]] = index;
                }
                wave["nodeIds"] = std::move(ids);
                computed_waves_.push_back(std::move(wave));
            }
        }
        Json const* plan_waves = json_member(plan_, "waves");
        // The whole structure is compared, so an extra member in a wave, another node order or an
        // index stored as a float is refused.
        if (!plan_waves || !json_equal(*plan_waves, computed_waves_))
            return std::unexpected(refuse("V2 plan waves differ from the deterministic authored schedule"));
        for (auto id : resolved_ids_) {
            auto index = json_non_negative_integer(*json_member(*resolved_.at(id), "waveIndex"));
            // Each id has an entry in wave_of, since the layers hold all resolved nodes. The
            // lookup therefore never invents a zero for an unknown node.
            if (!index || *index != wave_of[id])
                return std::unexpected(refuse(fmt::format("V2 node {} waveIndex differs from the deterministic schedule", id)));
        }
        return {};
    }

    // ---- estimate and budget against the estimate --------------------------
    Result<void> estimate() {
        // The computed waves are used, and they are known to equal the plan's. The node checks
        // have also passed, so the estimates and attempt counts read here have been validated.
        PlanEstimate native = TRY(v2_expected_plan_estimate(*nodes_, computed_waves_));
        Json const* estimate = json_member(plan_, "estimate");
        if (!estimate || !estimate->is_object()) return std::unexpected(refuse("V2 plan estimate must be an object"));
        // Size and presence together prove an exact set of keys. It is tested against the table
        // that also drives the comparison, so a figure added there is covered by both.
        bool exact = estimate->size() == std::size(kPlanEstimateKeys);
        for (auto const& k : kPlanEstimateKeys) exact = exact && estimate->contains(k.key);
        if (!exact) return std::unexpected(refuse("V2 plan estimate has unexpected or missing fields"));
        for (auto const& k : kPlanEstimateKeys) {
            Json const& value = *json_member(*estimate, k.key);
            auto const& figure = native.*k.figure;
            // The bits are compared, so even a rounding difference in the last place is refused. A
            // value stored as the integer 1500 still matches a figure of 1500.0, since it is read
            // as a double. A figure that cannot be known must be null in the plan, not zero.
            bool same = figure ? value.is_number() && std::bit_cast<std::uint64_t>(value.get<double>()) ==
                                                          std::bit_cast<std::uint64_t>(*figure)
                               : value.is_null();
            if (!same)
                return std::unexpected(refuse(fmt::format("V2 plan estimate {} differs from the native estimate", k.key)));
        }
        struct Pair {
            std::string_view limit;
            std::string_view maximum;
            std::optional<double> PlanEstimate::*figure;
        };
        // The step and attempt limits are not in this table because they are compared with counts
        // in the budget and retry checks.
        constexpr Pair pairs[] = {
            {"maxCostUsd", "maximumCostUsd", &PlanEstimate::maximum_cost_usd},
            {"maxInputTokens", "maximumInputTokens", &PlanEstimate::maximum_input_tokens},
            {"maxOutputTokens", "maximumOutputTokens", &PlanEstimate::maximum_output_tokens},
            {"maxDurationMs", "maximumDurationMs", &PlanEstimate::maximum_duration_ms},
        };
        for (auto const& p : pairs) {
            Json const* limit = json_member(input_.budget, p.limit);
            if (!limit || !v2_finite_non_negative(*limit)) continue;
            auto const& maximum = native.*p.figure;
            // An unknown maximum refuses the plan instead of letting it pass: with a token limit
            // set, one agent node without that token estimate is enough to stop the run.
            if (!maximum)
                return std::unexpected(
                    refuse(fmt::format("V2 budget {} cannot be enforced because its estimate is unknown", p.limit)));
            // The limit is held against the case where all attempts are used. An expected 60,000
            // tokens at 2 attempts gives 120,000 and fails a limit of 100,000; a maximum equal to
            // the limit passes.
            if (*maximum > limit->get<double>())
                return std::unexpected(refuse(fmt::format("V2 estimate {} exceeds budget {}", p.maximum, p.limit)));
        }
        return {};
    }

    // ---- final form --------------------------------------------------------
    Result<void> final_form() {
        if (!has_exactly_keys(plan_, kTopLevelKeys))
            return std::unexpected(refuse("V2 plan has unexpected or missing compiler output fields"));
        // The id can be dereferenced directly because the header step proved that it is a string.
        std::string_view plan_id = trim(json_member(plan_, "planId")->get_ref<std::string const&>());
        bool digits = plan_id.size() == 16 && plan_id.starts_with("plan-v2-");
        // The loop starts at 8, the length of the prefix, and covers the other eight characters.
        // plan-v2-0a1b2c3d passes, while an uppercase letter or a ninth digit fails.
        for (std::size_t i = 8; digits && i < plan_id.size(); ++i) {
            char c = plan_id[i];
            digits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }
        if (!digits) return std::unexpected(refuse("V2 planId must contain the compiler's eight lowercase hexadecimal digits"));
        return {};
    }

    StartOrchestrationRunInput const& input_;
    Json const& plan_;
    std::string_view project_path_;
    // The four pointers are null until header_and_binding has succeeded, so no other step may run
    // before it. They do not own what they point to.
    Json const* snapshot_ = nullptr;
    Json const* nodes_ = nullptr;
    Json const* definition_nodes_ = nullptr;
    Json const* edges_ = nullptr;
    // Holds the policy resolved from the snapshot. It has all its members once resolved_policy has
    // passed, and the node rules read them without testing.
    Json policy_;
    PlanNodeMap resolved_;
    // The views refer to id strings inside the plan, so they stay valid only while the plan is
    // neither changed nor destroyed.
    std::vector<std::string_view> resolved_ids_;
    PlanNodeMap definitions_;
    std::vector<std::string_view> definition_ids_;
    // The inner maps lead from port name to type text and own their strings; only the outer key is
    // a view into the snapshot.
    std::unordered_map<std::string_view, std::map<std::string, std::string>> input_ports_;
    std::unordered_map<std::string_view, std::map<std::string, std::string>> output_ports_;
    std::set<std::pair<std::string_view, std::string_view>> produced_;
    // These two hold the authored edges only and are what the topology rules walk. Dependencies
    // added for writer order must stay out of them, or such an order could pass for an authored
    // verification or approval path.
    PlanAdjacency authored_dependencies_;
    PlanAdjacency authored_dependents_;
    // Holds the full dependencies in the order the plan must list them. It is complete only after
    // writer_serialisation, and layered_order derives the dependents from it.
    std::unordered_map<std::string_view, std::vector<std::string_view>> dependency_lists_;
    std::unordered_map<std::string_view, std::vector<std::string_view>> dependent_lists_;
    std::vector<std::vector<std::string_view>> layers_;
    // Starts as an array and not as null, so that it compares properly with the plan's waves. It
    // is filled once, by waves, and then read by the estimate.
    Json computed_waves_ = Json::array();
};

}  // namespace

// The result points into value and is never null on success. An absent member and one of another
// kind give the same error.
Result<Json const*> v2_required_array(Json const& value, std::string_view key) {
    Json const* found = json_member(value, key);
    if (!found || !found->is_array())
        return std::unexpected(invalid_input(fmt::format("V2 plan field {} must be an array", key)));
    return found;
}

// The returned view is trimmed and points into value. Since " x " gives "x" without complaint, a
// caller that forbids surrounding spaces has to read the raw string as well.
Result<std::string_view> v2_required_string(Json const& value, std::string_view key) {
    Json const* found = json_member(value, key);
    std::string_view trimmed = found && found->is_string() ? trim(found->get_ref<std::string const&>()) : "";
    if (trimmed.empty())
        return std::unexpected(invalid_input(fmt::format("V2 plan field {} must be a non-empty string", key)));
    return trimmed;
}

// Success has two forms: a null pointer when the member is absent or null, and a pointer to an
// object otherwise. Callers must test the pointer after they have tested the result.
Result<Json const*> v2_optional_object(Json const& value, std::string_view key) {
    Json const* found = json_member(value, key);
    if (!found || found->is_null()) return static_cast<Json const*>(nullptr);
    if (!found->is_object())
        return std::unexpected(invalid_input(fmt::format("V2 definition field {} must be an object", key)));
    return found;
}

// The fallback stands in only for an absent member. One that is present but null is returned as
// null, which is how an authored null ends up failing later checks. The result is a copy, so it
// may outlive both arguments.
Json v2_field_or(Json const& value, std::string_view key, Json const& fallback) {
    Json const* found = json_member(value, key);
    return found ? *found : fallback;
}

Result<Json> v2_normalized_nullable_string(Json const& value, std::string_view key) {
    Json const* found = json_member(value, key);
    if (!found || found->is_null()) return Json(nullptr);
    if (!found->is_string()) return std::unexpected(invalid_input(fmt::format("V2 node field {} must be a string", key)));
    std::string_view trimmed = trim(found->get_ref<std::string const&>());
    // Blank text becomes null, so later checks have a single form of "nothing given" to test for.
    return trimmed.empty() ? Json(nullptr) : Json(std::string(trimmed));
}

Result<std::vector<std::string_view>> v2_string_array(Json const& node, std::string_view key, std::string_view node_id) {
    Json const* list = json_member(node, key);
    if (!list || !list->is_array())
        return std::unexpected(invalid_input(fmt::format("V2 plan field {} must be an array", key)));
    std::vector<std::string_view> out;
    out.reserve(list->size());
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < list->size(); ++i) {
        Json const& element = (*list)[i];
        // An element that is no string is read as empty text, so it gets the same message as a
        // blank one.
        std::string_view text = element.is_string() ? std::string_view(element.get_ref<std::string const&>()) : "";
        if (trim(text).empty())
            return std::unexpected(
                invalid_input(fmt::format("V2 node {} field {}[{}] must be a non-empty node id", node_id, key, i)));
        if (text != trim(text))
            return std::unexpected(invalid_input(
                fmt::format("V2 node {} field {}[{}] must not contain surrounding whitespace", node_id, key, i)));
        // The views in the set refer to the strings in the array and need no copies. Only exact
        // repeats count, and text with surrounding spaces was refused just above.
        if (!seen.insert(text).second)
            return std::unexpected(
                invalid_input(fmt::format("V2 node {} field {} contains duplicate node {}", node_id, key, text)));
        out.push_back(text);
    }
    return out;
}

Result<std::map<std::string, std::string>> v2_port_map(Json const& node, std::string_view key,
                                                       std::string_view node_id) {
    std::map<std::string, std::string> ports;
    Json const* list = json_member(node, key);
    // An absent list means no ports, while a null one goes on to the next test and is refused as
    // no array.
    if (!list) return ports;
    if (!list->is_array())
        return std::unexpected(invalid_input(fmt::format("V2 node {} field {} must be an array", node_id, key)));
    for (std::size_t i = 0; i < list->size(); ++i) {
        Json const& port = (*list)[i];
        if (!port.is_object())
            return std::unexpected(invalid_input(fmt::format("V2 node {} {}[{}] must be an object", node_id, key, i)));
        Json const* name = json_member(port, "name");
        if (!name || !name->is_string())
            return std::unexpected(invalid_input(fmt::format("V2 node {} {}[{}].name must be a string", node_id, key, i)));
        std::string const& port_name = name->get_ref<std::string const&>();
        if (!is_port_name(port_name))
            return std::unexpected(
                invalid_input(fmt::format("V2 node {} {}[{}] has invalid port name {}", node_id, key, i, port_name)));
        Json const* type = json_member(port, "type");
        // Trimming only finds a blank type; the text is stored with its spaces, and edges compare
        // it in that form.
        if (!type || !type->is_string() || trim(type->get_ref<std::string const&>()).empty())
            return std::unexpected(
                invalid_input(fmt::format("V2 node {} {}[{}].type must be a non-empty string", node_id, key, i)));
        for (std::string_view flag : {"required", "external"})
            if (Json const* v = json_member(port, flag); v && !v->is_boolean())
                return std::unexpected(
                    invalid_input(fmt::format("V2 node {} {}[{}].{} must be boolean", node_id, key, i, flag)));
        // Names must be unique within one list. The same name may appear among both the inputs and
        // the outputs of a node, since each list has a map of its own.
        if (!ports.emplace(port_name, type->get_ref<std::string const&>()).second)
            return std::unexpected(
                invalid_input(fmt::format("V2 node {} has duplicate {} port {}", node_id, key, port_name)));
    }
    return ports;
}

Result<void> validate_v2_start_plan(StartOrchestrationRunInput const& input, std::string_view project_path) {
    try {
        // All working state belongs to a temporary that ends with this statement. The returned
        // result must therefore own its message and not refer to the validator; success carries no
        // value.
        return StartPlanValidator(input, project_path).run();
    } catch (std::exception const& e) {
        // Every read above is checked; a throw would be a fault of this code,
        // reported as a refusal rather than taken down the caller.
        return std::unexpected(invalid_input(fmt::format("V2 plan could not be validated: {}", e.what())));
    }
}

}  // namespace ravel::orchestration
