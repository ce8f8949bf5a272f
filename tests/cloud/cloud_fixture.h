// A cloud session wired to a fake key store, a fake service and a clock the
// test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "cloud/cloud_services.h"
#include "cloud/fake_key_store.h"
#include "json/json.h"
#include "support/fake_http_service.h"

namespace ravel::cloud::testing {

// The account the default replies describe; tests of a mismatch pass another id.
inline constexpr char kAccountId[] = "acct-1";
inline constexpr char kWebHost[] = "cloud.test";

// Both values are pasted in as they are, so they must not need JSON escaping.
inline std::string account_json(std::string const& id = kAccountId, std::string const& name = "Ada") {
    return R"({"account_id":")" + id + R"(","email_verified":true,"display_name":")" + name + R"("})";
}

// The account is JSON text for an object, not a quoted string, and expires_in counts seconds.
inline std::string exchange_json(std::string const& access, std::string const& refresh, int expires_in,
                                 std::string const& account = account_json()) {
    return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
           R"(","expires_in":)" + std::to_string(expires_in) + R"(,"account":)" + account +
           R"(,"auth_protocol_version":1})";
}

// A stored session holds no access token, so a loaded one must refresh before it can make an
// authorized request.
inline std::string stored_session_json(std::string const& refresh = "r0", std::string const& account = account_json()) {
    return R"({"version":1,"refresh_token":")" + refresh + R"(","account":)" + account + "}";
}

/// The services of one test over fakes.
struct CloudFixture {
    test::FakeHttpService cloud;
    /// The API address requests go to; this fixture's own service when empty.
    std::string api_base;
    // Atomic, because the services may read the clock from other threads while the test moves it.
    std::atomic<std::int64_t> clock_seconds{1000};
    std::unique_ptr<FakeKeyStore> owned_store = std::make_unique<FakeKeyStore>();
    // Keeps the store reachable after the constructor has moved its ownership into the services,
    // and must be declared after owned_store, from which it is set.
    FakeKeyStore* store = owned_store.get();
    std::vector<std::string> opened;
    // Called through the fixture each time, so a test may replace it after construction.
    std::function<bool(std::string const&)> browser = [this](std::string const& url) {
        opened.push_back(url);
        return true;
    };
    // Declared last and so released first, while the members its callbacks use still exist.
    std::shared_ptr<CloudServices> services;

    explicit CloudFixture(CallbackTimeouts timeouts = {}) {
        services = make_cloud_services(
            std::move(owned_store), [this] {
                return std::optional<CloudEndpoints>(CloudEndpoints{api_base.empty() ? cloud.base() : api_base, kWebHost});
            },
            [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_seconds.load())); },
            [this](std::string const& url) { return browser(url); }, timeouts);
    }
    CloudSession& session() { return *services->session; }
    CloudAccountService& account() { return *services->account; }
    // Writes past the vault, which caches its first load, so call this before anything reads the
    // session.
    void store_session(std::string const& refresh = "r0", std::string const& account = account_json()) {
        store->entries[{std::string(kCloudCredentialsService), "vault-v1"}] =
            dump_json(Json{{"v", 1}, {"session_json", stored_session_json(refresh, account)}});
    }
    std::size_t count(std::string const& path) {
        std::size_t n = 0;
        for (auto const& r : cloud.requests()) n += r.path == path;
        return n;
    }
};

}  // namespace ravel::cloud::testing
