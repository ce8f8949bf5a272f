// The Render source against a scripted client: URLs, paging, rate-limit
// back-off, levels from labels and the error kinds.
#include "monitoring/render_source.h"

#include <gtest/gtest.h>

#include <deque>

namespace ravel::monitoring {
namespace {

// Hands out the answers in order and notes each URL before answering, so retries are recorded too.
// Once the answers run out it reports a refused connection, which turns a request too many into a
// failure. The members are mutable because get is const.
struct ScriptedClient : HttpClient {
    mutable std::deque<RenderHttpResponse> answers;
    mutable std::vector<std::string> urls;
    std::expected<RenderHttpResponse, std::string> get(std::string const& url, std::string const& bearer,
                                                      std::chrono::milliseconds) const override {
        urls.push_back(url);
        EXPECT_EQ(bearer, "key");
        if (answers.empty()) return std::unexpected(std::string("connection refused"));
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

// The space, slash and accented letter in the owner id have to be percent-encoded, and the slashes
// at the end of the base URL must not be doubled in the request. The back-off of 1 ms keeps the
// retries quick.
RenderSourceConfig config() {
    RenderSourceConfig c = render_config_of(RenderCfg{"own er/é", {"srv-1"}, {}, {"error"}}, "http://fake//");
    c.rate_limit_backoff_ms = 1;
    return c;
}

TEST(RenderSource, PagesUntilNoMoreAndReadsLevelsFromLabels) {
    ScriptedClient client;
    // The 429 is retried, and the next answer leads on to a second page. There hasMore is the
    // string "true", not a boolean, and paging ends. The text of an entry may stand under message
    // or text.
    client.answers = {
        {429, ""},
        {200, R"({"logs":[{"message":"ERROR a","labels":[{"name":"level","value":"warning"}]},{"text":""},
                 {"text":"boom","level":"critical","labels":[{"name":"level","value":"info"}]}],
                 "hasMore":true,"nextStartTime":"T1","nextEndTime":"T2"})"},
        {200, R"({"logs":[],"hasMore":"true"})"},
    };
    ScanEngine engine("prod");
    auto result = scan_render(config(), "key", "", "NOW", client, engine);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->second, "NOW");
    // Three entries came in, but the one with empty text is not counted.
    EXPECT_EQ(result->first.items_scanned, 2u);
    EXPECT_EQ(result->first.events, 2u);
    // The refused attempt, its retry and the second page make three requests.
    ASSERT_EQ(client.urls.size(), 3u);
    EXPECT_EQ(client.urls[0],
              "http://fake/v1/logs?ownerId=own%20er%2F%C3%A9&limit=100&direction=forward&resource=srv-1&type=app"
              "&level=error&endTime=NOW");
    // The second page takes both ends of its window from the reply before it, so T2 replaces NOW.
    EXPECT_EQ(client.urls[2].substr(client.urls[2].find("&level")), "&level=error&startTime=T1&endTime=T2");
    DraftList sink;
    std::move(engine).flush_into(sink);
    ASSERT_EQ(sink.drafts.size(), 2u);
    // An entry's own level beats its label, so boom is critical despite info. The other entry has
    // just the label, whose warning beats the word ERROR in the line.
    for (auto const& d : sink.drafts)
        EXPECT_EQ(d.severity, d.title == "boom" ? Severity::Critical : Severity::Warning) << d.title;
}

// Three 429 answers use up the attempts, while a 401 or 500 fails at the first. More pages
// announced without a cursor are an error too, since the scan could not go on.
TEST(RenderSource, FailuresByKind) {
    struct Case {
        std::deque<RenderHttpResponse> answers;
        std::string want;
    } const cases[] = {
        {{{429, ""}, {429, ""}, {429, ""}}, "rate-limit: Render rate limit persisted after 3 attempts"},
        {{{401, ""}}, "auth: Render rejected the API key (HTTP 401)"},
        {{{500, ""}}, "network: HTTP 500 from http://fake/v1/logs?ownerId=own%20er%2F%C3%A9&limit=100&direction="
                      "forward&resource=srv-1&type=app&level=error&endTime=NOW"},
        {{{200, "nope"}}, "parse: logs response is not JSON: "},
        {{{200, "{}"}}, "parse: logs response has no `logs` array"},
        {{{200, R"({"logs":[],"hasMore":true})"}}, "parse: hasMore=true but nextStartTime/nextEndTime missing"},
        {{}, "network: connection refused"},
    };
    for (auto const& c : cases) {
        ScriptedClient client;
        client.answers = c.answers;
        ScanEngine engine("prod");
        auto result = scan_render(config(), "key", "", "NOW", client, engine);
        ASSERT_FALSE(result) << c.want;
        // Just the start is compared, because the parser's own message follows the text about
        // invalid JSON.
        EXPECT_TRUE(result.error().display().starts_with(c.want)) << result.error().display();
    }
}

TEST(RenderSource, StopsAtThePageCapWithTheLastCursor) {
    ScriptedClient client;
    // All fifty pages promise another. A request for page 51 would find no answer and fail the
    // scan, so success shows that it stopped in time.
    for (int i = 0; i < 50; ++i)
        client.answers.push_back({200, R"({"logs":[{"text":"x"}],"hasMore":true,"nextStartTime":"S)" +
                                           std::to_string(i) + R"(","nextEndTime":"E"})"});
    ScanEngine engine("prod");
    auto result = scan_render(config(), "key", "", "NOW", client, engine);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->first.truncated);
    // The fiftieth page has i = 49. Its cursor is returned in place of NOW, so a scan that starts
    // from it does not miss the unread pages.
    EXPECT_EQ(result->second, "S49");
    EXPECT_EQ(result->first.warnings, std::vector<std::string>{"stopped after 50 pages; scan window incomplete"});
}

TEST(RenderSource, ListsServices) {
    ScriptedClient client;
    client.answers = {{200, R"([{"service":{"id":"a","name":"web","repo":"https://github.com/o/r","type":"web_service",
                                  "serviceDetails":{"url":"https://web.onrender.com"}}},{"name":"no id"},{"id":"b"}])"}};
    auto services = list_services("key", "http://fake/", client);
    ASSERT_TRUE(services);
    // The entry without a service id is dropped, while the one with nothing but an id is kept with
    // an empty name.
    ASSERT_EQ(services->size(), 2u);
    // The missing branch is written as null, type is renamed to serviceType, and the url is lifted
    // out of serviceDetails.
    EXPECT_EQ(dump_json(json::Writer<RenderService>::write((*services)[0])),
              R"({"id":"a","name":"web","repo":"https://github.com/o/r","branch":null,"serviceType":"web_service","url":"https://web.onrender.com"})");
    EXPECT_EQ((*services)[1].name, "");
    // There is one answer and it is reported as it is: a retry would have ended in a refused
    // connection instead.
    client.answers = {{429, ""}};
    EXPECT_EQ(list_services("key", "http://fake", client).error().display(), "rate-limit: Render rate limit (HTTP 429)");
}

}  // namespace
}  // namespace ravel::monitoring
