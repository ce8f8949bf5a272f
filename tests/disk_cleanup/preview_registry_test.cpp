/*
 * Exercises the registry that hands out cleanup preview tokens, using a clock the tests move by
 * hand. A capability is stored for a debug session id and yields a token; claiming the token uses
 * it up and gives a lease that lasts as long as the claimed value. Cancelling an id revokes its
 * stored capabilities and blocks the id for a time, unless a lease is already executing. The tests
 * depend on that order of store, claim and cancel, and on moving the clock between the steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "disk_cleanup/preview_registry.h"

namespace ravel::disk_cleanup {
namespace {

using namespace std::chrono_literals;

// An expired, used, replaced or evicted token gets this same message, so the caller cannot tell
// these cases apart.
constexpr char kExpired[] = "The cleanup preview expired or was already used; preview again";
constexpr char kCancelled[] = "cleanupCancelled: this low-disk recovery lease was cancelled";
constexpr char kInProgress[] = "cleanupInProgress: this low-disk recovery lease is already executing";

struct PreviewRegistryTest : ::testing::Test {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // The registry reads the fixture's clock through this, so changing now takes effect at its
    // next call.
    CleanupPreviewRegistry registry{[this] { return now; }};

    // Pads the number to twelve digits: id(1) is 00000000-0000-4000-8000-000000000001, a
    // well-formed UUID.
    static std::string id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
    std::string store(std::string const& debug_id) {
        CleanupPreviewCapability cap;
        cap.debug_session_id = debug_id;
        cap.issued_at = now;
        auto token = registry.store_cleanup_preview_capability(std::move(cap));
        // Not fatal: on failure the test goes on with an empty token.
        EXPECT_TRUE(token) << token.error();
        return token.value_or("");
    }
};

TEST_F(PreviewRegistryTest, ATokenServesOneClaimWithinItsLifetime) {
    std::string once = store(id(1));
    EXPECT_EQ(once.size(), 36u);
    // Surrounding spaces are tolerated. The claim is a temporary, so its lease ends with the
    // statement.
    EXPECT_TRUE(registry.claim_cleanup_preview_capability(" " + once + " "));
    EXPECT_EQ(registry.claim_cleanup_preview_capability(once).error(), kExpired);

    std::string aging = store(id(2));
    now += 600s;  // exactly the lifetime: still kept
    std::string kept = store(id(3));
    EXPECT_TRUE(registry.claim_cleanup_preview_capability(aging));
    // The second token was issued at the 600 s mark and is now 601 s old, one second past the
    // lifetime.
    now += 601s;
    EXPECT_EQ(registry.claim_cleanup_preview_capability(kept).error(), kExpired);

    std::string older = store(id(4));
    // A second preview for the same debug id replaces the first one, so the older token stops
    // working at once.
    std::string newer = store(id(4));
    EXPECT_EQ(registry.claim_cleanup_preview_capability(older).error(), kExpired);
    std::string upper = newer;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(registry.claim_cleanup_preview_capability(upper).error(), kExpired);  // parses, but is not the token
    EXPECT_EQ(registry.claim_cleanup_preview_capability("not-a-token").error(),
              "previewToken must be a valid cleanup preview token");
}

TEST_F(PreviewRegistryTest, TheEarliestIssuedCapabilityMakesRoom) {
    std::string first = store(id(0));
    // Makes the first capability strictly the oldest, so which one is evicted is not left to a
    // tie.
    now += 1s;
    // Adds 127 to the one already stored, which fills the registry to 128.
    for (int i = 1; i < 128; ++i) store(id(i));
    EXPECT_EQ(registry.capability_count(), 128u);
    store(id(500));
    EXPECT_EQ(registry.capability_count(), 128u);
    EXPECT_EQ(registry.claim_cleanup_preview_capability(first).error(), kExpired);
}

TEST_F(PreviewRegistryTest, ALeaseKeepsTheRecoveryUntilItEnds) {
    std::string token = store(id(1));
    {
        // The inner scope sets how long the lease lives; leaving it ends the execution.
        auto claimed = registry.claim_cleanup_preview_capability(token);
        ASSERT_TRUE(claimed) << claimed.error();
        EXPECT_EQ(claimed->lease.debug_session_id(), id(1));
        CleanupPreviewCapability cap;
        cap.debug_session_id = id(1);
        // A preview issued now could start a second cleanup of the same recovery, so storing is
        // refused until the lease ends.
        EXPECT_EQ(registry.store_cleanup_preview_capability(cap).error(), kInProgress);
        // A cancel while it executes changes nothing.
        auto cancel = registry.cancel_session_disk_recovery(id(1));
        ASSERT_TRUE(cancel);
        EXPECT_FALSE(cancel->cancelled);
        EXPECT_EQ(cancel->revoked_capabilities, 0u);
        EXPECT_TRUE(registry.ensure_cleanup_recovery_lease_active(id(1)));
    }
    store(id(1));  // a new preview once the execution has ended
}

TEST_F(PreviewRegistryTest, CancelRevokesAndBlocksTheRecoveryForItsLifetime) {
    std::string token = store(id(1));
    now += 700s;  // expired but not yet purged: still revoked and counted
    // The braced form must reach the same entry as the plain id, and the result names the plain
    // one.
    auto cancel = registry.cancel_session_disk_recovery("{" + id(1) + "}");
    ASSERT_TRUE(cancel) << cancel.error();
    EXPECT_EQ(cancel->debug_session_id, id(1));
    EXPECT_EQ(cancel->revoked_capabilities, 1u);
    EXPECT_TRUE(cancel->cancelled);
    EXPECT_EQ(registry.claim_cleanup_preview_capability(token).error(), kExpired);
    EXPECT_EQ(registry.ensure_cleanup_recovery_lease_active(id(1)).error(), kCancelled);
    CleanupPreviewCapability cap;
    cap.debug_session_id = id(1);
    EXPECT_EQ(registry.store_cleanup_preview_capability(cap).error(), kCancelled);
    // Cancelling an id with nothing stored succeeds and reports zero revoked.
    EXPECT_EQ(registry.cancel_session_disk_recovery(id(2))->revoked_capabilities, 0u);
    EXPECT_EQ(registry.cancel_session_disk_recovery("nope").error(), "debugSessionId must be a valid UUID");

    // The block lasts as long as a token would: at 601 s it has lapsed and the id can be used
    // again.
    now += 601s;
    EXPECT_TRUE(registry.ensure_cleanup_recovery_lease_active(id(1)));
    store(id(1));
}

}  // namespace
}  // namespace ravel::disk_cleanup
