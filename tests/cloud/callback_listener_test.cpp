/*
 * Checks the loopback callback that ends a browser sign-in, first as pure text and then over real
 * sockets. The parsing test hands request text straight to parse_callback_request. The socket
 * tests bind a listener, let a second thread play the browser, and run receive_callback in the
 * test's own thread, where it blocks until it has a result or a timeout. A string filled by the
 * browser thread is read after join, since nothing else orders the two threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cloud/callback_listener.h"
#include "cloud/raw_client.h"

namespace ravel::cloud {
namespace {

using testing::raw_exchange;

// The last path segment plays the callback nonce, so a request that differs there belongs to
// another sign-in.
constexpr char kPath[] = "/ravelthorn/auth/callback/nonce123";
// The near misses in the table are built around this value: stateABD differs in one letter and
// stateAB is one letter short.
constexpr char kState[] = "stateABC";

TEST(CallbackListener, RequestLineChecks) {
    // Two refusals are told apart: a well-formed request whose path does not match gets the second
    // text, and the other refused rows get this one.
    std::string const malformed = "The browser callback was malformed.";
    std::string const other = "The browser callback was not for this sign-in request.";
    std::string const ok_query = "?authorization_result=code_1&state=stateABC";
    struct Case {
        std::string request;
        std::string error;  // empty: accepted
    };
    // The text may stop right after HTTP/1.1, without a line end or headers. Runs of spaces and
    // tabs may separate the parts, and a dot segment is resolved before the path is compared, but
    // a trailing slash makes it another path. The query must hold exactly the two known
    // parameters, in either order: a repeated state, an extra x or a missing result is refused. A
    // plus sign is refused rather than read as a space. The result may have 256 characters, and
    // 257 is one too many.
    Case const cases[] = {
        {"GET " + std::string(kPath) + ok_query + " HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"GET " + std::string(kPath) + "?state=stateABC&authorization_result=code_1 HTTP/1.1\r\n", ""},
        {"GET \t " + std::string(kPath) + ok_query + "  HTTP/1.1", ""},
        {"GET /ravelthorn/auth/./callback/nonce123" + ok_query + " HTTP/1.1\r\n", ""},
        {"GET " + std::string(kPath) + "?authorization_result=%63ode&state=stateABC HTTP/1.1\r\n", ""},
        {"GET " + std::string(kPath) + "?authorization_result=co+de&state=stateABC HTTP/1.1\r\n", malformed},
        {"POST " + std::string(kPath) + ok_query + " HTTP/1.1\r\n", malformed},
        {"get " + std::string(kPath) + ok_query + " HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + ok_query + " HTTP/1.0\r\n", malformed},
        {"GET http://127.0.0.1" + std::string(kPath) + ok_query + " HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + ok_query + "#x HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + "/" + ok_query + " HTTP/1.1\r\n", other},
        {"GET /ravelthorn/auth/callback/other" + ok_query + " HTTP/1.1\r\n", other},
        {"GET " + std::string(kPath) + ok_query + "&state=stateABC HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + ok_query + "&x=1 HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + "?state=stateABC HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + "?authorization_result=c&state= HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + "?authorization_result=c&state=stateABD HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + "?authorization_result=c&state=stateAB HTTP/1.1\r\n", malformed},
        {"GET " + std::string(kPath) + "?authorization_result=" + std::string(256, 'a') + "&state=stateABC HTTP/1.1", ""},
        {"GET " + std::string(kPath) + "?authorization_result=" + std::string(257, 'a') + "&state=stateABC HTTP/1.1", malformed},
        {"", malformed},
    };
    for (auto const& c : cases) {
        auto r = parse_callback_request(c.request, kPath, kState);
        EXPECT_EQ(r.has_value(), c.error.empty()) << c.request;
        if (!c.error.empty()) { EXPECT_EQ(r.error(), c.error) << c.request; }
    }
    // The table shows that an escaped result is accepted; this shows that it is also decoded: %63
    // is the letter c, so %63ode arrives as code.
    auto decoded = parse_callback_request("GET " + std::string(kPath) + "?authorization_result=%63ode&state=stateABC HTTP/1.1",
                                          kPath, kState);
    EXPECT_EQ(decoded->authorization_result, "code");
}

TEST(CallbackListener, BindsAHighPortAndAnswersOnce) {
    auto bind = bind_loopback_listener();
    ASSERT_TRUE(bind);
    // 49152 is the first port of the dynamic range, which ends at 65535.
    EXPECT_GE(bind->port, 49152);
    std::string answer;
    // The port is bound before this thread starts, so the client can read it from bind without
    // waiting for receive_callback.
    std::thread browser([&] {
        answer = raw_exchange(bind->port, "GET " + std::string(kPath) + "?authorization_result=abc&state=stateABC HTTP/1.1\r\n\r\n");
    });
    auto result = receive_callback(*bind, kPath, kState, "https://cloud.test/");
    browser.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->authorization_result, "abc");
    auto page = callback_success_page("https://cloud.test/");
    // This compares with the same helper that builds answers, so it would still hold if the
    // helper's headers changed. The literal text below pins the headers themselves.
    EXPECT_EQ(answer, callback_answer("200 OK", page));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                   "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                                   "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                                   "frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\n"
                                   "X-Content-Type-Options: nosniff\r\nContent-Length: "));
    EXPECT_NE(page.find("You\u2019re signed in to Ravelthorn Cloud."), std::string::npos);
    // The address given to receive_callback must end up in the link of the page the user sees.
    EXPECT_NE(page.find(R"(href="https://cloud.test/" rel="noreferrer")"), std::string::npos);
}

// A failed callback has two outcomes to check: the error handed to the caller and the HTTP answer
// sent to the browser.
TEST(CallbackListener, FailuresAndTheirAnswers) {
    struct Case {
        std::string request;
        bool close_at_once;
        std::string error;
        // An empty value leaves the answer unchecked, because any string starts with the empty
        // one.
        std::string answer_start;
    };
    Case const cases[] = {
        {"GET /wrong?authorization_result=a&state=stateABC HTTP/1.1\r\n\r\n", false,
         "The browser callback was not for this sign-in request.", "HTTP/1.1 400 Bad Request\r\n"},
        {"", true, "The browser callback was malformed.", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /\xc3 HTTP/1.1\r\n", false, "The browser callback was malformed.", ""},
    };
    for (auto const& c : cases) {
        auto bind = bind_loopback_listener();
        ASSERT_TRUE(bind);
        std::string answer;
        // The thread holds references to bind, answer and the current row, so it has to be joined
        // before this pass of the loop ends.
        std::thread browser([&] { answer = raw_exchange(bind->port, c.request, c.close_at_once); });
        auto result = receive_callback(*bind, kPath, kState, "https://cloud.test/");
        browser.join();
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
        if (!c.answer_start.empty()) {
            // The body is the same short sentence for both checked failures; the precise reason
            // goes to the caller and not to the browser.
            EXPECT_TRUE(answer.ends_with("\r\n\r\nSign-in could not be completed."));
        }
    }
}

// One listener serves both halves. Nobody connects in the first, so the sign-in itself times out;
// in the second a client connects and sends nothing, which gives a different error. The first
// timeout must therefore leave the listener usable.
TEST(CallbackListener, Timeouts) {
    auto bind = bind_loopback_listener();
    ASSERT_TRUE(bind);
    CallbackTimeouts quick{std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
    EXPECT_EQ(receive_callback(*bind, kPath, kState, "", quick).error(), "Ravelthorn Cloud sign-in timed out. Try again.");
    std::thread silent([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(bind->port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The socket stays open for 200 ms, well past the 50 ms limits. Closing it sooner could
        // end the read early, and a client that closes without sending is reported as malformed,
        // not as timed out.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
    });
    EXPECT_EQ(receive_callback(*bind, kPath, kState, "", quick).error(), "The browser callback timed out.");
    silent.join();
}

}  // namespace
}  // namespace ravel::cloud
