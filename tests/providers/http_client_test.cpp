/*
 * Drives the blocking HTTP client against a fake server inside the test process and checks both
 * sides: the response or error the caller gets, and the requests the server recorded. Each test
 * scripts the server's answers first, then builds a request from its base address and performs it.
 * The cases cover streamed bodies, error bodies, cancellation from a second thread, and the
 * encoding of methods and forms.
 */
#include "providers/http_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/fake_stream_service.h"

namespace ravel::providers {
namespace {

using namespace std::chrono_literals;

HttpRequest request_to(test::FakeStreamService const& service, std::string const& path) {
    HttpRequest r;
    r.url = service.base() + path;
    return r;
}

// On success the body goes to the callback alone, so the response's own body stays empty while the
// status is still reported.
TEST(PerformHttp, HandsASuccessfulBodyOnChunkByChunk) {
    test::FakeStreamService service;
    service.stream("/s", {"data: a\n", "data: b\n", "data: c\n"});
    HttpRequest r = request_to(service, "/s");
    std::vector<std::string> chunks;
    r.on_body = [&](std::string_view chunk) {
        chunks.emplace_back(chunk);
        // Returning true asks for the transfer to go on.
        return true;
    };
    auto response = perform_http(r);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());
    std::string joined;
    // The pieces are joined before comparing because chunk boundaries on a network stream need not
    // match the server's writes; only the order and the bytes are fixed.
    for (auto const& c : chunks) joined += c;
    EXPECT_EQ(joined, "data: a\ndata: b\ndata: c\n");
    EXPECT_FALSE(response->aborted);
}

TEST(PerformHttp, AnErrorBodyIsReadWholeEvenWhenStreamingWasAsked) {
    test::FakeStreamService service;
    service.answer("/e", 401, R"({"error":"no"})");
    HttpRequest r = request_to(service, "/e");
    bool called = false;
    // The assignment both records the call and returns true, so an unexpected call would not also
    // stop the transfer and blur the result.
    r.on_body = [&](std::string_view) { return called = true; };
    auto response = perform_http(r);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, R"({"error":"no"})");
    EXPECT_FALSE(called);
}

TEST(PerformHttp, RaisingTheAbortEndsAStalledStreamAtOnce) {
    test::FakeStreamService service;
    service.stream("/s", {"data: first\n"}, /*stall=*/true);
    HttpRequest r = request_to(service, "/s");
    // The server stalls without ending the stream, so the transfer must stay open until the abort
    // arrives. A zero limit must therefore not act as an immediate timeout.
    r.time_limit = 0ms;
    r.connect_time_limit = 5s;
    r.abort = std::make_shared<HttpAbort>();
    // The callback runs during the transfer while the canceller polls the same string from its own
    // thread, so both take this lock.
    std::mutex mutex;
    std::string received;
    r.on_body = [&](std::string_view chunk) {
        std::lock_guard lock(mutex);
        received.append(chunk);
        return true;
    };
    std::thread canceller([&] {
        ASSERT_TRUE(service.wait_stalled(1));
        // The server has written its first chunk; raise the abort once the
        // client has handed it on, so the abort meets a stalled transfer.
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (!received.empty()) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        r.abort->raise();
    });
    auto start = std::chrono::steady_clock::now();
    auto response = perform_http(r);
    // Joining comes before the assertions because a failed ASSERT returns from the test, and
    // destroying a joinable thread would terminate the process. It also makes reading `received`
    // without the lock correct.
    canceller.join();
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_TRUE(response->aborted);
    EXPECT_EQ(received, "data: first\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The request still holds the raised switch. A transfer cut short midway is a response marked
    // aborted, whereas one that never started is an error of kind Aborted.
    auto again = perform_http(r);
    ASSERT_FALSE(again) << "a raised switch ends a later transfer at its start";
    EXPECT_EQ(again.error().kind, HttpFailure::Kind::Aborted);
}

TEST(PerformHttp, SendsEveryMethodAndMultipartForms) {
    test::FakeStreamService service;
    for (auto const* method : {"PUT", "DELETE", "HEAD"}) {
        HttpRequest r = request_to(service, "/m");
        r.method = method;
        r.read_body = HttpRequest::BodyRead::Never;
        auto response = perform_http(r);
        ASSERT_TRUE(response) << method << ": " << response.error().text;
    }
    HttpRequest form = request_to(service, "/form");
    form.method = "POST";
    // The explicit length of 10 covers RIFF, the zero byte and the five letters after it. Without
    // it the string would end at the zero byte, and the test could not show that binary content
    // survives.
    form.multipart = std::vector<FormPart>{{"file", std::string("RIFF\0bytes", 10), "chunk.wav", "audio/wav"},
                                           {"model", "whisper", std::nullopt, std::nullopt}};
    ASSERT_TRUE(perform_http(form));
    auto requests = service.requests();
    // Three bodiless methods plus the form make four. Requests are recorded in sending order, and
    // the check guards the indexing below.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[2].method, "HEAD");
    ASSERT_EQ(requests[3].files.size(), 1u);
    EXPECT_EQ(requests[3].files[0].filename, "chunk.wav");
    EXPECT_EQ(requests[3].files[0].content_type, "audio/wav");
    EXPECT_EQ(requests[3].files[0].content, std::string("RIFF\0bytes", 10));
    EXPECT_EQ(requests[3].fields.at("model"), "whisper");
}

}  // namespace
}  // namespace ravel::providers
