/*
 * Checks saving, loading and deleting of project guides through GuideStore against a real
 * temporary database. A project save deletes the project's earlier guides and then inserts the new
 * one under an id made from the given millisecond; the tests read the table directly to see which
 * rows survive. Triggers force either step to fail, and edited timestamps decide which guide
 * counts as the latest.
 */
#include "storage/guide_store.h"

#include <gtest/gtest.h>

#include "feature_tables_support.h"

namespace ravel::test {
namespace {

struct GuideStoreTest : ::testing::Test {
    OpenedDatabase db;
    // Must stay declared after db: members are initialised in declaration order, and this
    // initialiser reads db.db.
    GuideStore store{*db.db};

    std::vector<std::string> guides() {
        return db.query("SELECT id, project_path, data_json FROM implementation_guides ORDER BY id");
    }
};

TEST_F(GuideStoreTest, SavingReplacesTheProjectsGuidesAndKeepsOtherProjects) {
    EXPECT_EQ(store.get_guide_for_project("/p").value(), std::nullopt);

    ASSERT_EQ(store.replace_project_guide("/p", "{\"a\":1}", 1000).value(), "guide-1000");
    ASSERT_EQ(store.replace_project_guide("/p/", "{\"a\":1}", 2000).value(), "guide-2000");
    ASSERT_EQ(store.replace_project_guide("/p", "second", 3000).value(), "guide-3000");
    // Project paths are compared exactly, so "/p/" is a different project from "/p": the third
    // save removes guide-1000 but leaves guide-2000.
    EXPECT_EQ(guides(), (std::vector<std::string>{"'guide-2000'|'/p/'|'{\"a\":1}'", "'guide-3000'|'/p'|'second'"}));

    auto loaded = store.get_guide_for_project("/p").value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->id, "guide-3000");
    EXPECT_EQ(loaded->data_json, "second");
}

TEST_F(GuideStoreTest, SameMillisecondSavesOfTwoProjectsGetTheNextFreeMillisecond) {
    ASSERT_EQ(store.replace_project_guide("/a", "a", 5000).value(), "guide-5000");
    ASSERT_EQ(store.replace_project_guide("/b", "b", 5000).value(), "guide-5001");
    // 5000 and 5001 are both taken by now, so the search has to go past more than one used id to
    // reach 5002.
    ASSERT_EQ(store.replace_project_guide("/c", "c", 5000).value(), "guide-5002");
    // The project's own earlier guide is deleted first, so its id is free again.
    ASSERT_EQ(store.replace_project_guide("/a", "a2", 5000).value(), "guide-5000");
    EXPECT_EQ(guides().size(), 3u);
}

TEST_F(GuideStoreTest, AFailedSaveKeepsTheEarlierGuide) {
    ASSERT_TRUE(store.replace_project_guide("/p", "kept", 1000));
    // Each trigger breaks one step of a save: the data 'boom' stops the insert, and the path
    // '/locked' stops the delete.
    db.sql(R"sql(
CREATE TRIGGER refuse_insert BEFORE INSERT ON implementation_guides WHEN NEW.data_json = 'boom'
BEGIN SELECT RAISE(ABORT, 'insert refused'); END;
CREATE TRIGGER refuse_delete BEFORE DELETE ON implementation_guides WHEN OLD.project_path = '/locked'
BEGIN SELECT RAISE(ABORT, 'delete refused'); END;
)sql");

    auto failed = store.replace_project_guide("/p", "boom", 2000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, GuideSaveError::Step::Insert);
    EXPECT_EQ(failed.error().error.message(), "Database error: Insert guide failed: insert refused");
    // The delete runs before the insert, so finding guide-1000 still here shows that the failed
    // insert also undid the delete.
    EXPECT_EQ(guides(), (std::vector<std::string>{"'guide-1000'|'/p'|'kept'"}));

    // The delete trigger fires per row, so "/locked" needs an existing guide before clearing it
    // can fail.
    ASSERT_TRUE(store.insert_guide("guide-7", "/locked", "x"));
    auto clear = store.replace_project_guide("/locked", "y", 3000);
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().step, GuideSaveError::Step::Clear);
    EXPECT_EQ(clear.error().error.message(), "Database error: Delete guides for project failed: delete refused");
    EXPECT_EQ(guides().size(), 2u);
}

TEST_F(GuideStoreTest, SingleStatementOperations) {
    ASSERT_TRUE(store.insert_guide("g1", "/p", "one"));
    // Ids are unique across projects, and insert_guide uses the id it is given instead of looking
    // for a free one.
    auto dup = store.insert_guide("g1", "/q", "two");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(),
              "Database error: Insert guide failed: UNIQUE constraint failed: implementation_guides.id");

    // Backdating g1 makes g2 clearly the later one, even if both inserts fall within the same
    // clock tick.
    db.sql("UPDATE implementation_guides SET updated_at = '2020-01-01 00:00:00' WHERE id = 'g1'");
    ASSERT_TRUE(store.insert_guide("g2", "/p", "newer"));
    EXPECT_EQ(store.get_guide_for_project("/p").value()->id, "g2");

    // g2 at 2021 is still later than g1 at 2020, so g1 can only come first if the update renews
    // its timestamp.
    db.sql("UPDATE implementation_guides SET updated_at = '2021-01-01 00:00:00' WHERE id = 'g2'");
    ASSERT_TRUE(store.update_guide("g1", "changed"));
    EXPECT_EQ(store.get_guide_for_project("/p").value()->id, "g1");  // updated_at moved to now
    // Updating or deleting an id that matches no row succeeds and changes nothing.
    ASSERT_TRUE(store.update_guide("missing", "x"));
    ASSERT_TRUE(store.delete_guide("missing"));
    ASSERT_TRUE(store.delete_guide("g1"));
    EXPECT_EQ(store.get_guide_for_project("/p").value()->data_json, "newer");
    ASSERT_TRUE(store.delete_guides_for_project("/p"));
    ASSERT_TRUE(store.delete_guides_for_project("/p"));
    EXPECT_EQ(store.get_guide_for_project("/p").value(), std::nullopt);
}

}  // namespace
}  // namespace ravel::test
