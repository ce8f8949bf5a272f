/*
 * Checks how private links are listed and revoked and how a device's audit events are counted, on
 * a database file made anew for each test. Rows go in through raw SQL, which lets a test leave
 * columns to their defaults or store values of the wrong type, and the functions under test then
 * read the same database.
 */
#include <gtest/gtest.h>

#include "remote/private_links.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

// A database opened with the whole schema, as start-up opens it.
struct PrivateLinksTest : ::testing::Test {
    test::TempDir dir;
    // Members are initialised in the order declared: the folder must exist before the file is
    // opened, and the reference below needs the opened database.
    std::shared_ptr<Database> opened = Database::open((dir / "ravelthorn.db").string()).value();
    Database& db = *opened;

    void exec(std::string const& sql) {
        // The connection is reached through this guard, which is held until exec returns.
        auto g = db.lock();
        ASSERT_TRUE(g->conn().execute_batch(sql));
    }
};

TEST_F(PrivateLinksTest, ListRevokeAndCount) {
    EXPECT_TRUE(list_private_links(db)->empty());
    EXPECT_EQ(count_remote_audit_events(db, "dev"), 0);

    // Link l1 names just three columns, so that the defaults for tier, status and account show up
    // in the checks below.
    exec("INSERT INTO private_links (id, device_id, created_at) VALUES ('l1', 'd1', 100);"
         "INSERT INTO private_links (id, device_id, created_at, privilege_tier, device_name, last_connected_at) "
         "VALUES ('l2', 'd2', 200, 'admin', 'Phone', 150);"
         "INSERT INTO remote_audit_events (id, device_id, capability, result, created_at) VALUES "
         "('a1', 'd1', 'c', 'ok', 1), ('a2', 'd1', 'c', 'ok', 2), ('a3', 'd2', 'c', 'ok', 3);");
    auto links = *list_private_links(db);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].id, "l2");  // newest first
    EXPECT_EQ(links[0].privilege_tier, "admin");
    EXPECT_EQ(links[1].account_id, "");
    EXPECT_EQ(links[1].privilege_tier, "safe");
    EXPECT_EQ(links[1].status, "active");
    EXPECT_EQ(json::write(links[0]),
              Json::parse(R"({"id":"l2","accountId":"","deviceId":"d2","deviceName":"Phone","devicePlatform":"",)"
                          R"("deviceFingerprint":"","privilegeTier":"admin","status":"active","createdAt":200,)"
                          R"("suspendedAt":null,"revokedAt":null,"lastConnectedAt":150})"));
    // Events are counted per device: a1 and a2 belong to d1, a3 to d2.
    EXPECT_EQ(count_remote_audit_events(db, "d1"), 2);

    // Revoking an unknown id succeeds and changes nothing.
    ASSERT_TRUE(revoke_private_link(db, "missing", 5));
    ASSERT_TRUE(revoke_private_link(db, "l1", 300));
    // A second revoke is accepted and moves the time, so revoked_at ends as 400 and not 300.
    ASSERT_TRUE(revoke_private_link(db, "l1", 400));
    auto after = *list_private_links(db);
    EXPECT_EQ(after[1].status, "revoked");
    EXPECT_EQ(after[1].revoked_at, 400);
    EXPECT_EQ(after[0].status, "active");
}

TEST_F(PrivateLinksTest, Failures) {
    // Text in an integer column cannot be read as a time.
    exec("INSERT INTO private_links (id, device_id, created_at) VALUES ('l1', 'd1', 'yesterday');");
    // SQLite keeps text it cannot convert, even in an integer column. One such row fails the whole
    // listing instead of being skipped.
    auto listed = list_private_links(db);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "Database error: Row links: Invalid column type Text at index: 8, name: created_at");
    // With the tables gone, each call fails with SQLite's message behind the name of its own step.
    exec("DROP TABLE private_links; DROP TABLE remote_audit_events;");
    EXPECT_EQ(list_private_links(db).error().message(),
              "Database error: Prepare list links: no such table: private_links");
    EXPECT_EQ(revoke_private_link(db, "l", 1).error().message(),
              "Database error: Revoke link: no such table: private_links");
    EXPECT_EQ(count_remote_audit_events(db, "d").error().message(),
              "Database error: Count remote audit: no such table: remote_audit_events");
}

}  // namespace
}  // namespace ravel
