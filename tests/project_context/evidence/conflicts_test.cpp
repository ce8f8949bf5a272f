#include "project_context/evidence/conflicts.h"

#include <gtest/gtest.h>

namespace ravel::project_context::conflicts {
namespace {

using Ids = std::vector<std::string>;

Claim make(std::string id, std::string text, bool negative, Authority authority, std::string updated,
           std::optional<std::string> workspace = std::nullopt) {
    Claim c;
    c.id = std::move(id);
    c.claim_type = ClaimType::Constraint;
    c.claim_text = std::move(text);
    c.negative_knowledge = negative;
    c.authority = authority;
    c.updated_at = "2026-03-01T" + updated + ":00.000Z";
    c.scope.project_key = "p";
    c.scope.workspace_key = std::move(workspace);
    c.scope.paths = {"a", "b"};
    return c;
}

Ids ids(std::vector<Claim> const& claims) {
    Ids out;
    for (auto const& c : claims) out.push_back(c.id);
    return out;
}

TEST(ConflictsTest, KeyIgnoresPathOrderButNotExtraEntries) {
    auto a = make("1", "x", false, Authority::LiveSource, "10:00");
    auto b = a;
    b.scope.paths = {"b", "a"};
    auto c = a;
    c.scope.paths = {"a", "b", "c"};
    EXPECT_EQ(conflict_key(a), conflict_key(b));
    EXPECT_NE(conflict_key(a), conflict_key(c));
    EXPECT_EQ(conflict_key(a), std::string("Constraint\0a,b\0", 15));
}

TEST(ConflictsTest, EmptyBatchAndEqualTextsDoNotInteract) {
    auto const stored = make("s", "X is required", true, Authority::StaticTool, "09:00");
    auto r = resolve({stored}, {});
    EXPECT_TRUE(r.current.empty() && r.conflicted.empty() && r.superseded.empty());

    auto const incoming = make("i", "  x IS required ", false, Authority::StaticTool, "10:00");
    r = resolve({stored}, {incoming});
    EXPECT_EQ(ids(r.current), Ids{"i"});
    EXPECT_TRUE(r.conflicted.empty());
    EXPECT_TRUE(r.superseded.empty());

    // The stored copy of an incoming id takes no part.
    auto same_id = make("i", "other", true, Authority::LiveSource, "11:00");
    r = resolve({same_id}, {incoming});
    EXPECT_EQ(r.current.at(0).claim_text, "  x IS required ");
}

TEST(ConflictsTest, NewerStrongerSupersedesAndOlderStrongerConflicts) {
    auto const incoming = make("i", "uses tabs", false, Authority::LiveSource, "10:00");
    auto r = resolve({make("s", "uses spaces", true, Authority::Documentation, "09:00")}, {incoming});
    EXPECT_EQ(ids(r.current), Ids{"i"});
    EXPECT_EQ(r.superseded, Ids{"s"});

    r = resolve({make("s", "uses spaces", true, Authority::Documentation, "11:00")}, {incoming});
    EXPECT_TRUE(r.current.empty());
    ASSERT_EQ(ids(r.conflicted), (Ids{"i", "s"}));
    EXPECT_EQ(r.conflicted[0].status, ClaimStatus::Conflicted);
    EXPECT_EQ(r.conflicted[0].invalidated_by, Ids{"s"});
    EXPECT_EQ(r.conflicted[1].invalidated_by, Ids{"i"});

    // Equal authority and time on both sides of an incoming pair.
    r = resolve({}, {make("a", "on", false, Authority::Documentation, "10:00"),
                     make("b", "off", true, Authority::Documentation, "10:00")});
    EXPECT_EQ(ids(r.conflicted), (Ids{"a", "b"}));
}

TEST(ConflictsTest, WorkspaceClaimsSupersedeProjectWideOnes) {
    // Weaker and older, the workspace claim still wins.
    auto const older = make("p", "on", false, Authority::LiveSource, "08:00");
    auto const workspace = make("w", "off", true, Authority::RecallHistory, "09:00", "ws");
    auto r = resolve({older}, {workspace});
    EXPECT_EQ(ids(r.current), Ids{"w"});
    EXPECT_EQ(r.superseded, Ids{"p"});
    // A project-wide claim that is also stronger and newer drops the
    // workspace one as well, so neither survives.
    auto const project_wide = make("p", "on", false, Authority::LiveSource, "12:00");
    r = resolve({workspace}, {project_wide});
    EXPECT_TRUE(r.current.empty());
    EXPECT_TRUE(r.conflicted.empty());
    EXPECT_EQ(r.superseded, Ids{"w"});
}

TEST(ConflictsTest, StoredConflictReturnsToProvisionalWhenItsOpponentFalls) {
    auto s1 = make("s1", "on", false, Authority::Documentation, "09:00");
    auto s2 = make("s2", "off", true, Authority::StaticTool, "08:00");
    s1.status = s2.status = ClaimStatus::Conflicted;
    s1.invalidated_by = {"s2"};
    s2.invalidated_by = {"s1"};
    auto const incoming = make("i", "on", false, Authority::LiveSource, "10:00");
    auto const r = resolve({s1, s2}, {incoming});
    EXPECT_EQ(r.superseded, Ids{"s2"});
    ASSERT_EQ(ids(r.current), (Ids{"i", "s1"}));
    EXPECT_EQ(r.current[1].status, ClaimStatus::Provisional);
    EXPECT_TRUE(r.current[1].invalidated_by.empty());
}

}  // namespace
}  // namespace ravel::project_context::conflicts
