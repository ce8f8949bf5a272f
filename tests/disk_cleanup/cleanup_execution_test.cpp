/*
 * Runs the low-disk clean-up from preview to execution against real git checkouts and a session
 * database, with volume sizes under the test's control. Each test first builds closed sessions and
 * takes a preview, whose token then authorizes one execution. Between the two steps a test may
 * change a checkout, a session, the volume or the request, and the result must show what was
 * removed, what was skipped and why. Any execution attempt uses up the token, even one that
 * removes nothing.
 */
#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "cleanup_fixture.h"
#include "disk_cleanup/cleanup_execution.h"
#include "disk_cleanup/cleanup_preview.h"
#include "storage/session_queries.h"

namespace ravel::disk_cleanup {
namespace {

using Closed = test::CleanupFixture::Closed;

// Keeps the checkouts and token of the latest prepare call, so execute must come after it. The
// token stays here after use, which lets a test present it a second time.
struct CleanupExecutionTest : test::CleanupFixture {
    std::map<std::string, std::filesystem::path> made;
    std::string token;

    /// The checkouts; the root volume short by `short_by` bytes once the
    /// checkouts it holds are counted; a preview of them.
    void prepare(std::vector<Closed> const& sessions, std::uint64_t spare_after_big) {
        // The sessions must include one named "big", because its size sets the capacity below.
        made = closed_checkouts(sessions);
        // Removing "big" alone leaves spare_after_big bytes above the requirement.
        std::uint64_t big = worktree::directory_size_without_links(made["big"]).value();
        // Taking the root's present bytes from this capacity leaves the headroom - big +
        // spare_after_big, and removing big raises that to the headroom + spare_after_big. The
        // root's bytes are added before big is subtracted, and they include big, so the unsigned
        // sum does not wrap.
        root_volume(worktree::kMinimumSessionHeadroom + root_bytes() - big + spare_after_big);
        auto p = preview_session_disk_cleanup_inner(services(), request());
        ASSERT_TRUE(p) << p.error();
        token = p->preview_token;
    }
    std::expected<SessionDiskCleanupResult, std::string> execute(std::vector<std::string> picks,
                                                                 DiskCleanupRequest r) {
        return execute_session_disk_cleanup_inner(services(), DiskCleanupExecution{std::move(r), token, std::move(picks)});
    }
    std::expected<SessionDiskCleanupResult, std::string> execute(std::vector<std::string> picks) {
        return execute(std::move(picks), request());
    }
    // Flattens the skips to "id:code" in the order reported, so one comparison checks the
    // sessions, the codes and their order.
    static std::vector<std::string> codes(SessionDiskCleanupResult const& r) {
        std::vector<std::string> out;
        for (auto const& s : r.skipped) out.push_back(s.session_id + ":" + s.code);
        return out;
    }
};

TEST_F(CleanupExecutionTest, RemovesPicksUntilTheVolumeHasItsSpace) {
    prepare({{"big", 40000}, {"small", 1000}}, 100);
    // Picks are trimmed, and blanks and repeats drop out without a skip entry. The unknown id is
    // reported before "small", although it was picked later.
    auto r = execute({" big ", "small", "big", "", "stranger"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->removed_session_ids, std::vector<std::string>{"big"});
    EXPECT_EQ(codes(*r), (std::vector<std::string>{"stranger:notInPreview", "small:enoughSpaceAvailable"}));
    EXPECT_EQ(r->skipped[0].reason, "The session was not authorized by this cleanup preview");
    EXPECT_FALSE(std::filesystem::exists(made["big"]));
    EXPECT_TRUE(std::filesystem::exists(made["small"] / "small.bin"));
    EXPECT_TRUE(r->has_enough_space);
    EXPECT_GE(r->reclaimed_bytes, 40000u);
    // The gain in free space must equal the reclaimed bytes exactly, so the reported figures agree
    // with each other.
    EXPECT_EQ(r->available_bytes_after, r->available_bytes_before + r->reclaimed_bytes);
    EXPECT_LT(r->available_bytes_before, r->required_bytes);
    EXPECT_EQ(r->destination_path, root.string());
    // The session stays in the history; its branch stays too.
    auto rows = list_sessions(*db).value();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto const& row) { return row.id == "big" && row.status == "closed"; }));
    // Git marks a branch checked out in a linked worktree with "+". Two leading spaces therefore
    // show that the branch survives and that no worktree holds it any more.
    EXPECT_EQ(repo->git({"branch", "--list", "b-big"}), "  b-big");

    // The token served once.
    EXPECT_EQ(execute({"small"}).error(), "The cleanup preview expired or was already used; preview again");
}

TEST_F(CleanupExecutionTest, PicksChangedSinceThePreviewStay) {
    // With nothing to spare, big has to go before the requirement is met, and removing it is just
    // enough.
    prepare({{"big", 40000}, {"opened", 10}, {"twinned", 10}, {"dirtied", 10}, {"moved", 10}}, 0);
    // A second session now names the same checkout, so removing it for "twinned" would also take
    // it from "twin".
    add_session("twin", "closed", made["twinned"].string(), "b-twinned");
    test::write_text(made["dirtied"] / "scratch.txt", "new work\n");
    // Only the recorded branch changes; the checkout keeps its path and still has b-moved checked
    // out.
    ASSERT_TRUE(set_session_worktree(*db, "moved", "worktree", made["moved"].string(), "b-other"));
    DiskCleanupRequest r = request();
    // Open sessions may differ from those of the preview without the request being refused, unlike
    // the required bytes in a later test.
    r.open_session_ids = {"opened"};
    auto result = execute({"dirtied", "opened", "twinned", "moved", "big"}, r);
    ASSERT_TRUE(result) << result.error();
    // Selection skips come first, then those of the removal step.
    EXPECT_EQ(codes(*result), (std::vector<std::string>{"opened:protectedSession", "twinned:duplicateOwner",
                                                         "moved:identityChanged", "dirtied:revalidationFailed"}));
    EXPECT_EQ(result->skipped[3].reason, "The checkout now has uncommitted work");
    EXPECT_EQ(result->removed_session_ids, std::vector<std::string>{"big"});
    EXPECT_TRUE(std::filesystem::exists(made["dirtied"] / "scratch.txt"));
}

TEST_F(CleanupExecutionTest, NothingIsRemovedWhenTheSpaceIsAlreadyThere) {
    prepare({{"big", 4000}}, 0);
    // Raised to 1 TiB after the preview, so the execution has to measure the volume again rather
    // than rely on the preview's figures.
    volumes.set_capacity(test::kRootDevice, std::uint64_t{1} << 40);
    auto r = execute({"big"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(codes(*r), std::vector<std::string>{"big:enoughSpaceAvailable"});
    EXPECT_TRUE(r->removed_session_ids.empty());
    EXPECT_EQ(r->reclaimed_bytes, 0u);
    EXPECT_TRUE(std::filesystem::exists(made["big"]));
}

TEST_F(CleanupExecutionTest, AnEmptyPickStillUsesTheToken) {
    prepare({{"big", 4000}}, 0);
    auto r = execute({" ", ""});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->removed_session_ids.empty());
    EXPECT_TRUE(r->skipped.empty());
    // The volume is still short, and the call succeeds all the same: has_enough_space, not an
    // error, reports the shortage.
    EXPECT_FALSE(r->has_enough_space);
    EXPECT_EQ(execute({"big"}).error(), "The cleanup preview expired or was already used; preview again");
}

TEST_F(CleanupExecutionTest, ARequestUnlikeItsPreviewIsRefusedAndUsesTheToken) {
    prepare({{"big", 4000}}, 0);
    DiskCleanupRequest r = request();
    r.required_bytes = worktree::kMinimumSessionHeadroom * 2;
    EXPECT_EQ(execute({"big"}, r).error(), "The cleanup request no longer matches its preview; create a new preview");
    // This request matches the preview again, yet the refused attempt above has already spent the
    // token.
    EXPECT_EQ(execute({"big"}).error(), "The cleanup preview expired or was already used; preview again");
    EXPECT_TRUE(std::filesystem::exists(made["big"]));
}

TEST_F(CleanupExecutionTest, ACancelledRecoveryNeitherPreviewsNorExecutes) {
    prepare({{"big", 4000}}, 0);
    auto cancel = previews.cancel_session_disk_recovery(test::kDebugId);
    ASSERT_TRUE(cancel);
    // The one capability revoked is the preview token from prepare.
    EXPECT_EQ(cancel->revoked_capabilities, 1u);
    std::string const cancelled = "cleanupCancelled: this low-disk recovery lease was cancelled";
    // The cancellation is reported instead of the message for a used token. It also blocks a new
    // preview, since request() carries the same kDebugId that was cancelled.
    EXPECT_EQ(execute({"big"}).error(), cancelled);
    EXPECT_EQ(preview_session_disk_cleanup_inner(services(), request()).error(), cancelled);
}

}  // namespace
}  // namespace ravel::disk_cleanup
