/*
 * Checks how git operation records are stored, looked up and moved through recovery in a database
 * supplied by the shared fixture. Records are built with a recovery status of "available"; a claim
 * turns that into "recovering", and a later update settles it with a final status. Lookups, claims
 * and updates take a repository path along with the id, so a record asked for under the wrong path
 * counts as absent.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json/record.h"
#include "storage/git_operation_records.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

struct GitOperationRecords : StoreFixture {
    GitOperationRecord record(std::string id, std::string project, std::string repository, std::int64_t created) {
        GitOperationRecord r;
        r.id = std::move(id);
        r.project_path = std::move(project);
        r.repository_path = std::move(repository);
        r.operation = "commit";
        r.status = "succeeded";
        r.created_at = created;
        r.recovery_status = "available";
        return r;
    }
    // Fails the test on an insert error, so a test that expects an error calls
    // insert_git_operation_record directly.
    void insert(GitOperationRecord const& r) { expect_ok(insert_git_operation_record(*db, r)); }
    std::vector<std::string> ids(std::string const& path, std::uint64_t limit) {
        std::vector<std::string> out;
        for (auto const& r : value_of(list_git_operation_records(*db, path, limit))) out.push_back(r.id);
        return out;
    }
};

TEST_F(GitOperationRecords, EffectiveRepositoryPathDecidesEveryLookup) {
    insert(record("a", "/p", "", 1));          // empty repository path: found under the project path
    insert(record("b", "/p", "/repo", 2));     // its own repository path: not under the project path
    auto a = value_of(get_git_operation_record(*db, "a", "/p"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->repository_path, "/p");
    EXPECT_FALSE(value_of(get_git_operation_record(*db, "b", "/p")));
    EXPECT_FALSE(value_of(get_git_operation_record(*db, "a", "/other")));
    EXPECT_EQ(ids("/p", 10), std::vector<std::string>{"a"});
    EXPECT_EQ(ids("/repo", 10), std::vector<std::string>{"b"});
    // A claim under the wrong path returns false rather than an error, and the same rule lets "a"
    // be claimed under its project path.
    EXPECT_FALSE(value_of(claim_git_operation_recovery(*db, "b", "/p")));
    EXPECT_TRUE(value_of(claim_git_operation_recovery(*db, "a", "/p")));
}

TEST_F(GitOperationRecords, ListsNewestFirstWithIdsBreakingTies) {
    insert(record("r1", "/p", "/p", 10));
    insert(record("r2", "/p", "/p", 30));
    insert(record("r3", "/p", "/p", 20));
    insert(record("r4", "/p", "/p", 30));
    insert(record("r5", "/p", "/p", 5));
    // r2 and r4 share time 30, so the higher id, r4, comes first; r3 at 20 takes the last of the
    // three places, and r1 and r5 are cut off.
    EXPECT_EQ(ids("/p", 3), (std::vector<std::string>{"r4", "r2", "r3"}));
    // The largest unsigned limit does not fit a signed 64-bit integer, yet it must still return
    // all five rows.
    EXPECT_EQ(ids("/p", std::numeric_limits<std::uint64_t>::max()).size(), 5u);
    EXPECT_TRUE(ids("/p", 0).empty());
}

TEST_F(GitOperationRecords, RecoveryIsClaimedOnceAndOnlyFromAvailable) {
    insert(record("x", "/p", "/p", 1));
    auto failed = record("f", "/p", "/p", 2);
    failed.recovery_status = "failed";
    insert(failed);
    EXPECT_TRUE(value_of(claim_git_operation_recovery(*db, "x", "/p")));
    // The first claim left "x" at "recovering", so a second caller gets false and cannot start the
    // same recovery again.
    EXPECT_FALSE(value_of(claim_git_operation_recovery(*db, "x", "/p")));
    EXPECT_FALSE(value_of(claim_git_operation_recovery(*db, "f", "/p")));
    auto x = value_of(get_git_operation_record(*db, "x", "/p"));
    EXPECT_EQ(x->recovery_status, "recovering");
    EXPECT_FALSE(x->recovery_error);

    // Only the claimed record settles, and only once: a final status is never rewritten.
    EXPECT_FALSE(value_of(update_git_operation_recovery(*db, "f", "/p", "rejected", std::string("moved"), std::nullopt)));
    EXPECT_TRUE(value_of(update_git_operation_recovery(*db, "x", "/p", "recovered", std::nullopt, 99)));
    EXPECT_FALSE(value_of(update_git_operation_recovery(*db, "x", "/p", "failed", std::string("late"), std::nullopt)));
    EXPECT_FALSE(value_of(update_git_operation_recovery(*db, "nope", "/p", "recovered", std::nullopt, 99)));
    x = value_of(get_git_operation_record(*db, "x", "/p"));
    EXPECT_EQ(x->recovery_status, "recovered");
    // The refused "failed" update carried an error and no time; neither reached the row, so 99
    // stays and the error stays empty.
    EXPECT_EQ(x->recovered_at, 99);
    EXPECT_FALSE(x->recovery_error);
    auto f = value_of(get_git_operation_record(*db, "f", "/p"));
    EXPECT_EQ(f->recovery_status, "failed");
    EXPECT_FALSE(f->recovery_error);
}

TEST_F(GitOperationRecords, JsonFormKeepsEveryKeyWithNulls) {
    auto r = record("j", "/p", "/p", 7);
    auto j = json::Writer<GitOperationRecord>::write(r);
    ASSERT_EQ(j.size(), 19u);
    EXPECT_TRUE(j["sessionId"].is_null());
    EXPECT_TRUE(j["recoveredAt"].is_null());
    EXPECT_EQ(j["createdAt"], 7);
    // "createdAt" sorts before "id", so finding "id" first shows that the keys are not in
    // alphabetical order.
    EXPECT_EQ(j.begin().key(), "id");
}

TEST_F(GitOperationRecords, DuplicateIdIsAnInsertError) {
    insert(record("d", "/p", "/p", 1));
    auto again = insert_git_operation_record(*db, record("d", "/p", "/p", 2));
    ASSERT_FALSE(again);
    // The message names the operation that failed, so only that prefix is checked, not the
    // database's own text.
    EXPECT_NE(again.error().message().find("Insert git operation record: "), std::string::npos);
}

}  // namespace
}  // namespace ravel::test
