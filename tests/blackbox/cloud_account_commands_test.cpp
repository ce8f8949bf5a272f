// The Ravelthorn Cloud account commands through the headless application:
// the service is a loopback fake named by the cloud variables, the system
// browser a recording "xdg-open" first on PATH, and the test plays the
// browser's return to the loopback callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/fake_http_service.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

std::string callback_get(std::uint16_t port, std::string const& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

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
        fs::path const bin = dir / "bin";
        fs::create_directories(bin);
        write_text(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        return {.data_dir = dir / "data",
                .home = dir / "home",
                .env = {{"RAVELTHORN_CLOUD_API_BASE_URL", cloud.base()},
                        {"RAVELTHORN_CLOUD_WEB_HOST", "cloud.test"},
                        {"PATH", path}}};
    }
};

// Connects through the recording browser and the loopback callback; the
// command's answer is the signed-in account.
void sign_in(Harness& h, FakeHttpService& cloud, fs::path const& opened) {
    h.send_line(R"({"id": 500, "cmd": "connect_ravelthorn_cloud", "args": {"presentationHint": "sign_in"}})");
    // The browser is asked to open the sign-in page; then it comes back.
    for (int i = 0; i < 3000 && read_text(opened).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(read_text(opened), "https://cloud.test/signin\n");
    Json start = Json::parse(cloud.requests().front().body);
    std::string answer = callback_get(start["loopback_port"].get<std::uint16_t>(),
                                      "GET /ravelthorn/auth/callback/" + start["callback_nonce"].get<std::string>() +
                                          "?authorization_result=ok&state=" + start["state"].get<std::string>() +
                                          " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    auto connected = h.wait_for([](Json const& j) { return j.contains("id") && j["id"] == 500; });
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["ok"], Json::parse(R"({"accountId":"acct-9","emailVerified":true,"displayName":"Ada"})"));
}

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
