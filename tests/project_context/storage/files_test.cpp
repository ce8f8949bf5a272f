#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "project_context/storage/store_fixture.h"

namespace ravel::project_context::storage {
namespace {

FileRow file_row(std::string path, std::string hash, std::uint64_t size = 1) {
    FileRow row;
    row.path = std::move(path);
    row.content_hash = std::move(hash);
    row.size = size;
    row.mtime_ms = 7;
    row.classification = "source";
    return row;
}

class FileIndex : public PcStoreTest {};

TEST_F(FileIndex, UpsertKeepsIdsAndFullTextRowsInStep) {
    ASSERT_EQ(db_->upsert_files("p", "w", {file_row("src/a.rs", "h1")}), 1U);
    std::string const id = scalar("SELECT id FROM pc_files");
    ASSERT_TRUE(raw_.execute_batch("UPDATE pc_files SET language = 'rust', excluded = 0"));
    ASSERT_EQ(db_->upsert_files("p", "w", {file_row("src/a.rs", "h2"), file_row("src/a.rs", "h3")}), 2U);
    EXPECT_EQ(scalar("SELECT id || '|' || content_hash || '|' || language FROM pc_files"), id + "|h3|rust");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_paths_fts"), "1");
    EXPECT_EQ(scalar("SELECT rowid FROM pc_paths_fts"), id);
    EXPECT_EQ(db_->upsert_files("p", "w", {}), 0U);

    ASSERT_TRUE(raw_.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON pc_files WHEN NEW.path = 'bad' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    EXPECT_FALSE(db_->upsert_files("p", "w", {file_row("src/b.rs", "h"), file_row("bad", "h")}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_files"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_paths_fts"), "1");

    EXPECT_EQ(*db_->delete_files("p", "w", {"missing.rs", "src/a.rs"}), 1U);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pc_paths_fts"), "0");
}

TEST_F(FileIndex, FingerprintsPreferTheWorkspaceRowAndCountsDistinctPaths) {
    ASSERT_TRUE(db_->upsert_files("p", "", {file_row("a.rs", "wide"), file_row("b.rs", "wide-b")}));
    ASSERT_TRUE(db_->upsert_files("p", "w", {file_row("a.rs", "mine", 9)}));
    ASSERT_TRUE(db_->upsert_files("p", "other", {file_row("c.rs", "theirs")}));
    EXPECT_EQ(db_->file_fingerprints("p", "w"),
              (std::map<std::string, std::string>{{"a.rs", "mine"}, {"b.rs", "wide-b"}}));
    EXPECT_EQ(db_->file_fingerprints("p", "").at("a.rs"), "wide");
    ASSERT_TRUE(raw_.execute_batch("UPDATE pc_files SET size = -4 WHERE path = 'b.rs'"));
    auto meta = db_->file_metadata_fingerprints("p", "w");
    EXPECT_EQ(meta.at("a.rs"), (FileMetadata{9, 7, "mine"}));
    EXPECT_EQ(meta.at("b.rs").size, 0U);

    Claim live;
    live.id = "c";
    live.scope.project_key = "p";
    live.created_at = live.updated_at = "t";
    Claim gone = live;
    gone.id = "g";
    gone.status = ClaimStatus::Invalidated;
    ASSERT_TRUE(db_->upsert_claims({live, gone}));
    EXPECT_EQ(db_->status_counts("p", "w"), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
    EXPECT_EQ(db_->status_counts("q", "w"), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST_F(FileIndex, PathSearchByWordPrefixes) {
    std::vector<FileRow> rows;
    for (auto const* p : {"src/parser/mod.rs", "src/config.rs", "docs/Résumé.md", "src/parser_cache.rs", "lib/x.rs"})
        rows.push_back(file_row(p, "h"));
    ASSERT_TRUE(db_->upsert_files("p", "", rows));
    ASSERT_TRUE(db_->upsert_files("p", "w", {file_row("src/config.rs", "h2")}));
    EXPECT_EQ(db_->search_paths_fts("p", "w", {"parse", "confi"}, 10),
              (std::vector<std::string>{"src/config.rs", "src/parser/mod.rs", "src/parser_cache.rs"}));
    EXPECT_EQ(db_->search_paths_fts("p", "w", {"resume"}, 10), std::vector<std::string>{"docs/Résumé.md"});
    EXPECT_EQ(db_->search_paths_fts("p", "w", {"parser_cache"}, 10), std::vector<std::string>{"src/parser_cache.rs"});
    EXPECT_EQ(db_->search_paths_fts("p", "w", {"src"}, 0).size(), 1U);
    EXPECT_TRUE(db_->search_paths_fts("p", "w", {"a", "/"}, 10).empty());

    std::vector<std::string> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back(fmt::format("w{}", i));
    auto query = fts_prefix_query(seventeen);
    ASSERT_TRUE(query);
    EXPECT_EQ(std::count(query->begin(), query->end(), '*'), 16);
}

TEST_F(FileIndex, CoChangeAnswersEmptyWithoutAWriter) {
    EXPECT_TRUE(db_->co_changed_paths("p", {"a", "b"}, 10).empty());
    EXPECT_TRUE(db_->co_changed_paths("p", {}, 10).empty());
}

}  // namespace
}  // namespace ravel::project_context::storage
