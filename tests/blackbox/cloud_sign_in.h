// Signing the headless application in to a loopback fake of Ravelthorn
// Cloud: the system browser is a recording "xdg-open" first on PATH, and the
// test plays the browser's return to the application's loopback callback.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/fake_http_service.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {

inline std::string callback_get(std::uint16_t port, std::string const& request) {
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

/// The cloud variables and a recording browser first on PATH; the browser
/// writes each address it is asked to open into opened.
inline std::map<std::string, std::string> cloud_desktop_env(std::filesystem::path const& dir, std::string const& api_base,
                                                            std::filesystem::path const& opened) {
    std::filesystem::path const bin = dir / "bin";
    std::filesystem::create_directories(bin);
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return {{"RAVELTHORN_CLOUD_API_BASE_URL", api_base}, {"RAVELTHORN_CLOUD_WEB_HOST", "cloud.test"}, {"PATH", path}};
}

/// Connects through the recording browser and the loopback callback; the
/// command's answer is the signed-in account.
inline void sign_in(Harness& h, FakeHttpService& cloud, std::filesystem::path const& opened,
                    Json const& account = Json::parse(R"({"accountId":"acct-9","emailVerified":true,"displayName":"Ada"})")) {
    h.send_line(R"({"id": 500, "cmd": "connect_ravelthorn_cloud", "args": {"presentationHint": "sign_in"}})");
    // The browser is asked to open the sign-in page; then it comes back.
    for (int i = 0; i < 3000 && read_text(opened).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(read_text(opened), "https://cloud.test/signin\n");
    std::optional<Json> start;
    for (auto const& r : cloud.requests())
        if (r.path == "/v1/auth/desktop/start") start = Json::parse(r.body);
    ASSERT_TRUE(start);
    std::string answer = callback_get((*start)["loopback_port"].get<std::uint16_t>(),
                                      "GET /ravelthorn/auth/callback/" + (*start)["callback_nonce"].get<std::string>() +
                                          "?authorization_result=ok&state=" + (*start)["state"].get<std::string>() +
                                          " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    auto connected = h.wait_for([](Json const& j) { return j.contains("id") && j["id"] == 500; });
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["ok"], account);
}

}  // namespace ravel::test
