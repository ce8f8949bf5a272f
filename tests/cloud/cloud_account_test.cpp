#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud/cloud_account.h"
#include "cloud/cloud_fixture.h"
#include "cloud/desktop_identity.h"
#include "cloud/raw_client.h"
#include "crypto/curve25519.h"
#include "task_sync/codec.h"
#include "task_sync/domain_labels.h"

namespace ravel::cloud {
namespace {

using namespace testing;

constexpr char kStart[] = "/v1/auth/desktop/start";
constexpr char kExchange[] = "/v1/auth/desktop/exchange";
constexpr char kAccount[] = "/v1/auth/desktop/account";

// The defaults build a reply that connect accepts, and a test spoils one argument at a time.
// Arguments are pasted in without escaping, so a caller can pass a JSON escape: backslash and n in
// the domain reach the parser as a real newline. The challenge id holds an escaped quote, which
// forces the signed payload to escape it again.
std::string start_json(std::string const& browser_url = "https://cloud.test/signin",
                       std::string const& domain = "ravelthorn-desktop-registration-v1",
                       std::string const& nonce = "n-1_x", int version = 1) {
    return R"({"transaction_id":"tx1","browser_url":")" + browser_url +
           R"(","registration_challenge":{"challenge_id":"c\"1","nonce":")" + nonce + R"(","proof_domain":")" +
           domain + R"("},"auth_protocol_version":)" + std::to_string(version) + "}";
}

// A browser that follows the sign-in page back to the loopback callback.
void play_browser(CloudFixture& f, std::string* answer = nullptr) {
    // The callback keeps a reference to the fixture and the answer pointer, so both must outlive
    // the sign-in.
    f.browser = [&f, answer](std::string const& url) {
        f.opened.push_back(url);
        // The newest recorded request has to be the start request, because the port, nonce and
        // state of the callback are taken from its body.
        Json start = *parse_json(f.cloud.requests().back().body);
        auto port = start["loopback_port"].get<std::uint16_t>();
        std::string request = "GET /ravelthorn/auth/callback/" + start["callback_nonce"].get<std::string>() +
                              "?authorization_result=granted&state=" + start["state"].get<std::string>() +
                              " HTTP/1.1\r\n\r\n";
        // The exchange waits for an answer, while connect cannot use the opener's result until
        // this function returns, so the exchange runs in its own thread. Port and request are
        // copied because the locals are gone by then.
        std::thread([port, request, answer] {
            auto got = raw_exchange(port, request);
            if (answer) *answer = got;
        }).detach();
        return true;
    };
}

// A scripted reply stays in force until the same path is scripted again. FullFlow relies on this
// to connect twice, and ExchangeRefusalsStoreNothing relies on it to replace the good exchange
// reply.
void script_service(CloudFixture& f) {
    f.cloud.answer(kStart, 200, start_json());
    f.cloud.answer(kExchange, 200, exchange_json("a1", "r1", 3600));
    f.cloud.answer(kAccount, 200, R"({"account":)" + account_json() + "}");
}

TEST(CloudSignIn, FullFlow) {
    CloudFixture f;
    script_service(f);
    play_browser(f);
    auto account = f.account().connect(std::string("sign_up"));
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->account_id, kAccountId);
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0], "https://cloud.test/signin");

    auto requests = f.cloud.requests();
    // The order is start, exchange, account; the indexes below depend on it.
    ASSERT_EQ(requests.size(), 3u);
    Json start = *parse_json(requests[0].body);
    std::vector<std::string> keys;
    for (auto it = start.begin(); it != start.end(); ++it) keys.push_back(it.key());
    // The parsed object keeps the order of the text, so this pins the order of the keys on the
    // wire as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"auth_protocol_version", "code_challenge_method", "code_challenge", "state",
                                              "loopback_port", "callback_nonce", "presentation_hint"}));
    EXPECT_EQ(start["presentation_hint"], "sign_up");
    EXPECT_EQ(requests[0].header("authorization"), "");

    Json exchange = *parse_json(requests[1].body);
    EXPECT_EQ(exchange["state"], start["state"]);
    // The start request carries only the challenge, and the verifier appears first in the
    // exchange. Deriving the challenge again from the verifier shows that the two requests belong
    // together.
    EXPECT_EQ(pkce_challenge(exchange["code_verifier"].get<std::string>()), start["code_challenge"]);
    EXPECT_EQ(exchange["authorization_result"], "granted");
    auto const& reg = exchange["desktop_registration"];
    EXPECT_EQ(reg["challenge_id"], "c\"1");
    EXPECT_EQ(reg["platform"], "macos");
    // The proof verifies over the domain and the payload, not the payload alone.
    auto pub = *task_sync::decode_32_bytes(reg["identity_public_key"].get<std::string>(), "k");
    auto sig_bytes = *task_sync::decode_canonical_base64url(reg["proof"].get<std::string>(), "s");
    crypto::Signature64 sig{};
    // The array starts out zeroed and takes the decoded proof, because the verifier works on a
    // fixed 64-byte signature.
    std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
    // The payload is rebuilt from the challenge in the scripted reply and the public key that was
    // sent, so the signature must cover these very values.
    auto payload = canonical_registration_payload("c\"1", "n-1_x", reg["identity_public_key"], "macos");
    EXPECT_TRUE(crypto::ed25519_verify(pub, crypto::as_bytes(std::string(task_sync::labels::kDesktopRegistration) + payload), sig));
    EXPECT_FALSE(crypto::ed25519_verify(pub, crypto::as_bytes(payload), sig));
    EXPECT_EQ(requests[2].header("authorization"), "Bearer a1");

    EXPECT_EQ(*f.session().cloud_access_token(), "a1");  // installed, no refresh
    EXPECT_EQ(f.count("/v1/auth/desktop/refresh"), 0u);
    // The clock stands at 1000 and the token lives 3600 s, yet the expiry is 1000 + 3540 = 4540:
    // the session counts the last 60 s as already expired.
    EXPECT_EQ(*f.session().token_expiry(), std::chrono::steady_clock::time_point(std::chrono::seconds(1000 + 3540)));

    // The same identity signs every later sign-in, also after a disconnect.
    ASSERT_TRUE(f.account().disconnect());
    ASSERT_TRUE(f.account().connect(std::nullopt));
    // The first sign-in left requests 0 to 2 and disconnect sends none, so 3 is the second start
    // and 4 the second exchange.
    Json again = *parse_json(f.cloud.requests()[4].body);
    EXPECT_EQ(again["desktop_registration"]["identity_public_key"], reg["identity_public_key"]);
    // Without a hint the start request still names one, sign_in.
    EXPECT_EQ(parse_json(f.cloud.requests()[3].body)->at("presentation_hint"), "sign_in");
}

// The signature covers these exact bytes, so key order, spacing and escaping are part of the
// contract. Keys are sorted and no spaces are added; the quote and the newline in the challenge id
// come out as two-character escapes.
TEST(CloudSignIn, PayloadForm) {
    EXPECT_EQ(canonical_registration_payload("a\"b\nc", "n", "K", "macos"),
              R"({"app_version":"1.35.0","challenge_id":"a\"b\nc","display_name":"Ravelthorn Desktop",)"
              R"("identity_public_key":"K","nonce":"n","platform":"macos","proof_version":1})");
}

// Each row must fail before the page is opened and before an exchange is sent, so a bad reply
// never reaches the user's browser.
TEST(CloudSignIn, RefusalsBeforeTheBrowser) {
    struct Case {
        std::optional<std::string> hint;
        // The reply body for the start request. The two rows with a bad hint carry a good reply,
        // so the hint alone causes their refusal.
        std::string start;
        std::string error;
    };
    // Covers a protocol version other than 1, a proof domain that is not an exact match, even by
    // one trailing newline, and a nonce with = or +, which unpadded base64url does not contain.
    std::string const contract = "Ravelthorn Cloud returned an unsupported Desktop authentication contract.";
    std::string const unexpected = "Ravelthorn Cloud returned an unexpected browser URL.";
    Case const cases[] = {
        {std::string(""), start_json(), "Unsupported Ravelthorn Cloud sign-in option."},
        {std::string("signin"), start_json(), "Unsupported Ravelthorn Cloud sign-in option."},
        {std::nullopt, start_json("https://cloud.test/signin", "ravelthorn-desktop-registration-v1", "n", 2), contract},
        {std::nullopt, start_json("https://cloud.test/signin", "ravelthorn-desktop-registration-v2"), contract},
        {std::nullopt, start_json("https://cloud.test/signin", "ravelthorn-desktop-registration-v1\\n"), contract},
        {std::nullopt, start_json("https://cloud.test/signin", "ravelthorn-desktop-registration-v1", "a=b"), contract},
        {std::nullopt, start_json("https://cloud.test/signin", "ravelthorn-desktop-registration-v1", "a+b"), contract},
        {std::nullopt, start_json("http://cloud.test/signin"), unexpected},
        {std::nullopt, start_json("not a url"), "Ravelthorn Cloud returned an invalid browser URL."},
        {std::nullopt, R"({"transaction_id":"t"})", "Ravelthorn Cloud returned an invalid response."},
    };
    for (auto const& c : cases) {
        // A new fixture for each row starts with no opened pages and no recorded requests, so the
        // two checks below concern this row alone.
        CloudFixture f;
        f.cloud.answer(kStart, 200, c.start);
        EXPECT_EQ(f.account().connect(c.hint).error(), c.error) << c.start;
        EXPECT_TRUE(f.opened.empty());
        EXPECT_EQ(f.count(kExchange), 0u);
    }
    CloudFixture f;
    f.cloud.answer(kStart, 500, "");
    EXPECT_EQ(f.account().connect(std::nullopt).error(), "Ravelthorn Cloud rejected the request (HTTP 500).");
}

TEST(CloudSignIn, BrowserUrls) {
    struct Case {
        char const* url;
        bool ok;
    };
    // The host must match, and a port may be named only if it is the https default, 443. The
    // sign-up page may carry any query. The desktop-auth page takes a single tx holding a UUID, in
    // hyphenated, braced, urn or bare hex form, and a second parameter spoils it. Paths are
    // compared exactly, so a trailing slash or a capital letter is refused, as are user names and
    // fragments.
    Case const cases[] = {
        {"https://cloud.test/signup?anything=1&x", true},
        {"https://cloud.test/signin", true},
        {"https://cloud.test/desktop-auth?tx=0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"https://cloud.test/desktop-auth?tx={0F8FAD5B-D9CB-469F-A165-70867728950E}", true},
        {"https://cloud.test/desktop-auth?tx=urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"https://cloud.test/desktop-auth?tx=0f8fad5bd9cb469fa16570867728950e", true},
        {"https://cloud.test:443/signin", true},
        {"https://cloud.test/desktop-auth?tx=0f8fad5b-d9cb-469f-a165-70867728950e&y=1", false},
        {"https://cloud.test/desktop-auth?tx=nope", false},
        {"https://cloud.test:8443/signin", false},
        {"https://u@cloud.test/signin", false},
        {"https://cloud.test/signin#f", false},
        {"https://other.test/signin", false},
        {"https://cloud.test/signin/", false},
        {"https://cloud.test/SignIn", false},
        {"http://cloud.test/signin", false},
        {"javascript:alert(1)", false},
    };
    for (auto const& c : cases) EXPECT_EQ(validate_browser_url(c.url, kWebHost).has_value(), c.ok) << c.url;
}

// The first body has an empty refresh token and the second has protocol version 0. Either must
// leave the vault without a session.
TEST(CloudSignIn, ExchangeRefusalsStoreNothing) {
    for (std::string body : {exchange_json("a1", "", 3600),
                             R"({"access_token":"a","refresh_token":"r","expires_in":1,"account":)" + account_json() +
                                 R"(,"auth_protocol_version":0})"}) {
        CloudFixture f;
        script_service(f);
        f.cloud.answer(kExchange, 200, body);
        play_browser(f);
        EXPECT_EQ(f.account().connect(std::nullopt).error(), "Ravelthorn Cloud returned an invalid native session.");
        EXPECT_EQ(f.store->vault().find("session_json"), std::string::npos);
        // The device identity is stored before the exchange is judged and survives its failure, so
        // a later attempt can sign with the same key.
        EXPECT_NE(f.store->vault().find("desktop_identity"), std::string::npos);
    }
}

TEST(CloudSignIn, OneAtATime) {
    // The limits leave room for the second connect to run while the first is still waiting, yet
    // let the first one end within the test.
    CloudFixture f(CallbackTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
    script_service(f);
    std::promise<void> opened;
    f.browser = [&](std::string const&) {
        // A promise can be set once and throws the second time, so the refused second connect must
        // not reach the browser.
        opened.set_value();
        return true;  // a browser that never comes back
    };
    auto first = std::async(std::launch::async, [&] { return f.account().connect(std::nullopt); });
    // Once the browser has been opened, the first sign-in is surely under way. Without this wait
    // the second call could get in first.
    opened.get_future().wait();
    EXPECT_EQ(f.account().connect(std::nullopt).error(), "A Ravelthorn Cloud sign-in is already in progress.");
    // Collecting the result also waits for the first sign-in to end, so the browser can be
    // replaced below without a race.
    EXPECT_EQ(first.get().error(), "Ravelthorn Cloud sign-in timed out. Try again.");
    // The flag and the port are free again.
    play_browser(f);
    EXPECT_TRUE(f.account().connect(std::nullopt));
}

TEST(CloudSignIn, BrowserThatCannotStart) {
    CloudFixture f;
    script_service(f);
    // A false result from the opener has to end the sign-in with its own error instead of a
    // timeout, though the start request has already been answered.
    f.browser = [](std::string const&) { return false; };
    EXPECT_EQ(f.account().connect(std::nullopt).error(), "Could not open the Ravelthorn Cloud sign-in page.");
}

// No session is stored and no reply is scripted: the pages are built from the web host alone, so
// they open for a signed-out user too.
TEST(CloudPages, OpenAccountPages) {
    CloudFixture f;
    ASSERT_TRUE(f.account().open_devices_page());
    ASSERT_TRUE(f.account().open_account_page());
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://cloud.test/account/devices", "https://cloud.test/"}));
    f.browser = [](std::string const&) { return false; };
    EXPECT_EQ(f.account().open_devices_page().error(), "Could not open Ravelthorn Cloud Devices in your browser.");
    EXPECT_EQ(f.account().open_account_page().error(), "Could not open Ravelthorn Cloud in your browser.");
}

TEST(CloudEndpoints, SettingsValues) {
    struct Case {
        std::optional<std::string> api;
        std::optional<std::string> host;
        bool ok;
    };
    Case const cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::string("https://api.example.com"), std::string("example.com"), true},
        {std::string("http://127.0.0.1:4000"), std::string("cloud.test"), true},
        {std::string("http://[::1]:4000"), std::nullopt, true},
        {std::string("http://api.example.com"), std::nullopt, false},
        {std::string("https://api.example.com/v1"), std::nullopt, false},
        {std::nullopt, std::string("example.com:8443"), false},
        {std::nullopt, std::string("example.com/path"), false},
        {std::nullopt, std::string("user@example.com"), false},
    };
    for (auto const& c : cases) EXPECT_EQ(resolve_endpoints(c.api, c.host).has_value(), c.ok);
    // The port is kept and no slash is added at the end.
    EXPECT_EQ(resolve_endpoints(std::string("http://127.0.0.1:4000"), std::nullopt)->api_base_url,
              "http://127.0.0.1:4000");
}

}  // namespace
}  // namespace ravel::cloud
