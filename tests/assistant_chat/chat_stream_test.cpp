/*
 * Runs whole assistant chats against a loopback server and checks what each leaves behind: the
 * events sent to the window, the HTTP request, the row in the API log and the registry of cancel
 * flags. The fake service replays scripted chunks, which may split lines, break off or stall.
 * Stalled streams let the cancel tests act while a chat is certainly running. Chats of one
 * assistant share an event name, so tests read the latest payload or sort payloads by their text.
 */
#include "assistant_chat/chat_stream.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "app_state/app_state.h"
#include "json/json.h"
#include "settings/settings_store.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/fake_shell.h"
#include "support/fake_stream_service.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::assistant_chat {
namespace {

namespace ap = providers;
using test::FakeStreamService;

// A chat against a loopback stand-in of every provider, with the API call
// log on an in-memory database and the settings of a temporary directory.
struct ChatTest : ::testing::Test {
    test::TempDir dir;
    FakeStreamService service;
    test::FakeShell shell;
    std::shared_ptr<Database> db = [] {
        auto conn = sqlite::Connection::open_memory();
        EXPECT_TRUE(conn);
        // The migrator works on the connection in place, so the schema is finished before the
        // connection moves into the database. The table must exist before its missing columns can
        // be added.
        storage::Migrator m(*conn);
        storage::schema::create_api_logs(m);
        EXPECT_TRUE(storage::schema::add_missing_api_log_columns(m));
        return std::make_shared<Database>(std::move(*conn));
    }();
    AppState state{db};
    // Members are initialised in declaration order: this initialiser calls service.base(), so the
    // service has to stay declared above it, as db does above state.
    ap::ServiceEndpoints endpoints = [this] {
        ap::ServiceEndpoints e;
        for (auto name : {ap::endpoint::kAnthropic, ap::endpoint::kOpenAi, ap::endpoint::kGemini, ap::endpoint::kOpenRouter})
            e.set(name, service.base());
        return e;
    }();

    // The variable is set before settings_path() is called, so that the settings land in the
    // test's own directory.
    void SetUp() override {
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        AppSettings settings;
        settings.model_pricing["gpt-5-mini"] = ModelPricing{3.0, 15.0};
        ASSERT_TRUE(persist_wire_settings_at_path(settings_path(), settings));
    }
    // Without this, later tests in the process would inherit a path to a directory that is removed
    // with the fixture.
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    ChatRequest request(std::string provider, std::string model = "m") {
        ChatRequest r;
        r.assistant_id = "asst-1";
        r.provider = std::move(provider);
        r.api_key = "sk-secret";
        r.model = std::move(model);
        r.system_prompt = "sys";
        r.messages = {ChatMessage{"user", std::string("hi")}};
        return r;
    }

    std::expected<void, std::string> chat(ChatRequest r) { return run_assistant_chat(state, shell, std::move(r), endpoints); }

    std::vector<Json> payloads() {
        std::vector<Json> out;
        for (auto const& e : shell.events("assistant-stream-asst-1")) out.push_back(e.payload);
        return out;
    }

    std::vector<std::string> log_rows() {
        // Declared before the statement and so destroyed after it: the database stays locked as
        // long as the query is in use.
        auto guard = db->lock();
        // In SQL, joining with NULL gives NULL, so a row without an error message needs the
        // coalesce to be readable. The cost is printed with four decimals to keep the comparison
        // stable.
        auto stmt = guard->conn().prepare(
            "SELECT provider || '|' || model || '|' || session_id || '|' || correlation_kind || '|' || feature || '|' "
            "|| input_tokens || '|' || output_tokens || '|' || printf('%.4f', cost_usd) || '|' || cost_usd_known || '|' "
            "|| outcome || '|' || success || '|' || coalesce(error_message, '-') FROM api_logs ORDER BY rowid");
        std::vector<std::string> out;
        while (*stmt->step()) out.push_back(stmt->column_text(0));
        return out;
    }
};

TEST_F(ChatTest, OpenAiLinesAreHandledAsTheirLineFeedsArrive) {
    // The chunks cut lines at awkward places: the second ends inside a JSON object that the third
    // completes. A carriage return before the line feed is tolerated. "data:" without a space is
    // ignored, an empty delta emits no event, and the last line is dropped because its line feed
    // never arrives.
    service.stream("/v1/chat/completions",
                   {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n",
                    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\ndata: {\"choices\":[{\"del",
                    "ta\":{\"content\":\" world\"}}]}\n",
                    "data:{\"choices\":[{\"delta\":{\"content\":\"no space\"}}]}\n",
                    "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
                    "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":9}}\n",
                    "data: [DONE]\n",
                    "data: {\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":500}}\n",
                    "data: {\"choices\":[{\"delta\":{\"content\":\"unfinished\"}}]}"});
    auto r = request("openai", "gpt-5-mini");
    r.max_tokens = 1000;
    // The level is mapped for this provider, not copied: "high" is sent as reasoning_effort
    // "medium" in the body below.
    r.thinking = "high";
    ASSERT_TRUE(chat(r));

    auto events = payloads();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(dump_json(events[0]), R"({"type":"delta","text":"Hel"})");
    EXPECT_EQ(dump_json(events[2]), R"({"type":"delta","text":" world"})");
    // Reading goes on after [DONE], and later usage replaces earlier usage, so 1000 and 500 stand
    // instead of 7 and 9.
    EXPECT_EQ(dump_json(events[3]), R"({"type":"done","content":"Hello world","inputTokens":1000,"outputTokens":500})");

    auto sent = service.requests().at(0);
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-secret");
    EXPECT_EQ(sent.body,
              R"({"model":"gpt-5-mini","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],)"
              R"("stream":true,"stream_options":{"include_usage":true},"max_completion_tokens":1000,"reasoning_effort":"medium"})");
    // The cost follows from the prices set in SetUp, taken per million tokens: 1000 × 3 /
    // 1,000,000 + 500 × 15 / 1,000,000 = 0.003 + 0.0075 = 0.0105.
    EXPECT_EQ(log_rows(), std::vector<std::string>{"openai|gpt-5-mini|asst-1|session|unknown|1000|500|0.0105|1|ok|1|-"});
    EXPECT_TRUE(state.assistant_chat_cancels.lock()->empty());
}

TEST_F(ChatTest, AnthropicNamedEventsAndGeminiFirstParts) {
    // An event name applies to the next data line and is then cleared, so the two data lines
    // without a fresh name add no text. Input tokens come from message_start, output tokens from
    // message_delta.
    service.stream("/v1/messages",
                   {"event: message_start\n",
                    "data: {\"message\":{\"usage\":{\"input_tokens\":12}}}\n",
                    "data: {\"delta\":{\"text\":\"ignored: no event before it\"}}\n",
                    "event: content_block_delta\n",
                    "data: {\"delta\":{\"text\":\"A\"}}\n",
                    "data: {\"delta\":{\"text\":\"cleared after the first data line\"}}\n",
                    "event: message_delta\n", "data: {\"usage\":{\"output_tokens\":3}}\n",
                    "event: error\n", "data: {\"error\":{\"message\":\"overloaded\"}}\n"});
    ASSERT_TRUE(chat(request("anthropic")));
    EXPECT_EQ(dump_json(payloads().back()), R"({"type":"done","content":"A","inputTokens":12,"outputTokens":3})");
    auto sent = service.requests().at(0);
    EXPECT_EQ(sent.header("x-api-key"), "sk-secret");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    // The request sets no token limit, so the default of 8192 is sent.
    EXPECT_NE(sent.body.find(R"("max_tokens":8192)"), std::string::npos) << sent.body;

    service.stream("/v1beta/models/gem-1:streamGenerateContent",
                   {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"one\"},{\"text\":\"two\"}]}}],"
                    "\"usageMetadata\":{\"promptTokenCount\":4,\"candidatesTokenCount\":2}}\n"});
    auto g = request("gemini", "gem-1");
    g.thinking = "high";
    ASSERT_TRUE(chat(g));
    // Just the first part's text is used, so "two" does not appear.
    EXPECT_EQ(dump_json(payloads().back()), R"({"type":"done","content":"one","inputTokens":4,"outputTokens":2})");
    auto gemini = service.requests().at(1);
    EXPECT_EQ(gemini.target, "/v1beta/models/gem-1:streamGenerateContent?alt=sse");
    EXPECT_EQ(gemini.header("x-goog-api-key"), "sk-secret");
    // The thinking level set above leaves no trace in the Gemini body.
    EXPECT_EQ(gemini.body, R"({"system_instruction":{"parts":[{"text":"sys"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
}

TEST_F(ChatTest, FailuresAreEmittedAnsweredAndLogged) {
    struct Case {
        std::string provider;
        std::string error;
    };
    service.answer("/v1/chat/completions", 401, R"({"error":{"message":"bad key"}})");
    // An HTML error page is reduced to its trimmed title, while the JSON body of the 401 is quoted
    // whole.
    service.answer("/api/v1/chat/completions", 502,
                   "<!DOCTYPE html><html><head><title>  Bad gateway  </title></head></html>", "text/html");
    // Provider names are case-sensitive: "OpenAI" is unknown and fails before a request is made,
    // yet it is emitted and logged like the other failures.
    Case const cases[] = {
        {"OpenAI", "Unknown provider: OpenAI"},
        {"openai", R"(OpenAI API error 401 Unauthorized: {"error":{"message":"bad key"}})"},
        {"openrouter", "OpenRouter API error 502 Bad Gateway: Provider returned error page (Bad gateway)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.provider);
        auto result = chat(request(c.provider));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(payloads().back()["type"], "error");
        EXPECT_EQ(payloads().back()["message"], c.error);
    }
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u) << "an unknown provider sends nothing";
    EXPECT_EQ(requests[1].header("HTTP-Referer"), "https://ravelthorn.dev");
    EXPECT_EQ(requests[1].header("X-Title"), "Ravelthorn");
    auto rows = log_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "OpenAI|m|asst-1|session|unknown|0|0|0.0000|0|error|0|Unknown provider: OpenAI");
    // The key is part of the request, so the rows are searched to show that it does not reach the
    // log.
    for (auto const& row : rows) EXPECT_EQ(row.find("sk-secret"), std::string::npos);

    // The connection breaks after one delta. The text already sent to the window stays there, and
    // an error event follows it instead of "done".
    service.stream("/v1/messages", {"event: content_block_delta\n", "data: {\"delta\":{\"text\":\"partial\"}}\n"},
                   FakeStreamService::StreamEnd::Break);
    auto broken = chat(request("anthropic"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Stream read error: ")) << broken.error();
    auto events = payloads();
    EXPECT_EQ(events[events.size() - 2]["type"], "delta");
    EXPECT_EQ(events.back()["type"], "error");
}

TEST_F(ChatTest, ACancelEndsTheStreamWithTheTextSoFar) {
    service.stream("/v1/chat/completions", {"data: {\"choices\":[{\"delta\":{\"content\":\"so far\"}}]}\n"},
                   /*stall=*/true);
    std::expected<void, std::string> result;
    std::thread running([&] { result = chat(request("openai")); });
    // Two waits precede the cancel: the service has sent its text and stalled, and the chat has
    // emitted the delta. With the first alone, the cancel could come before the text was handled,
    // and "so far" might be missing.
    ASSERT_TRUE(service.wait_stalled(1));
    ASSERT_TRUE(shell.wait_for_events("assistant-stream-asst-1", 1));
    cancel_assistant_chat(state, "asst-1");
    // The result is written by the other thread, so it may be read only after the join.
    running.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(dump_json(payloads().back()), R"({"type":"cancelled","content":"so far"})");
    // A cancel by the user is not a failure: the row says ok, with zero tokens because no usage
    // arrived.
    EXPECT_EQ(log_rows().back(), "openai|m|asst-1|session|unknown|0|0|0.0000|0|ok|1|-");
    EXPECT_TRUE(state.assistant_chat_cancels.lock()->empty());
    cancel_assistant_chat(state, "asst-1");  // nothing runs any more: no effect
}

TEST_F(ChatTest, ANewerChatOfTheSameAssistantEndsTheOlderOne) {
    service.stream("/v1/chat/completions", {"data: {\"choices\":[{\"delta\":{\"content\":\"old\"}}]}\n"},
                   /*stall=*/true);
    std::expected<void, std::string> first;
    std::thread older([&] { first = chat(request("openai")); });
    ASSERT_TRUE(shell.wait_for_events("assistant-stream-asst-1", 1));  // the older chat streams
    // The newer chat uses another provider, so its script has its own path and does not replace
    // the one the older chat is reading.
    service.stream("/v1/messages", {"event: content_block_delta\n", "data: {\"delta\":{\"text\":\"new\"}}\n"}, true);
    std::expected<void, std::string> second;
    std::thread newer([&] { second = chat(request("anthropic")); });
    // The service still stalls, so the older chat can return only because the newer one cancelled
    // it.
    older.join();
    ASSERT_TRUE(first);
    auto newer_streams = [&] {
        for (auto const& p : payloads())
            if (p.value("text", "") == "new") return true;
        return false;
    };
    ASSERT_TRUE(test::eventually(newer_streams));
    {
        // The block ends before the stream is released. The newer chat has to lock the registry to
        // remove its entry, so holding the lock through the join would leave both sides waiting.
        auto registry = state.assistant_chat_cancels.lock();
        ASSERT_EQ(registry->size(), 1u) << "the older chat leaves the newer one's entry alone";
        EXPECT_FALSE(registry->begin()->second->raised());
    }
    // Ends the stall, so the newer stream finishes normally and the chat reports "done".
    service.release();
    newer.join();
    ASSERT_TRUE(second);
    // Both chats share the event name, and their events may interleave there;
    // each chat's own events keep their order.
    std::vector<std::string> old_events, new_events;
    for (auto const& p : payloads()) {
        // Deltas carry "text", final events carry "content"; either one tells which chat an event
        // belongs to.
        std::string const text = p.contains("text") ? p.value("text", "") : p.value("content", "");
        (text == "old" ? old_events : new_events).push_back(p.value("type", "") + ":" + text);
    }
    EXPECT_EQ(old_events, (std::vector<std::string>{"delta:old", "cancelled:old"}));
    EXPECT_EQ(new_events, (std::vector<std::string>{"delta:new", "done:new"}));
}

}  // namespace
}  // namespace ravel::assistant_chat
