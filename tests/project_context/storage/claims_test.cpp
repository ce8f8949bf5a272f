#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "project_context/storage/store_fixture.h"

namespace ravel::project_context::storage {
namespace {

Claim claim(std::string id, std::vector<std::string> paths, std::optional<std::string> workspace = std::nullopt,
            ClaimType type = ClaimType::Architecture) {
    Claim c;
    c.id = std::move(id);
    c.claim_type = type;
    c.claim_text = "text of " + c.id;
    c.scope.project_key = "p";
    c.scope.workspace_key = std::move(workspace);
    c.scope.paths = std::move(paths);
    c.authority = Authority::StaticTool;
    c.confidence = 0.5F;
    c.created_at = "2026-01-01T00:00:00.000Z";
    c.updated_at = "2026-01-01T00:00:00.000Z";
    return c;
}

std::vector<std::string> ids(std::vector<Claim> const& claims) {
    std::vector<std::string> out;
    for (auto const& c : claims) out.push_back(c.id);
    return out;
}

class ClaimStore : public PcStoreTest {};

TEST_F(ClaimStore, WriteKeepsFirstScopeAndReplacesEvidenceAndMasksSecrets) {
    Claim first = claim("c", {"b", "a"}, "w1");
    first.claim_text = "deploy with token=ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    first.evidence_refs = {EvidenceRef{"e1", "url", "https://user:pass@host/x", "src/a", 1U, 2U, {}, {}, "t", {}, {}},
                           EvidenceRef{"e2", "file", "a", {}, {}, {}, {}, {}, "t", {}, {}}};
    ASSERT_EQ(db_->upsert_claims({first}), 1U);
    EXPECT_EQ(scalar("SELECT claim_text LIKE '%ghp_%' FROM pc_claims"), "0");
    EXPECT_EQ(scalar("SELECT claim_text LIKE '%ghp_%' FROM pc_claims_fts"), "0");
    EXPECT_EQ(scalar("SELECT source_uri LIKE '%pass%' FROM pc_evidence_refs WHERE id = 'e1'"), "0");
    EXPECT_EQ(scalar("SELECT paths FROM pc_claims"), R"(["b","a"])");

    Claim second = claim("c", {"a"}, "w2");
    second.created_at = "2030-01-01T00:00:00.000Z";
    second.updated_at = "2030-01-01T00:00:00.000Z";
    second.evidence_refs = {EvidenceRef{"e2", "file", "z", {}, {}, {}, {}, {}, "t", {}, {}}};
    Claim other = claim("o", {"x"});
    other.evidence_refs = {EvidenceRef{"e9", "file", "y", {}, 5U, {}, {}, {}, "t", {}, {}}};
    ASSERT_EQ(db_->upsert_claims({other, second}), 2U);
    EXPECT_EQ(scalar("SELECT workspace_key || '|' || created_at || '|' || updated_at FROM pc_claims WHERE id = 'c'"),
              "w1|2026-01-01T00:00:00.000Z|2030-01-01T00:00:00.000Z");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM pc_evidence_refs WHERE claim_id = 'c'"), "e2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_claims_fts"), "2");
    ASSERT_TRUE(raw_.execute_batch("UPDATE pc_evidence_refs SET line_start = -5 WHERE id = 'e9'"));
    auto read = db_->claims_for_project("p", "", 10);
    ASSERT_EQ(ids(read), std::vector<std::string>{"o"});
    ASSERT_EQ(read[0].evidence_refs.size(), 1U);
    EXPECT_EQ(read[0].evidence_refs[0].line_start, 0U);
    EXPECT_EQ(read[0].scope.workspace_key, std::string());
    EXPECT_EQ(db_->upsert_claims({}), 0U);
}

TEST_F(ClaimStore, LenientStoredValuesAndScopeRules) {
    ASSERT_TRUE(db_->upsert_claims({claim("a", {}), claim("b", {}, "w"), claim("c", {}, "other"), claim("d", {})}));
    ASSERT_TRUE(raw_.execute_batch(
        "UPDATE pc_claims SET claim_type = 'Landmine', authority = 0 WHERE id = 'a';"
        "UPDATE pc_claims SET status = 'stale', authority = 7 WHERE id = 'b';"
        "UPDATE pc_claims SET status = 'invalidated' WHERE id = 'd';"));
    auto read = db_->claims_for_project("p", "w", 10);
    // Stored authority 7 sorts first although it reads back as the weakest.
    ASSERT_EQ(ids(read), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(read[1].claim_type, ClaimType::Observation);
    EXPECT_EQ(read[1].authority, Authority::RecallHistory);
    EXPECT_EQ(read[0].authority, Authority::RecallHistory);
    EXPECT_EQ(read[0].status, ClaimStatus::Provisional);
    EXPECT_EQ(db_->claims_for_project("p", "w", 0).size(), 1U);
}

TEST_F(ClaimStore, WorkspaceClaimShadowsProjectWideOne) {
    Claim wide = claim("wide", {"b", "a"});
    Claim mine = claim("mine", {"a", "b"}, "w");
    Claim negative = claim("neg", {"a", "b"});
    negative.negative_knowledge = true;
    ASSERT_TRUE(db_->upsert_claims({wide, mine, negative}));
    auto read = db_->claims_for_project("p", "w", 10);
    EXPECT_EQ(ids(read), (std::vector<std::string>{"mine", "neg"}));
    EXPECT_EQ(ids(db_->claims_for_project("p", "", 10)), (std::vector<std::string>{"neg", "wide"}));
    EXPECT_EQ(ids(db_->landmines("p", "w", 10)), std::vector<std::string>{"neg"});
}

TEST_F(ClaimStore, ListColumnLookupsTakeWholeElementsOnce) {
    ASSERT_TRUE(db_->upsert_claims({claim("one", {"src/a.rs", "src/b.rs"}), claim("two", {"lib/src/a.rs"}),
                                    claim("three", {"src/b.rs"})}));
    EXPECT_EQ(ids(db_->claims_by_list_column(ListColumn::Paths, "p", "", {"src/a.rs", "src/b.rs"}, 10)),
              (std::vector<std::string>{"one", "three"}));
    EXPECT_TRUE(db_->claims_by_list_column(ListColumn::Paths, "p", "", {}, 10).empty());
    EXPECT_EQ(db_->claims_by_list_column(ListColumn::Paths, "p", "", {"src/b.rs", "src/a.rs"}, 1).size(), 1U);
}

TEST_F(ClaimStore, FullTextSearch) {
    Claim cafe = claim("cafe", {"src/lib.rs"});
    cafe.claim_text = "The café opens late";
    Claim login = claim("login", {});
    login.claim_text = "login form validation";
    login.scope.symbols = {"parse_config"};
    Claim gone = claim("gone", {});
    gone.claim_text = "café closed";
    gone.status = ClaimStatus::Invalidated;
    ASSERT_TRUE(db_->upsert_claims({cafe, login, gone}));
    EXPECT_EQ(ids(db_->search_claims_fts("p", "", "CAFE", 10)), std::vector<std::string>{"cafe"});
    EXPECT_EQ(ids(db_->search_claims_fts("p", "", "café", 10)), std::vector<std::string>{"cafe"});
    EXPECT_EQ(ids(db_->search_claims_fts("p", "", "lib", 10)), std::vector<std::string>{"cafe"});
    EXPECT_EQ(ids(db_->search_claims_fts("p", "", "NOT OR login", 10)), std::vector<std::string>{"login"});
    EXPECT_EQ(ids(db_->search_claims_fts("p", "", "parse_config", 10)), std::vector<std::string>{"login"});
    EXPECT_TRUE(db_->search_claims_fts("p", "other-project", "", 10).empty());

    // The limit applies before the overlay.
    Claim wide = claim("s-wide", {"z"});
    wide.claim_text = "zebra stripes";
    Claim mine = claim("s-mine", {"z"}, "w");
    mine.claim_text = "zebra stripes";
    Claim other = claim("s-other", {"y"});
    other.claim_text = "zebra";
    ASSERT_TRUE(db_->upsert_claims({wide, mine, other}));
    EXPECT_EQ(db_->search_claims_fts("p", "w", "zebra", 3).size(), 2U);

    struct Case {
        char const* query;
        std::optional<std::string> match;
    };
    std::string sixteen;
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += fmt::format("w{} ", i);
    for (int i = 0; i < 16; ++i) sixteen += fmt::format("{}\"w{}\"", i ? " OR " : "", i);
    for (auto const& c : {Case{"", std::nullopt}, Case{"a b c", std::nullopt}, Case{"?!", std::nullopt},
                          Case{"fix the login", R"("fix" OR "the" OR "login")"},
                          Case{"don't panic", R"("don" OR "panic")"}, Case{"src/lib.rs", R"("src" OR "lib" OR "rs")"},
                          Case{"login_form", R"("login_form")"}, Case{"\xC3\xA9", "\"\xC3\xA9\""},
                          Case{twenty.c_str(), sixteen}})
        EXPECT_EQ(fts_query(c.query), c.match) << c.query;
    EXPECT_EQ(fts_prefix_query({"src/parser_cache.rs", "a"}), R"("src"* OR "parser_cache"* OR "rs"*)");
    EXPECT_FALSE(fts_prefix_query({"a", ".", "/"}));
}

TEST_F(ClaimStore, InvalidationMatchesWholePathsOncePerClaim) {
    ASSERT_TRUE(db_->upsert_claims({claim("exact", {"src/a.rs", "src/b.rs"}), claim("prefix", {"src/a"}),
                                    claim("longer", {"src/a.rs.bak"}), claim("other-ws", {"src/a.rs"}, "w2"),
                                    claim("wide", {"src/b.rs"})}));
    auto count = db_->invalidate_claims_for_paths("p", "w1", {"src/a.rs", "src/b.rs"});
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2U);
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM pc_claims WHERE status = 'invalidated' ORDER BY id)"),
              "exact,wide");
    EXPECT_EQ(scalar("SELECT invalidation_key || '|' || path || '|' || workspace_key || '|' || reason "
                     "FROM pc_invalidations WHERE target_id = 'exact'"),
              "src/a.rs|src/a.rs|w1|path_changed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_invalidations"), "2");
    EXPECT_EQ(*db_->invalidate_claims_for_paths("p", "w1", {"src/a.rs"}), 0U);
    EXPECT_EQ(*db_->invalidate_claims_for_paths("p", "w1", {}), 0U);
}

}  // namespace
}  // namespace ravel::project_context::storage
