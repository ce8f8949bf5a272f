#include "browser_proof/native_run_registry.h"

#include <gtest/gtest.h>

#include "process/contained_spawn.h"
#include "process/ledger_fixture.h"

namespace ravel::test {
namespace {

using browser_proof::NativeRunHandle;
using Kind = pt::SignalOutcome::Kind;

TEST(NativeRunRegistry, EmptyRegistryAnswersFalse) {
    auto registry = new_native_run_registry();
    EXPECT_EQ(registry->cancel(""), false);
    EXPECT_EQ(registry->cancel("r1"), false);
}

TEST(NativeRunRegistry, ForceOutcomes) {
    struct Case {
        pt::SignalOutcome outcome;
        std::string expected;  ///< empty: confirmed
    } const cases[] = {
        {Kind::Sent, ""},
        {Kind::AlreadyExited, ""},
        {Kind::IdentityMismatch, ""},
        {Kind::IdentityUnavailable,
         "Native Playwright identity could not be verified; shutdown was not confirmed and can be retried."},
        {Kind::GroupSignalRefused, "The native Playwright process group refused the shutdown signal; shutdown was not "
                                   "confirmed and can be retried."},
        {Kind::GracePeriodActive, "Native Playwright shutdown is still in its grace period; force-stop was not "
                                  "confirmed and can be retried."},
        {Kind::PermitExpired, "Native Playwright shutdown authority expired before force-stop was confirmed; "
                              "cancellation can be retried."},
        {pt::SignalOutcome::failed("EIO"),
         "Failed to force-stop native Playwright; cancellation can be retried: EIO"},
    };
    for (auto const& c : cases) {
        auto r = browser_proof::confirm_native_force_outcome(c.outcome);
        EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.outcome.describe();
    }
}

TEST(NativeRunRegistry, PoisonedLocksAnswerUnavailable) {
    auto registry = new_native_run_registry();
    EXPECT_THROW(registry->runs().with([](auto&) -> int { throw std::runtime_error("unwound"); }), std::runtime_error);
    EXPECT_EQ(registry->cancel("r1").error(), "Browser Proof run registry is unavailable.");

    NativeRunHandle handle;
    EXPECT_THROW(handle.ownership->with([](auto&) -> int { throw std::runtime_error("unwound"); }), std::runtime_error);
    auto fresh = new_native_run_registry();
    fresh->insert("r1", handle);
    EXPECT_EQ(fresh->cancel("r1").error(), "Browser Proof child ownership is unavailable.");
    EXPECT_TRUE(handle.cancel_requested->load());
}

TEST(NativeRunRegistry, RunWithNothingToStopIsConfirmed) {
    auto registry = new_native_run_registry();
    NativeRunHandle handle;
    registry->insert("r1", handle);
    EXPECT_EQ(registry->cancel("r1"), true);
    EXPECT_TRUE(handle.cancel_requested->load());
    EXPECT_EQ(registry->cancel("r1"), true);  // the entry stays for a retry
}

struct NativeCancel : LedgerTest {};

// A registered Playwright stand-in leading its own group with a member: the
// cancellation kills the whole group, proves it through the ledger and keeps
// the permit, so a second cancellation does not go through the ledger again.
TEST_F(NativeCancel, StopsTheWholeGroupAndKeepsThePermit) {
    Child leader = start_shell("sleep 100 >/dev/null 2>&1 & wait");
    auto registration = pt::register_process(static_cast<std::uint32_t>(leader.pid()),
                                             pt::OwnedProcessKind::BrowserProofPlaywrightGroup);
    ASSERT_TRUE(registration) << registration.error().message();
    auto tree = attach_owned_process_tree(leader);
    ASSERT_TRUE(tree) << tree.error();
    pid_t const group = tree->pgid();

    NativeRunHandle handle;
    handle.ownership->with([&](browser_proof::NativeChildOwnership& owned) {
        owned.registration = *registration;
        owned.process_tree = std::make_shared<OwnedProcessTree>(*tree);
        return 0;
    });
    auto registry = new_native_run_registry();
    registry->insert("r1", handle);

    EXPECT_EQ(registry->cancel("r1"), true);
    EXPECT_TRUE(wait_until([&] {
        reap_exited();  // members are reparented to this test, a subreaper
        return ::kill(-group, 0) != 0;
    })) << "the group outlived the cancellation";
    bool kept = *handle.ownership->with([](auto& owned) { return owned.shutdown_permit.has_value(); });
    EXPECT_TRUE(kept);
    EXPECT_EQ(registry->cancel("r1"), true);
    reap_exited();
}

TEST_F(NativeCancel, RegistrationWithoutTreeIsNotConfirmed) {
    Child leader = start_shell("sleep 100");
    auto registration = pt::register_process(static_cast<std::uint32_t>(leader.pid()),
                                             pt::OwnedProcessKind::BrowserProofPlaywrightGroup);
    ASSERT_TRUE(registration) << registration.error().message();
    NativeRunHandle handle;
    handle.ownership->with([&](auto& owned) {
        owned.registration = *registration;
        return 0;
    });
    auto registry = new_native_run_registry();
    registry->insert("r1", handle);
    EXPECT_EQ(registry->cancel("r1").error(),
              "Native Playwright process-tree authority is unavailable; cancellation can be retried.");
    bool kept = *handle.ownership->with([](auto& owned) { return owned.shutdown_permit.has_value(); });
    EXPECT_FALSE(kept);
    reap_exited();
}

}  // namespace
}  // namespace ravel::test
