#include "preflight/store/capability_status_store.h"

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/schema.h"

namespace ravel::preflight {
namespace {

// The preflight table alone, on an in-memory connection.
struct StatusStoreTest : ::testing::Test {
    std::shared_ptr<Database> db = [] {
        auto conn = sqlite::Connection::open_memory();
        EXPECT_TRUE(conn);
        storage::Migrator m(*conn);
        storage::schema::create_preflight_and_voz_tables(m);
        return std::make_shared<Database>(std::move(*conn));
    }();

    std::int64_t column(std::string const& id, std::string const& name) {
        auto guard = db->lock();
        EXPECT_TRUE(guard);
        auto stmt = guard->conn().prepare("SELECT " + name + " FROM preflight_capabilities WHERE id = ?1");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, id));
        EXPECT_TRUE(*stmt->step());
        return stmt->column_int64(0);
    }
};

CapabilityStatus status(std::string project, std::string capability, CapabilityState state) {
    CapabilityStatus s;
    s.project_id = std::move(project);
    s.capability_id = std::move(capability);
    s.catalog_ref = "ref";
    s.state = state;
    s.last_checked = 1000;
    return s;
}

TEST_F(StatusStoreTest, AWriteReplacesTheWholeStatusButKeepsItsCreationTime) {
    auto first = status("/p", "cap", CapabilityState::Missing);
    first.error = "Command timed out after 5 ms: sleep 1";
    first.user_acknowledged_optional_skip = true;
    ASSERT_TRUE(status_store::upsert(*db, first));
    {
        auto guard = db->lock();
        ASSERT_TRUE(guard->conn().execute("UPDATE preflight_capabilities SET created_at = 5, updated_at = 5"));
    }
    auto second = status("/p", "cap", CapabilityState::Satisfied);
    second.message = "`true` → ";
    second.last_checked = 2000;
    ASSERT_TRUE(status_store::upsert(*db, second));

    auto got = status_store::get(*db, "/p", "cap");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, second) << "a null error and a false skip flag clear the stored ones";
    EXPECT_EQ(column("/p:cap", "created_at"), 5);
    EXPECT_GT(column("/p:cap", "updated_at"), 5);
}

TEST_F(StatusStoreTest, ListsAProjectsRowsInByteOrderOfTheirIds) {
    for (auto const* id : {"alpha", "Zeta", "beta"}) ASSERT_TRUE(status_store::upsert(*db, status("/p", id, CapabilityState::Missing)));
    ASSERT_TRUE(status_store::upsert(*db, status("/p/", "alpha", CapabilityState::Satisfied)));
    {
        auto guard = db->lock();
        ASSERT_TRUE(guard->conn().execute("UPDATE preflight_capabilities SET state = 'pending' WHERE capability_id = 'beta'"));
    }
    auto rows = status_store::list_for_project(*db, "/p");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u) << "the path with a trailing slash is another project";
    EXPECT_EQ((*rows)[0].capability_id, "Zeta");
    EXPECT_EQ((*rows)[1].capability_id, "alpha");
    EXPECT_EQ((*rows)[2].state, CapabilityState::Unknown) << "a state text of another version reads as unknown";

    auto none = status_store::get(*db, "/p", "gamma");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace ravel::preflight
