/*
 * Checks the graph rules of an orchestration plan on tiny hand-written graphs: which writers
 * conflict, what depends on what, which gates can verify a writer, and which merges a writer
 * reaches without verification or approval. The first tests build a SmallGraph and hand its node
 * map and its two adjacency views to the v2 functions. The later ones build whole JSON plans with
 * frozen_plan and run them through the node lookups, gate walks and review admission. Both
 * builders read the same node and edge notation. Refusals are compared word for word, so a changed
 * message breaks these tests.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_graph.h"
#include "orchestration/records.h"

namespace ravel::orchestration {
namespace {

// A small authored graph: nodes "id:kind" (a "w" suffix makes a writer) and
// edges "from>to"; the views keep pointers into `nodes`.
struct SmallGraph {
    // A deque, because `map` holds the address of each node pushed here and push_back on a deque
    // leaves earlier elements in place; a vector could reallocate and leave those pointers
    // dangling. The addresses belong to this one object, so a copied SmallGraph would still point
    // into the nodes of its source.
    std::deque<Json> nodes;
    // Backing storage for the names that intern hands out as views, so these strings must stay put
    // too. It can hold more names than `map` has nodes, since an edge may mention an id that has
    // no spec.
    std::deque<std::string> ids;
    PlanNodeMap map;
    // Keyed by the target of an edge: "b>a" puts "b" into dependencies["a"] and "a" into
    // dependents["b"].
    PlanAdjacency dependencies;
    PlanAdjacency dependents;

    // Nodes come first so that intern finds their stored ids when the edges are read. A spec needs
    // its colon and an edge its arrow: without it find returns npos, npos + 1 wraps to 0, and the
    // whole text is taken for both halves.
    SmallGraph(std::initializer_list<char const*> specs, std::initializer_list<char const*> edges) {
        for (std::string spec : specs) {
            auto colon = spec.find(':');
            std::string id = spec.substr(0, colon);
            std::string kind = spec.substr(colon + 1);
            // "agent_taskw" becomes kind "agent_task" with write access. A kind whose own name
            // ended in "w" would lose that letter and turn into a writer.
            bool writer = kind.ends_with("w");
            if (writer) kind.pop_back();
            Json node = {{"id", id}, {"kind", kind}};
            node["workspace"] = {{"access", writer ? "write" : "read_only"}, {"writeScope", nullptr}};
            nodes.push_back(node);
            ids.push_back(id);
            // Both arguments come from the deques, not from the locals `id` and `node`, which end
            // with this pass of the loop.
            map.emplace(ids.back(), &nodes.back());
        }
        for (std::string edge : edges) {
            auto arrow = edge.find('>');
            std::string_view from = intern(edge.substr(0, arrow));
            std::string_view to = intern(edge.substr(arrow + 1));
            dependencies[to].insert(from);
            dependents[from].insert(to);
        }
    }

    // The view returned is of the stored string, not of the argument, which is a temporary in the
    // edge loop. An unknown id is appended without a node, so it gets adjacency entries but no
    // entry in `map`.
    std::string_view intern(std::string const& id) {
        for (auto const& known : ids)
            if (known == id) return known;
        ids.push_back(id);
        return ids.back();
    }
};

TEST(V2PlanGraph, WriterConflicts) {
    // Takes the scope as JSON text so that one helper can express both a path list and null.
    auto writer = [](char const* scope) {
        return Json{{"workspace", {{"access", "write"}, {"writeScope", Json::parse(scope)}}}};
    };
    Json reader = {{"workspace", {{"access", "read_only"}, {"writeScope", {"src"}}}}};
    // Scopes clash on equal entries, not on a folder that contains the other's file, so "src" and
    // "src/lib.rs" do not conflict. One shared entry is enough in the next check, and a null scope
    // clashes with a list it has nothing in common with.
    EXPECT_FALSE(v2_writers_conflict(writer(R"(["src"])"), writer(R"(["src/lib.rs"])")).value());
    EXPECT_TRUE(v2_writers_conflict(writer(R"(["src/lib.rs"])"), writer(R"(["docs", "src/lib.rs"])")).value());
    EXPECT_TRUE(v2_writers_conflict(writer("null"), writer(R"(["docs"])")).value());
    EXPECT_FALSE(v2_writers_conflict(reader, writer("null")).value());
    auto bad = v2_writers_conflict(writer(R"(["/abs"])"), writer(R"(["docs"])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "Database error: Invalid orchestration request: V2 workspace.writeScope contains an invalid path");
    // The path refused just above goes unreported when the other side is read-only: access settles
    // the answer before the writer's scope is judged.
    EXPECT_FALSE(v2_writers_conflict(reader, writer(R"(["/abs"])")).value());
}

TEST(V2PlanGraph, DependencyAndAncestry) {
    SmallGraph g({"a:agent_task", "b:agent_task", "c:agent_task"}, {"b>a", "c>b"});
    // The caller owns this set and the search fills it, so it is emptied between questions;
    // leftovers from an earlier search could cut the next one short.
    PlanVisited visited;
    // A node counts as depending on itself here, whereas v2_authored_ancestors below leaves the
    // start out unless a cycle leads back to it.
    EXPECT_TRUE(v2_transitively_depends_on("a", "a", g.dependencies, visited));
    visited.clear();
    EXPECT_TRUE(v2_transitively_depends_on("a", "c", g.dependencies, visited));
    visited.clear();
    EXPECT_FALSE(v2_transitively_depends_on("c", "a", g.dependencies, visited));
    SmallGraph cycle({"a:agent_task", "b:agent_task"}, {"a>b", "b>a"});
    visited.clear();
    // "c" is not in this graph and a and b wait for each other, so the search has to stop by
    // itself and answer false.
    EXPECT_FALSE(v2_transitively_depends_on("a", "c", cycle.dependencies, visited));
    EXPECT_FALSE(v2_authored_ancestors("a", g.dependencies).contains("a"));
    EXPECT_TRUE(v2_authored_ancestors("a", cycle.dependencies).contains("a"));
    EXPECT_TRUE(v2_authored_ancestors("a", g.dependencies).contains("c"));
}

TEST(V2PlanGraph, VerificationFrontiers) {
    struct Case {
        char const* name;
        // Built in place from the temporary in the table, with no copy or move, which keeps the
        // pointers inside the graph valid.
        SmallGraph graph;
        bool downstream;
        bool executable;  // of gate "g" for writer "w"
    };
    // The gate must follow the writer with no merge, plain task or approval between them. A second
    // dependency is accepted when it lies before the writer, as p does in p>w, w>g, p>g, but not
    // when it is another writer x.
    Case const cases[] = {
        {"gate behind a merge", SmallGraph({"w:agent_taskw", "m:merge", "g:command_gate"}, {"w>m", "m>g"}), true, false},
        {"gate behind a plain task", SmallGraph({"w:agent_taskw", "t:agent_task", "g:review_gate"}, {"w>t", "t>g"}),
         true, false},
        {"gate sharing the writer's start",
         SmallGraph({"p:agent_task", "w:agent_taskw", "g:review_gate"}, {"p>w", "w>g", "p>g"}), true, true},
        {"gate with a foreign writer",
         SmallGraph({"x:agent_taskw", "w:agent_taskw", "g:review_gate"}, {"w>g", "x>g"}), true, false},
        {"gate behind an approval",
         SmallGraph({"w:agent_taskw", "a:approval_gate", "g:review_gate"}, {"w>a", "a>g"}), true, false},
        {"no gate", SmallGraph({"w:agent_taskw", "m:merge"}, {"w>m"}), false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v2_has_downstream_kind("w", c.graph.map, c.graph.dependents), c.downstream);
        EXPECT_EQ(v2_gate_is_executable_for_writer("w", "g", c.graph.map, c.graph.dependencies, c.graph.dependents),
                  c.executable);
        // No graph in the table has more than one command or review gate, so the answer for the
        // whole writer must equal the answer for "g".
        EXPECT_EQ(v2_has_executable_verification_frontier("w", c.graph.map, c.graph.dependencies, c.graph.dependents),
                  c.executable);
    }
}

TEST(V2PlanGraph, IntegrationViolations) {
    struct Case {
        char const* name;
        SmallGraph graph;
        bool approval_required;
        // First is without_verification, second is without_approval. A merge that is reached
        // without fault still has an entry, {false, false}, which differs from having none.
        std::optional<std::pair<bool, bool>> merge;  // faults of "m", none when unreached
    };
    // Approval counts once verification has happened: w>r>a>m has no fault, while w>a>r>m lacks
    // approval. One unverified path is enough for a fault, so w>m beside w>r>m still gives
    // without_verification.
    Case const cases[] = {
        {"verified then approved",
         SmallGraph({"w:agent_taskw", "r:review_gate", "a:approval_gate", "m:merge"}, {"w>r", "r>a", "a>m"}), true,
         std::pair{false, false}},
        {"approved before verified",
         SmallGraph({"w:agent_taskw", "a:approval_gate", "r:review_gate", "m:merge"}, {"w>a", "a>r", "r>m"}), true,
         std::pair{false, true}},
        {"straight to the merge", SmallGraph({"w:agent_taskw", "m:merge"}, {"w>m"}), true, std::pair{true, true}},
        {"straight, approval not required", SmallGraph({"w:agent_taskw", "m:merge"}, {"w>m"}), false,
         std::pair{true, false}},
        {"one path verified, one not",
         SmallGraph({"w:agent_taskw", "r:review_gate", "m:merge"}, {"w>r", "r>m", "w>m"}), false,
         std::pair{true, false}},
        {"merge out of reach", SmallGraph({"w:agent_taskw", "r:review_gate", "m:merge"}, {"w>r"}), true, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto faults = v2_writer_integration_violations("w", c.graph.map, c.graph.dependents, c.approval_required);
        auto it = faults.find("m");
        // Must be an ASSERT, since `it` is dereferenced below and would be the end iterator for an
        // unreached merge.
        ASSERT_EQ(it != faults.end(), c.merge.has_value());
        if (c.merge) {
            EXPECT_EQ(it->second.without_verification, c.merge->first);
            EXPECT_EQ(it->second.without_approval, c.merge->second);
        }
    }
}

// A frozen plan from "id:kind" nodes (a "w" suffix makes a writer) and
// "from>to" authored edges kept in the snapshot.
Json frozen_plan(std::initializer_list<char const*> specs, std::initializer_list<char const*> edges) {
    Json plan = {{"schemaVersion", 2}, {"nodes", Json::array()}, {"definitionSnapshot", {{"nodes", Json::array()}}}};
    for (std::string spec : specs) {
        auto colon = spec.find(':');
        std::string kind = spec.substr(colon + 1);
        bool writer = kind.ends_with("w");
        if (writer) kind.pop_back();
        Json node = {{"id", spec.substr(0, colon)}, {"kind", kind}};
        node["workspace"] = {{"access", writer ? "write" : "read_only"}};
        // Each list gets its own copy of the node, so a test can alter the resolved side and leave
        // the authored side as it was, or the reverse.
        plan["nodes"].push_back(node);
        plan["definitionSnapshot"]["nodes"].push_back(node);
    }
    // Starts as an explicit array, so a plan without edges still carries a list and not null.
    Json list = Json::array();
    for (std::string edge : edges) {
        auto arrow = edge.find('>');
        list.push_back({{"from", edge.substr(0, arrow)}, {"to", edge.substr(arrow + 1)}});
    }
    plan["definitionSnapshot"]["edges"] = list;
    return plan;
}

std::string frozen_error(auto const& r) {
    // Cuts the 16 characters of the common prefix. A shorter message would make substr throw
    // rather than compare as something misleading.
    return r ? std::string("ok") : r.error().message().substr(std::string_view("Database error: ").size());
}

TEST(FrozenPlan, NodeLookupsAndDescendants) {
    Json plan = frozen_plan({"a:agent_task", "b:agent_task", "c:agent_task", "d:agent_task"}, {"a>b", "b>c", "a>d"});
    // Breadth-first discovery would give b, d, c, so this expected order rules that out. In the
    // cycle below, the start is left out of its own descendants.
    EXPECT_EQ(plan_descendants(plan, "a").value(), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(plan_descendants(plan, "c").value(), std::vector<std::string>{});
    Json cycle = frozen_plan({"a:agent_task", "b:agent_task"}, {"a>b", "b>a"});
    EXPECT_EQ(plan_descendants(cycle, "a").value(), std::vector<std::string>{"b"});

    EXPECT_EQ(frozen_error(plan_descendants(plan, "z")),
              "Invalid orchestration request: step z does not exist in the persisted plan");
    Json bad_id = plan;
    // The start "a" is at index 0 and well formed, yet the bad id at index 1 is refused: the
    // lookup does not stop at the node it wants.
    bad_id["nodes"][1]["id"] = 7;
    EXPECT_EQ(frozen_error(plan_descendants(bad_id, "a")), "Invalid orchestration request: plan.nodes[1].id is required");
    Json dangling = plan;
    dangling["definitionSnapshot"]["edges"].push_back({{"from", "a"}, {"to", "zz"}});
    EXPECT_EQ(frozen_error(plan_descendants(dangling, "a")),
              "Invalid orchestration request: authored plan edge a -> zz references an unknown node");
    Json top_level = plan;
    top_level["edges"] = top_level["definitionSnapshot"]["edges"];
    top_level["definitionSnapshot"].erase("edges");
    // The plan's own edge list is read when the snapshot has no "edges" key. Once the key exists
    // with a wrong type, as below, the call is refused and does not fall back.
    EXPECT_EQ(plan_descendants(top_level, "b").value(), std::vector<std::string>{"c"});
    top_level["definitionSnapshot"]["edges"] = Json::object();
    EXPECT_EQ(frozen_error(plan_descendants(top_level, "b")),
              "Invalid orchestration request: frozen plan has no authored edge list");

    EXPECT_EQ((*orchestration_plan_node(plan, "b").value())["id"], "b");
    // Ids are matched without trimming, which is why the message shows two spaces before the b.
    EXPECT_EQ(frozen_error(orchestration_plan_node(plan, " b")), "Invalid orchestration request: frozen plan has no node  b");
    Json only_frozen = plan;
    // Added to the resolved nodes alone, to show that the authored lookup reads the snapshot.
    only_frozen["nodes"].push_back({{"id", "extra"}});
    EXPECT_EQ(frozen_error(orchestration_authored_node(only_frozen, "extra")),
              "Invalid orchestration request: frozen definition has no authored node extra");
    EXPECT_TRUE(orchestration_node_is_writer(Json{{"workspace", {{"access", "write"}}}}));
    EXPECT_FALSE(orchestration_node_is_writer(Json{{"workspace", {{"access", "Write"}}}}));
    EXPECT_EQ(orchestration_node_kind(Json{{"kind", " merge"}}), " merge");
    EXPECT_FALSE(orchestration_node_kind(Json{{"kind", 5}}));
}

TEST(FrozenPlan, PremergeFrontiersAndEligibleWriters) {
    Json approval = frozen_plan({"w:agent_taskw", "t:agent_task", "a:approval_gate"}, {"w>t", "t>a"});
    auto graph = orchestration_gate_graph(approval).value();
    // The read-only task between writer and approval gate does not block the frontier, whereas the
    // merge in the next plan ends the walk and hides the gate behind it.
    EXPECT_TRUE(gate_is_first_premerge_frontier(approval, "w", "a", graph.children).value());

    Json merged = frozen_plan({"w:agent_taskw", "m:merge", "g:review_gate"}, {"w>m", "m>g"});
    auto merged_graph = orchestration_gate_graph(merged).value();
    EXPECT_FALSE(gate_is_first_premerge_frontier(merged, "w", "g", merged_graph.children).value());
    EXPECT_FALSE(gate_is_authored_descendant(merged, "w", "g", merged_graph.children).value());

    Json through = frozen_plan({"w:agent_taskw", "r:review_gate", "a:approval_gate"}, {"w>r", "r>a"});
    EXPECT_TRUE(gate_is_authored_descendant(through, "w", "a", orchestration_gate_graph(through)->children).value());

    Json siblings = frozen_plan({"w:agent_taskw", "x:agent_taskw", "g:review_gate"}, {"w>g", "x>g"});
    // Neither writer comes before the other, so the gate has no eligible one. In the chain x>w>g,
    // w is the last writer before the gate and is the single answer.
    EXPECT_EQ(eligible_premerge_writers(siblings, "g").value(), std::vector<std::string>{});
    Json chain = frozen_plan({"x:agent_taskw", "w:agent_taskw", "g:review_gate"}, {"x>w", "w>g"});
    EXPECT_EQ(eligible_premerge_writers(chain, "g").value(), std::vector<std::string>{"w"});

    Json missing = frozen_plan({"w:agent_taskw"}, {"w>ghost"});
    EXPECT_EQ(frozen_error(eligible_premerge_writers(missing, "ghost")),
              "Invalid orchestration request: frozen plan has no node ghost");
    Json no_to = chain;
    no_to["definitionSnapshot"]["edges"][0].erase("to");
    EXPECT_EQ(frozen_error(orchestration_gate_graph(no_to)),
              "Invalid orchestration request: frozen plan contains an edge without to");
}

TEST(FrozenPlan, PrivateReviewAdmission) {
    OrchestrationRun run;
    run.plan = frozen_plan({"w:agent_taskw", "r:review_gate", "c:command_gate"}, {"w>r", "w>c"});
    auto parents = validate_private_premerge_review_frontier(run, "w", "r");
    ASSERT_TRUE(parents) << parents.error().message();
    // The returned map leads from a gate to its parents, here from r back to the writer.
    EXPECT_EQ(parents->at("r"), std::vector<std::string>{"w"});

    struct Case {
        std::function<void(Json&)> edit;
        char const* gate;
        std::string want;
    };
    Case const cases[] = {
        {nullptr, "c", "review gate c is not an eligible frozen pre-merge frontier for writer w"},
        {[](Json& p) { p.erase("schemaVersion"); }, "r", "backend-attested review execution requires a frozen V2 plan"},
        {[](Json& p) { p["schemaVersion"] = 1; }, "r", "backend-attested review execution requires a frozen V2 plan"},
        {[](Json& p) { p["schemaVersion"] = "2"; }, "r", "unsupported frozen orchestration schemaVersion \"2\""},
        {[](Json& p) { p["nodes"][1]["workspace"]["access"] = "write"; }, "r",
         "review gate r is not an eligible frozen pre-merge frontier for writer w"},
    };
    for (auto const& c : cases) {
        OrchestrationRun copy = run;
        // A null edit leaves the plan as built, and calling an empty std::function would throw.
        // Each case edits its own copy of the run, so no edit reaches the next case.
        if (c.edit) c.edit(copy.plan);
        EXPECT_EQ(frozen_error(validate_private_premerge_review_frontier(copy, "w", c.gate)),
                  "Invalid orchestration request: " + c.want);
    }
}

}  // namespace
}  // namespace ravel::orchestration
