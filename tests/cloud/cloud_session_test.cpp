/*
 * Follows a stored session through its life: loaded from the vault, refreshed with its refresh
 * token, reused until shortly before expiry and removed at sign-out. A test seeds the fake key
 * store before the first read, scripts the service's replies and moves the clock by hand. It then
 * checks what the caller gets, which requests were sent and what the vault holds, since a refresh
 * changes memory and storage together. Two tests use threads, for callers that share a refresh and
 * for a sign-out that overtakes one.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cloud/cloud_fixture.h"

namespace ravel::cloud {
namespace {

using namespace testing;

constexpr char kRefreshPath[] = "/v1/auth/desktop/refresh";

// With nothing stored, both calls are refused locally, before any request is sent.
TEST(CloudSession, SignedOutSendsNothing) {
    CloudFixture f;
    EXPECT_EQ(f.session().connected_cloud_account().error(), kConnectFirst);
    EXPECT_EQ(f.session().cloud_access_token().error(), kConnectFirst);
    EXPECT_TRUE(f.cloud.requests().empty());
}

TEST(CloudSession, UnsupportedStoredSession) {
    CloudFixture f;
    f.store->entries[{std::string(kCloudCredentialsService), "vault-v1"}] =
        dump_json(Json{{"v", 1}, {"session_json", R"({"version":2,"refresh_token":"r","account":)" + account_json() + "}"}});
    std::string const text = "Stored Cloud session is unsupported. Connect to Ravelthorn Cloud again.";
    EXPECT_EQ(f.session().connected_cloud_account().error(), text);
    EXPECT_EQ(f.session().cloud_access_token().error(), text);
    // An unreadable session is an error here too, unlike a plain signed-out state, which
    // current_account answers with success and no account.
    EXPECT_EQ(f.account().current_account().error(), text);
}

TEST(CloudSession, StoredSessionLoadsWithoutNetworkThenRefreshes) {
    CloudFixture f;
    f.store_session("r0");
    auto account = f.session().connected_cloud_account();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->account_id, kAccountId);
    // The account comes from the stored session, so it can be shown without a network.
    EXPECT_TRUE(f.cloud.requests().empty());

    f.cloud.answer(kRefreshPath, 200, exchange_json("a1", "r1", 3600));
    EXPECT_EQ(*f.session().cloud_access_token(), "a1");
    auto requests = f.cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"auth_protocol_version":1,"refresh_token":"r0"})");
    EXPECT_EQ(requests[0].header("authorization"), "");
    // The session is stored as a string inside the vault's JSON, so its quotes appear with
    // backslashes. Finding r1 shows that the new refresh token replaced r0 on disk as well.
    EXPECT_NE(f.store->vault().find(R"(\"refresh_token\":\"r1\")"), std::string::npos);

    // Reused until 3480 s after installation, refreshed from then on.
    f.clock_seconds += 3479;
    EXPECT_EQ(*f.session().cloud_access_token(), "a1");
    // With a lifetime of exactly 120 s this token is past the reuse limit as soon as it is
    // installed, so the next call refreshes although the clock stands still.
    f.cloud.answer(kRefreshPath, 200, exchange_json("a2", "r2", 120));
    f.clock_seconds += 1;
    EXPECT_EQ(*f.session().cloud_access_token(), "a2");
    // A lifetime of 120 s or less is never reused.
    f.cloud.answer(kRefreshPath, 200, exchange_json("a3", "r3", 0));
    // Even a token with lifetime 0 is handed to the caller whose refresh obtained it.
    EXPECT_EQ(*f.session().cloud_access_token(), "a3");
    EXPECT_EQ(f.count(kRefreshPath), 3u);
}

// A refused refresh must leave the stored text exactly as it was, so r0 stays available for
// another try. The rows cover an HTTP refusal, another account, empty tokens, a reply with missing
// fields and one that is not JSON.
TEST(CloudSession, RefusedRefreshesChangeNothing) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    std::string const invalid = "Ravelthorn Cloud returned an invalid native session.";
    Case const cases[] = {
        {401, "{}", "Ravelthorn Cloud rejected the request (HTTP 401)."},
        {200, exchange_json("a", "r", 3600, account_json("other")), invalid},
        {200, exchange_json("", "r", 3600), invalid},
        {200, exchange_json("a", "", 3600), invalid},
        {200, R"({"access_token":"a"})", "Ravelthorn Cloud returned an invalid response."},
        {200, "not json", "Ravelthorn Cloud returned an invalid response."},
    };
    for (auto const& c : cases) {
        CloudFixture f;
        f.store_session("r0");
        auto before = f.store->vault();
        f.cloud.answer(kRefreshPath, c.status, c.body);
        EXPECT_EQ(f.session().cloud_access_token().error(), c.error) << c.body;
        EXPECT_EQ(f.store->vault(), before);
    }
    CloudFixture f;
    f.store_session("r0");
    std::string body = exchange_json("a", "r", 3600);
    // 25 is the length of the replaced text: 21 letters and underscores, two quotes, a colon and a
    // digit.
    body.replace(body.find(R"("auth_protocol_version":1)"), 25, R"("auth_protocol_version":2)");
    f.cloud.answer(kRefreshPath, 200, body);
    EXPECT_EQ(f.session().cloud_access_token().error(), "Ravelthorn Cloud returned an invalid native session.");
}

TEST(CloudSession, TenCallersOneRefresh) {
    CloudFixture f;
    f.store_session("r0");
    // The delay keeps the first refresh open long enough for other callers to arrive while it is
    // still running.
    f.cloud.delay(std::chrono::milliseconds(50));
    f.cloud.answer(kRefreshPath, 200, exchange_json("shared", "r1", 3600));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> tokens(10);
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] { tokens[i] = f.session().cloud_access_token().value_or("failed"); });
    for (auto& t : threads) t.join();
    for (auto const& t : tokens) EXPECT_EQ(t, "shared");
    // Ten equal tokens could also come from ten refreshes with the same scripted reply; the count
    // rules that out.
    EXPECT_EQ(f.count(kRefreshPath), 1u);
}

// A reply that arrives after a sign-out must not bring the session back, either for the waiting
// caller or in the vault.
TEST(CloudSession, SignOutDuringRefreshStaysInEffect) {
    CloudFixture f;
    f.store_session("r0");
    f.cloud.delay(std::chrono::milliseconds(300));
    f.cloud.answer(kRefreshPath, 200, exchange_json("late", "r1", 3600));
    std::thread refresher([&] { EXPECT_FALSE(f.session().cloud_access_token()); });
    while (f.count(kRefreshPath) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above has seen the refresh request, and the reply is held back for 300 ms, so the
    // sign-out falls between the two.
    ASSERT_TRUE(f.account().disconnect());
    refresher.join();
    EXPECT_EQ(f.session().connected_cloud_account().error(), kConnectFirst);
    EXPECT_EQ(f.store->vault().find("session_json"), std::string::npos);
}

TEST(CloudSession, AccountRefreshKeepsTheNewestRefreshToken) {
    CloudFixture f;
    f.store_session("r0");
    f.cloud.answer(kRefreshPath, 200, exchange_json("a1", "r1", 3600));
    f.cloud.answer("/v1/auth/desktop/account", 200, R"({"account":)" + account_json(kAccountId, "Grace") + "}");
    // There is no access token yet, so this call first refreshes to a1 and then loads the account
    // with it.
    auto refreshed = f.account().refresh_account();
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->display_name, "Grace");
    auto requests = f.cloud.requests();
    EXPECT_EQ(requests.back().header("authorization"), "Bearer a1");
    // A token refresh after the account refresh's read: the vault keeps r2.
    f.clock_seconds += 4000;
    f.cloud.answer(kRefreshPath, 200, exchange_json("a2", "r2", 3600, account_json(kAccountId, "Grace")));
    ASSERT_TRUE(f.session().cloud_access_token());
    // This account was read while r1 was current. Saving it must change the account alone; writing
    // back a session copy from that time would restore the old refresh token.
    ASSERT_TRUE(f.session().save_refreshed_account(*refreshed));
    EXPECT_NE(f.store->vault().find(R"(\"refresh_token\":\"r2\")"), std::string::npos);
    // A second fixture has an empty cache, so the new name can only come from the copied store
    // entries.
    CloudFixture restarted;
    restarted.store->entries = f.store->entries;
    // The result has two layers: the outer one reports failure, the inner one is empty when nobody
    // is signed in.
    EXPECT_EQ(restarted.account().current_account()->value().display_name, "Grace");
}

TEST(CloudSession, AccountRequestFailures) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The message names the status and then advice that depends on it: wait for 503, sign in again
    // for 401, retry for 500. A 200 reply still fails if its account is empty, belongs to someone
    // else or is missing.
    Case const cases[] = {
        {503, "", "Ravelthorn Cloud could not refresh account status (HTTP 503). Ravelthorn Cloud is temporarily unavailable. Try again shortly."},
        {401, "", "Ravelthorn Cloud could not refresh account status (HTTP 401). Sign in to Ravelthorn Cloud again, then retry."},
        {500, "", "Ravelthorn Cloud could not refresh account status (HTTP 500). Try again shortly."},
        {200, R"({"account":)" + account_json("") + "}", "Ravelthorn Cloud returned an invalid native account."},
        {200, R"({"account":)" + account_json("other") + "}", "Ravelthorn Cloud returned an invalid native account."},
        {200, "[]", "Ravelthorn Cloud returned an invalid response."},
    };
    for (auto const& c : cases) {
        CloudFixture f;
        f.cloud.answer("/v1/auth/desktop/account", c.status, c.body);
        // Token and expected account id are passed in, so no stored session is needed.
        EXPECT_EQ(f.session().load_current_account("tok", kAccountId).error(), c.error);
    }
    CloudFixture f;
    f.cloud.answer("/v1/auth/desktop/account", 200, R"({"account":)" + account_json("") + "}");
    // Here the empty id in the reply equals the expected one, so a comparison alone would accept
    // it. Emptiness has to be refused separately.
    EXPECT_EQ(f.session().load_current_account("tok", "").error(), "Ravelthorn Cloud returned an invalid native account.");
}

TEST(CloudSession, DisconnectKeepsIdentitiesAndAnswersNull) {
    CloudFixture f;
    f.store->entries[{std::string(kCloudCredentialsService), "vault-v1"}] =
        dump_json(Json{{"v", 1}, {"desktop_identity", "d"}, {"session_json", stored_session_json()}});
    ASSERT_TRUE(f.account().current_account()->has_value());
    ASSERT_TRUE(f.account().disconnect());
    // Signing out again with no session left must succeed as well.
    ASSERT_TRUE(f.account().disconnect());
    EXPECT_FALSE(f.account().current_account()->has_value());
    // The device identity stays, so the next sign-in uses the same key; the session key is gone
    // rather than set to null.
    EXPECT_EQ(f.store->vault(), R"({"v":1,"desktop_identity":"d"})");
    EXPECT_EQ(f.account().refresh_account().error(), kConnectFirst);
}

// Outside the service's own JSON the keys are in camel case, and a missing display name is sent as
// null instead of being left out.
TEST(CloudSession, AccountIpcForm) {
    EXPECT_EQ(dump_json(cloud_account_ipc({"a", true, std::nullopt})),
              R"({"accountId":"a","emailVerified":true,"displayName":null})");
}

}  // namespace
}  // namespace ravel::cloud
