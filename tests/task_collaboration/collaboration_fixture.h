// A signed-in cloud session over the fake service, with the task-sync
// identity store beside it.
#pragma once

#include <string>

#include "cloud/cloud_fixture.h"
#include "task_collaboration/collaboration_context.h"
#include "task_collaboration/identity_store.h"

namespace ravel::task_collaboration::testing {

inline constexpr char kAccount[] = "acct-1";
inline constexpr char kDevice[] = "0b9e8f5e-3a52-4c1c-9a39-2f4f1e6c7d10";
inline constexpr char kProject[] = "6d3c1f2a-8b7e-4d5c-9e1f-0a2b3c4d5e6f";

/// A fixture with a stored session whose token refresh the fake answers.
struct CollaborationFixture : cloud::testing::CloudFixture {
    TaskSyncIdentityStore identities{*services->vault};
    CollaborationContext context{*services->session, identities};
    std::string account_id;

    explicit CollaborationFixture(std::string account = kAccount) : account_id(std::move(account)) {
        auto const account_json = cloud::testing::account_json(account_id);
        store->entries[{std::string(cloud::kCloudCredentialsService), "vault-v1"}] = dump_json(
            Json{{"v", 1},
                 {"session_json", R"({"version":1,"refresh_token":"r0","account":)" + account_json + "}"}});
        cloud.answer("/v1/auth/desktop/refresh", 200, cloud::testing::exchange_json("token-1", "r1", 3600, account_json));
    }
    CloudRequestTarget target() const { return context.target("token-1"); }
    /// Stores an identity for the account, registered as device when given.
    TaskSyncIdentity store_identity(std::optional<std::string> device = std::string(kDevice)) {
        TaskSyncIdentity identity;
        identity.device_id = std::move(device);
        identity.signing_secret.fill(7);
        identity.wrapping_secret.fill(9);
        EXPECT_TRUE(identities.save_identity_bundle(account_id, identity));
        return identity;
    }
    std::vector<test::RecordedRequest> requests_to(std::string const& path) {
        std::vector<test::RecordedRequest> out;
        for (auto const& r : cloud.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

}  // namespace ravel::task_collaboration::testing
