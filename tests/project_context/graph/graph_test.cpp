/*
 * Tests the project graph from its ids up to its stored form. The first tests check pure functions
 * that derive ids, labels and edge directions; the GraphStore tests then write nodes, edges and
 * claims to a database and read them back by walking, expanding, invalidating or replacing a
 * provider's snapshot. SQL run directly on the same database inspects rows the interface does not
 * return and plants triggers that make a write fail. Each test builds up its data step by step, so
 * later counts depend on earlier writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "project_context/evidence/normalize.h"
#include "project_context/graph/edges.h"
#include "project_context/graph/invalidation.h"
#include "project_context/graph/nodes.h"
#include "project_context/graph/query.h"
#include "project_context/storage/store_fixture.h"

namespace ravel::project_context::graph {
namespace {

using storage::PcDatabase;

// Without a workspace the scope is project-wide; such rows are visible from every workspace walked
// in these tests.
Scope scope(std::optional<std::string> workspace = std::nullopt, std::string project = "p") {
    Scope s;
    s.project_key = std::move(project);
    s.workspace_key = std::move(workspace);
    return s;
}

// Keeps the order of the result, so comparing with a list also checks how the nodes are sorted.
std::vector<std::string> node_ids(std::vector<Node> const& nodes) {
    std::vector<std::string> out;
    for (auto const& n : nodes) out.push_back(n.id);
    return out;
}

TEST(GraphIds, StableIdsAndConstructors) {
    // The literal ids pin down both what goes into the hash and the format, since a change in
    // either would stop new ids from matching stored ones.
    EXPECT_EQ(node_id(NodeKind::File, "abc", std::nullopt, "src/app.ts"), "n-3adeaa3bb7fe2d66");
    // An empty workspace counts as no workspace and must give the same id.
    EXPECT_EQ(node_id(NodeKind::File, "abc", std::string_view(""), "src/app.ts"), "n-3adeaa3bb7fe2d66");
    EXPECT_EQ(node_id(NodeKind::File, "abc", std::string_view("def"), "src/app.ts"), "n-a1c0f28db4f4d45a");
    auto sym = symbol_node(scope(std::nullopt, "abc"), "src/app.ts", "main", "fp");
    EXPECT_EQ(sym.id, "n-8e60b0867af1b2f9");
    EXPECT_EQ(sym.label, "main");
    EXPECT_EQ(sym.confidence, 0.9F);
    EXPECT_EQ(edge_id(EdgeKind::Defines, "n-3adeaa3bb7fe2d66", "n-8e60b0867af1b2f9"), "e-a34292f6edb7cad0");
    // The endpoints enter the id in order, so a reversed edge is a different edge.
    EXPECT_NE(edge_id(EdgeKind::Defines, "a", "b"), edge_id(EdgeKind::Defines, "b", "a"));

    EXPECT_EQ(file_node(scope(), "src/lib/a.ts", "").label, "a.ts");
    EXPECT_EQ(file_node(scope(), "README", "").label, "README");
    // The label is what follows the last slash, here nothing. The key keeps its trailing slash, so
    // "src/" and "src" are different keys.
    auto dir = directory_node(scope(), "src/");
    EXPECT_EQ(dir.label, "");
    EXPECT_EQ(dir.id, node_id(NodeKind::Directory, "p", std::nullopt, "src/"));
    EXPECT_EQ(node(NodeKind::Decision, scope(), "k", "L", -0.5F).confidence, 0.0F);
    EXPECT_EQ(node(NodeKind::Decision, scope(), "k", "L", 1.7F).confidence, 1.0F);

    // Blank provenance and an empty fingerprint are replaced by fixed words, and the confidence of
    // 2.0 is clamped to 1.0.
    auto e = edge(EdgeKind::Contains, "a", "b", scope(), 2.0F, "   ", "");
    EXPECT_EQ(e.provenance, "unknown:unspecified");
    EXPECT_EQ(e.source_fingerprint, "unknown");
    EXPECT_EQ(e.confidence, 1.0F);
    EXPECT_EQ(edge(EdgeKind::Contains, "a", "b", scope(), 0.5F, "  git:log ", "f").provenance, "git:log");

    using Pair = std::pair<std::string, std::string>;
    // For these two kinds the endpoints are sorted, so that A to B and B to A end up as one edge
    // with one id. Contains has a real direction and keeps its order.
    EXPECT_EQ(canonical_direction(EdgeKind::CoChangesWith, "n-b", "n-a"), (Pair{"n-a", "n-b"}));
    EXPECT_EQ(canonical_direction(EdgeKind::RelatedTo, "ab", "abc"), (Pair{"ab", "abc"}));
    EXPECT_EQ(canonical_direction(EdgeKind::Contains, "n-b", "n-a"), (Pair{"n-b", "n-a"}));
}

TEST(NormalizeRel, ProjectRelativeForms) {
    struct Case {
        char const* in;
        std::optional<std::string> out;
    };
    // The last case shows that a single letter is an ordinary name; it takes the colon, as in
    // "C:/x", to reject it.
    for (auto const& c : {Case{" src/main.rs ", "src/main.rs"}, Case{"./src//main.rs", "src/main.rs"},
                          Case{"src\\main.rs", "src/main.rs"}, Case{"../x", std::nullopt}, Case{"C:/x", std::nullopt},
                          Case{"   ", std::nullopt}, Case{"a/../b", std::nullopt}, Case{"c", "c"}})
        EXPECT_EQ(evidence::normalize_rel(c.in), c.out) << c.in;
}

class GraphStore : public storage::PcStoreTest {
protected:
    Node stored(std::string const& key, std::optional<std::string> ws = std::nullopt) {
        Node n = node(NodeKind::Module, scope(std::move(ws)), key, key, 1.0F);
        // Replaces the hashed id that node() has just set. Edges built by link name their
        // endpoints by the same plain keys.
        n.id = key;  // readable ids for walk tests
        return n;
    }
    Edge link(EdgeKind kind, std::string const& from, std::string const& to, std::optional<std::string> ws = {},
              std::string project = "p") {
        Edge e = edge(kind, from, to, scope(std::move(ws), std::move(project)), 1.0F, "t:x", "f");
        return e;
    }
};

TEST_F(GraphStore, NodeWritesKeepSymbolRowsInStep) {
    Node n = symbol_node(scope("w"), "src/a.rs", "main", "fp");
    ASSERT_EQ(db_->upsert_nodes({n}), 1U);
    // Writing a node with a symbol also writes its row in the search table.
    EXPECT_EQ(scalar("SELECT symbol || '|' || path FROM pc_symbols_fts"), "main|src/a.rs");
    Node changed = n;
    changed.label = "renamed";
    changed.symbol = "run";
    // The id stays that of workspace "w", so this write updates the existing row. The label
    // changes, but the stored workspace does not.
    changed.scope.workspace_key = "other";
    ASSERT_EQ(db_->upsert_nodes({changed}), 1U);
    EXPECT_EQ(scalar("SELECT label || '|' || workspace_key FROM pc_nodes"), "renamed|w");
    // One value, not "main,run": the old search row is replaced, not joined by a second.
    EXPECT_EQ(scalar("SELECT group_concat(symbol) FROM pc_symbols_fts"), "run");
    // Clearing the symbol must also remove the search row, or a search would still find the old
    // name.
    changed.symbol = "";
    ASSERT_TRUE(db_->upsert_nodes({changed}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_symbols_fts"), "0");
    // The value is 0.9 as a float widened to a double, hence not exactly 0.9.
    EXPECT_EQ(scalar("SELECT confidence FROM pc_nodes"), "0.899999976158142");
    EXPECT_EQ(db_->upsert_nodes({}), 0U);

    // A failing batch leaves nothing of itself.
    ASSERT_TRUE(raw_.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON pc_nodes WHEN NEW.label = 'bad' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    // The valid node comes first in the batch, so its rows are already written when the trigger
    // refuses the second. The counts below show that they are rolled back, leaving the one node
    // from before.
    Node good = symbol_node(scope(), "x.rs", "x", "");
    Node bad = node(NodeKind::Module, scope(), "bad", "bad", 1.0F);
    EXPECT_FALSE(db_->upsert_nodes({good, bad}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_nodes"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_symbols_fts"), "0");
}

TEST_F(GraphStore, NeighbourWalkBoundsAndScopes) {
    auto w = db_->upsert_nodes({stored("a"), stored("b"), stored("c"), stored("d")});
    ASSERT_TRUE(w) << w.error().message;
    // The edge to "d" belongs to workspace "other" and the edge to "x" to project "q", so each
    // walk below can see just part of this chain.
    ASSERT_TRUE(db_->upsert_edges({link(EdgeKind::Contains, "a", "b"), link(EdgeKind::Contains, "b", "c"),
                                   link(EdgeKind::Contains, "c", "d", "other"), link(EdgeKind::Contains, "c", "x", {}, "q")}));
    // With both "a" and "b" as seeds, one step is enough to reach "c".
    auto one = db_->neighbors("p", "w", {"a", "b"}, 1, 10);
    EXPECT_EQ(node_ids(one.nodes), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(one.edges.size(), 2U);
    // From "a" it takes three steps to reach "d", and the last edge is visible because the walk is
    // for "other". Project "q" stays out, so "x" is missing.
    auto deep = db_->neighbors("p", "other", {"a"}, 7, 10);
    EXPECT_EQ(node_ids(deep.nodes), (std::vector<std::string>{"a", "b", "c", "d"}));
    // A depth of zero returns the seeds without following an edge.
    auto none = db_->neighbors("p", "w", {"a"}, 0, 10);
    EXPECT_TRUE(none.edges.empty());
    EXPECT_EQ(node_ids(none.nodes), std::vector<std::string>{"a"});
    // Three seeds meet a limit of two: they are sorted first, so "c" is the one dropped. The seeds
    // use up the limit, and not even the edge from "a" to "b" is returned.
    auto capped = db_->neighbors("p", "w", {"c", "a", "b"}, 2, 2);
    EXPECT_TRUE(capped.edges.empty());
    EXPECT_EQ(node_ids(capped.nodes), (std::vector<std::string>{"a", "b"}));
    // A limit of zero still yields one node here.
    EXPECT_EQ(db_->neighbors("p", "w", {"a"}, 1, 0).nodes.size(), 1U);
    EXPECT_TRUE(db_->neighbors("p", "w", {}, 1, 10).nodes.empty());
    // A stored kind outside the tables reads as related_to.
    ASSERT_TRUE(raw_.execute_batch("UPDATE pc_edges SET kind = 'mystery'"));
    auto odd = db_->neighbors("p", "w", {"a"}, 1, 10);
    ASSERT_EQ(odd.edges.size(), 1U);
    EXPECT_EQ(odd.edges[0].kind, EdgeKind::RelatedTo);
}

TEST_F(GraphStore, ExpansionFoldsProjectWideIntoWorkspaceCopies) {
    Node wide = file_node(scope(), "src/a.rs", "");
    // Has the same path as the project-wide node but a different id, because the workspace is part
    // of the id.
    Node mine = file_node(scope("w"), "src/a.rs", "");
    Node dir = directory_node(scope(), "src");
    Node loose = node(NodeKind::Decision, scope(), "d", "d", 1.0F);
    ASSERT_TRUE(db_->upsert_nodes({wide, mine, dir, loose}));
    ASSERT_TRUE(db_->upsert_edges({edge(EdgeKind::Contains, dir.id, wide.id, scope(), 1, "t", "f"),
                                   edge(EdgeKind::Contains, dir.id, mine.id, scope("w"), 1, "t", "f"),
                                   edge(EdgeKind::RelatedTo, wide.id, mine.id, scope(), 1, "t", "f"),
                                   edge(EdgeKind::Documents, loose.id, dir.id, scope(), 1, "t", "f")}));
    // The blank seed is ignored and does not make the call fail.
    auto sub = expand(*db_, "p", "w", {dir.id, "  "}, 7, 1000);
    // The project-wide file is absent because the workspace copy stands in for it. The ids are
    // hashes, so the expected order has to be computed by sorting.
    std::vector<std::string> expected{mine.id, dir.id, loose.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(node_ids(sub.nodes), expected);
    // Both contains edges became one to the workspace copy; the loop vanished.
    ASSERT_EQ(sub.edges.size(), 2U);
    for (auto const& e : sub.edges) {
        EXPECT_NE(e.to_id, wide.id);
        // Moving an edge to another endpoint changes what its id is derived from, so the id must
        // be computed again.
        EXPECT_EQ(e.id, edge_id(e.kind, e.from_id, e.to_id));
    }
    EXPECT_TRUE(expand(*db_, "p", "w", {"  "}, 1, 10).nodes.empty());
    // A limit of zero gives an empty result, unlike neighbors, which still returned one node.
    EXPECT_TRUE(expand(*db_, "p", "w", {dir.id}, 1, 0).nodes.empty());
}

TEST_F(GraphStore, InvalidationFollowsOnlyInvalidatingEdges) {
    Scope s = scope();
    Node changed = file_node(s, "src/main.rs", "");
    Node imported = file_node(s, "src/util.rs", "");
    Node folder = directory_node(s, "src");
    Node referenced = file_node(s, "src/ref.rs", "");
    ASSERT_TRUE(db_->upsert_nodes({changed, imported, folder, referenced}));
    // The changed file is the source of one edge and the target of another, so the test covers
    // both directions. The References edge is there to show a kind that is not followed.
    ASSERT_TRUE(db_->upsert_edges({edge(EdgeKind::ImportsOrDependsOn, changed.id, imported.id, s, 1, "t", "f"),
                                   edge(EdgeKind::Contains, folder.id, changed.id, s, 1, "t", "f"),
                                   edge(EdgeKind::References, changed.id, referenced.id, s, 1, "t", "f")}));
    // The status is left at its default, which reads back as "provisional" below.
    auto make = [](std::string id, std::string path) {
        Claim c;
        c.id = std::move(id);
        c.scope.project_key = "p";
        c.scope.paths = {std::move(path)};
        c.claim_text = "x";
        c.created_at = c.updated_at = "2026-01-01T00:00:00.000Z";
        return c;
    };
    ASSERT_TRUE(db_->upsert_claims({make("main", "src/main.rs"), make("util", "src/util.rs"), make("dir", "src"),
                                    make("ref", "src/ref.rs")}));
    // The result is sorted, leaves out the changed path itself and omits src/ref.rs.
    EXPECT_EQ(neighbourhood_paths(*db_, "p", "w", {"src/main.rs"}), (std::vector<std::string>{"src", "src/util.rs"}));
    auto const before = db_->index_generation();
    // An absolute path names nothing in the workspace, whatever its tail.
    EXPECT_EQ(invalidate_for_paths(*db_, "p", "w", {"/src/main.rs", "\\src\\main.rs"}), 0U);
    EXPECT_EQ(scalar("SELECT status FROM pc_claims WHERE id = 'main'"), "provisional");
    // A call that invalidates nothing must leave the generation alone, so that it moves just when
    // claims have changed.
    EXPECT_EQ(db_->index_generation(), before);
    // The three claims are those on the changed file, on the file it imports and on its folder.
    // The other two paths have no relative form and are skipped.
    EXPECT_EQ(invalidate_for_paths(*db_, "p", "w", {" ./src//main.rs", "../x", "C:/y"}), 3U);
    EXPECT_EQ(scalar("SELECT status FROM pc_claims WHERE id = 'ref'"), "provisional");
    // Three claims were invalidated but the generation rises by one, as it counts the call and not
    // the claims.
    EXPECT_EQ(db_->index_generation(), before + 1);
    // Claims that are already invalidated are not counted again, and the generation stays put.
    EXPECT_EQ(invalidate_for_paths(*db_, "p", "w", {"src/main.rs"}), 0U);
    EXPECT_EQ(db_->index_generation(), before + 1);

    std::vector<std::string> many;
    // The paths run from f0.rs to f1000.rs, which makes 1001. The last lies beyond what one call
    // accepts, and its claim stays provisional. The cut follows the input order: sorted as text,
    // f1000.rs would come well before the end.
    for (int i = 0; i < 1001; ++i) many.push_back(fmt::format("f{}.rs", i));
    ASSERT_TRUE(db_->upsert_claims({make("last", "f1000.rs"), make("first", "f0.rs")}));
    EXPECT_EQ(invalidate_for_paths(*db_, "p", "w", many), 1U);
    EXPECT_EQ(scalar("SELECT status FROM pc_claims WHERE id = 'last'"), "provisional");
}

TEST_F(GraphStore, SnapshotReplacementOwnsRemovesAndRollsBack) {
    Scope s = scope("w");
    auto claim = [&](std::string id) {
        Claim c;
        c.id = std::move(id);
        c.scope = s;
        c.claim_text = "x";
        c.created_at = c.updated_at = "2026-01-01T00:00:00.000Z";
        return c;
    };
    Node a = file_node(s, "a.rs", "");
    Node b = file_node(s, "b.rs", "");
    Edge ab = edge(EdgeKind::ImportsOrDependsOn, a.id, b.id, s, 1, "t", "f");
    Edge ba = edge(EdgeKind::Tests, b.id, a.id, s, 1, "t", "f");
    // The ids of the claims the provider owns are passed separately from the claims themselves.
    auto first = db_->replace_provider_snapshot("p", "w", "generic", {"c1", "c2"}, {claim("c1"), claim("c2")},
                                                {a, b}, {ab, ba});
    ASSERT_TRUE(first) << first.error().message;
    // The return value counts what was removed, not what was written, so a first snapshot gives 0.
    EXPECT_EQ(*first, 0U);
    EXPECT_EQ(db_->index_generation(), 0);
    // One ownership row for each item: two claims, two nodes and two edges.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_provider_snapshot_items"), "6");
    // Repeating the same snapshot removes nothing.
    EXPECT_EQ(*db_->replace_provider_snapshot("p", "w", "generic", {"c1", "c2"}, {claim("c1"), claim("c2")}, {a, b},
                                              {ab, ba}),
              0U);

    // Another source keeps c2 alive; an ownership row in another workspace does not.
    ASSERT_TRUE(raw_.execute_batch(
        "INSERT INTO pc_provider_snapshot_items VALUES ('p', 'w', 'git', 'claim', 'c2');"
        "INSERT INTO pc_provider_snapshot_items VALUES ('p', 'elsewhere', 'git', 'claim', 'c1');"));

    // A failing writer leaves everything as it was.
    ASSERT_TRUE(raw_.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON pc_edges WHEN NEW.provenance = 'bad' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    Edge bad = edge(EdgeKind::Contains, "x", "y", s, 1, "bad", "f");
    // The empty lists would drop all that "generic" owns, so the unchanged counts below show that
    // removals are undone together with the failed insert.
    EXPECT_FALSE(db_->replace_provider_snapshot("p", "w", "generic", {}, {}, {}, {bad}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_nodes"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_claims WHERE status = 'invalidated'"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_provider_snapshot_items WHERE source_id = 'generic'"), "6");
    EXPECT_EQ(db_->index_generation(), 0);

    // Node a is dropped: both its edges and the node go (3), c1 is invalidated (1).
    auto removed = db_->replace_provider_snapshot("p", "w", "generic", {}, {}, {b}, {});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 4U);
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM pc_claims WHERE status = 'invalidated'"), "c1");
    // The record carries the source id as its key and no path, since the cause is a replaced
    // snapshot and not a changed file.
    EXPECT_EQ(scalar("SELECT invalidation_key || '|' || reason || '|' || IFNULL(path, 'NULL') FROM pc_invalidations"),
              "generic|provider_snapshot_replaced|NULL");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_edges"), "0");
    EXPECT_EQ(db_->index_generation(), 1);
    // Node b is the last item this source owns, so the result is 1. Both claims left its ownership
    // in the previous call and are not counted again.
    EXPECT_EQ(*db_->replace_provider_snapshot("p", "w", "generic", {}, {}, {}, {}), 1U);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_provider_snapshot_items WHERE source_id = 'generic'"), "0");
    // Removing a node is enough to raise the generation; no claim was invalidated this time.
    EXPECT_EQ(db_->index_generation(), 2);
}

}  // namespace
}  // namespace ravel::project_context::graph
