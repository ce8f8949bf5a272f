// The Ravelthorn Cloud account commands through the headless application:
// the service is a loopback fake named by the cloud variables, the system
// browser a recording "xdg-open" first on PATH, and the test plays the
// browser's return to the loopback callback.
#include <gtest/gtest.h>

#include <thread>

#include "blackbox/cloud_sign_in.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// A fake cloud with a signed-in answer set, a recording browser first on
// PATH, and the headless application pointed at both.
struct CloudDesktop {
    TempDir dir;
    FakeHttpService cloud;
    fs::path opened = dir / "opened.txt";
    Harness h{options()};

    Harness::Options options() {
        std::string const account = R"({"account_id":"acct-9","email_verified":true,"display_name":"Ada"})";
        cloud.answer("/v1/auth/desktop/start", 200,
                     R"({"transaction_id":"tx","browser_url":"https://cloud.test/signin","registration_challenge":)"
                     R"({"challenge_id":"c1","nonce":"n1","proof_domain":"ravelthorn-desktop-registration-v1"},)"
                     R"("auth_protocol_version":1})");
        cloud.answer("/v1/auth/desktop/exchange", 200,
                     R"({"access_token":"secret-access","refresh_token":"secret-refresh","expires_in":3600,"account":)" +
                         account + R"(,"auth_protocol_version":1})");
        cloud.answer("/v1/auth/desktop/account", 200, R"({"account":)" + account + "}");
        return {.data_dir = dir / "data", .home = dir / "home", .env = cloud_desktop_env(dir.path(), cloud.base(), opened)};
    }
};

TEST(CloudAccountBlackBox, SignInShowRefreshOpenAndDisconnect) {
    CloudDesktop desktop;
    Harness& h = desktop.h;
    FakeHttpService& cloud = desktop.cloud;
    fs::path const& dir = desktop.dir.path();
    fs::path const& opened = desktop.opened;
    EXPECT_EQ(h.call("get_ravelthorn_cloud_account")["ok"], nullptr);
    EXPECT_EQ(h.call("refresh_ravelthorn_cloud_account")["err"],
              "Connect to Ravelthorn Cloud before using collaboration.");
    EXPECT_EQ(h.call("connect_ravelthorn_cloud", Json{{"presentationHint", "later"}})["err"],
              "Unsupported Ravelthorn Cloud sign-in option.");

    sign_in(h, cloud, opened);

    EXPECT_EQ(h.call("get_ravelthorn_cloud_account")["ok"]["accountId"], "acct-9");
    EXPECT_EQ(h.call("refresh_ravelthorn_cloud_account")["ok"]["displayName"], "Ada");
    EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer secret-access");
    EXPECT_TRUE(h.call("open_ravelthorn_cloud_devices").contains("ok"));
    EXPECT_TRUE(h.call("open_ravelthorn_cloud_account").contains("ok"));
    for (int i = 0; i < 3000 && read_text(opened).find("account/devices") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(read_text(opened).find("https://cloud.test/account/devices\n"), std::string::npos);
    EXPECT_EQ(h.call("disconnect_ravelthorn_cloud")["ok"], nullptr);
    EXPECT_EQ(h.call("get_ravelthorn_cloud_account")["ok"], nullptr);
    EXPECT_EQ(h.close_and_wait(), 0);

    // Nothing secret lies in the clear in the data directory or the log.
    for (auto const& entry : fs::recursive_directory_iterator(dir / "data")) {
        if (!entry.is_regular_file()) continue;
        auto text = read_text(entry.path());
        EXPECT_EQ(text.find("secret-refresh"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("secret-access"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(h.stderr_text().find("secret-"), std::string::npos);
}

// The three commands of task-sync devices, keys and member removal answer
// through the application: a key request registers this desktop first.
TEST(CloudAccountBlackBox, TaskShareKeyCommands) {
    CloudDesktop desktop;
    Harness& h = desktop.h;
    std::string const project = "6d3c1f2a-8b7e-4d5c-9e1f-0a2b3c4d5e6f";
    std::string const member = "0b000000-0000-4000-8000-000000000000";
    EXPECT_EQ(h.call("request_ravelthorn_cloud_task_share_key", Json{{"sharedProjectId", project}})["err"],
              "Connect to Ravelthorn Cloud before using collaboration.");
    EXPECT_EQ(h.call("complete_ravelthorn_cloud_task_share_pending_connections",
                     Json{{"sharedProjectId", "NOT-A-UUID"}})["err"],
              "Task-sync identifiers must be canonical lowercase UUIDs.");
    sign_in(h, desktop.cloud, desktop.opened);

    desktop.cloud.answer("/v1/task-sync/devices/challenges", 200, R"({"challenge_id":"c","nonce":"n","expires_at":"e"})");
    desktop.cloud.answer("/v1/task-sync/devices", 200, R"({"device_id":"5f0c2b1e-9d8a-4e7b-8c6d-1a2b3c4d5e6f"})");
    desktop.cloud.answer("/v1/task-shares/" + project + "/key-requests", 200,
                         R"({"state":"verification_pending","key_epoch":3})");
    EXPECT_EQ(h.call("request_ravelthorn_cloud_task_share_key", Json{{"sharedProjectId", project}})["ok"],
              Json::parse(R"({"state":"verification_pending","keyEpoch":3})"));
    EXPECT_EQ(desktop.cloud.requests().back().body, R"({"device_id":"5f0c2b1e-9d8a-4e7b-8c6d-1a2b3c4d5e6f"})");

    // No local binding of that board on this desktop.
    EXPECT_EQ(h.call("complete_ravelthorn_cloud_task_share_pending_connections", Json{{"sharedProjectId", project}})["err"],
              "This shared-board binding is not stored locally.");
    desktop.cloud.answer("/v1/task-sync/devices/capabilities", 200, R"({"supported_protocol_versions":["task-sync-v2"]})");
    auto removal = h.call("remove_ravelthorn_cloud_task_share_v2_member",
                          Json{{"sharedProjectId", project}, {"memberAccountId", member}});
    // The removal first brings the board up to date, which needs its binding here.
    EXPECT_EQ(removal["err"], "This Ravelthorn installation has no local binding for that shared board.") << removal.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
