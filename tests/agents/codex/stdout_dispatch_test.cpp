/*
 * Follows single lines of the agent's output to the place that handles them. Hot delta
 * notifications go to a line handler still in tokenized form, other notifications and requests
 * reach the client's callbacks as parsed JSON, answers complete a pending request, and lines that
 * do not parse only leave a warning. A recording reader stands at all three receiving ends and
 * writes every arrival into one list, so the tests can compare both route and order. The later
 * tests cover logging of oversized lines, the lifetime of kept lines, and dispatch with no line
 * handler.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/codex/child_tasks.h"
#include "agents/codex/translation_line.h"
#include "core/text.h"
#include "support/warning_capture.h"

namespace ravel::agents::codex {
namespace {

using ::ravel::test::WarningCapture;

// A reader's dispatch whose client and notification path record what they get.
struct RecordingReader {
    // One list for all kinds of arrival, so a line that took two routes, or the wrong one, shows
    // up as an extra or differing entry.
    std::vector<std::string> routes;
    std::vector<TokenizedLine> hot_lines;
    // Must stay declared ahead of the client, which is built from it; members are initialised in
    // declaration order.
    std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
    // The callbacks capture `this`, so a reader has to stay where it was built: a copied or moved
    // one would still record into the old object.
    CodexClient client{outgoing, 0,
                       [this](std::string const& method, Json params) {
                           routes.push_back("notification " + method + " " + dump_json(params));
                       },
                       [this](jsonrpc::Id id, std::string const& method, Json params) {
                           routes.push_back("request " + method + " " + id.as_log_str() + " " + dump_json(params));
                       }};
    // Holds on to the client declared above, and its handler takes the line by reference, which is
    // what allows the handler to carry the contents away.
    CodexStdoutDispatch dispatch{"S", client, [this](TokenizedLine& line) {
                                     routes.push_back("line " + line.method());
                                     // Kept as the path keeps it: the reader reads on into a fresh one.
                                     TokenizedLine next;
                                     // Takes the filled line and leaves an empty one in its place.
                                     // The method name has to be read before this point, since
                                     // afterwards `line` holds nothing from the input.
                                     std::swap(line, next);
                                     hot_lines.push_back(std::move(next));
                                 }};
};

TEST(CodexStdoutDispatch, EachLineTakesItsRoute) {
    // An empty route means that nothing is recorded and nothing is logged, as for an answer; a
    // null route means that nothing is recorded but a warning is.
    struct RouteCase {
        char const* name;
        char const* line;
        char const* route;  // nullptr: skipped with a parse error
    };
    // A hot method alone does not guarantee the tokenized route: with a repeated `delta` key the
    // line is parsed in full and arrives as a notification holding the last value, "b". A lone
    // surrogate half leaves a hot line on its route untouched, while in parsed notifications and
    // requests it becomes U+FFFD, the bytes EF BF BD. Missing params arrive as null.
    std::vector<RouteCase> const cases = {
        {"message delta", R"j({"method":"item/agentMessage/delta","params":{"delta":"a"}})j",
         "line item/agentMessage/delta"},
        {"command output", R"j({"method":"item/commandExecution/outputDelta","params":{"itemId":"c","delta":"o"}})j",
         "line item/commandExecution/outputDelta"},
        {"item start", R"j({"method":"item/started","params":{"item":{"type":"fileChange","id":"f"}}})j",
         R"j(notification item/started {"item":{"type":"fileChange","id":"f"}})j"},
        {"repeated keys keep the last value",
         R"j({"method":"item/agentMessage/delta","params":{"delta":"a","delta":"b"}})j",
         R"j(notification item/agentMessage/delta {"delta":"b"})j"},
        {"a notification without params", R"j({"method":"thread/closed"})j", "notification thread/closed null"},
        {"a request", R"j({"id":"r1","method":"item/commandExecution/requestApproval","params":{"itemId":"c"}})j",
         R"j(request item/commandExecution/requestApproval r1 {"itemId":"c"})j"},
        {"a delta cut inside an emoji", R"j({"method":"item/agentMessage/delta","params":{"delta":"\ud83d"}})j",
         "line item/agentMessage/delta"},
        {"a notification with a lone half", R"j({"method":"item/started","params":{"item":{"id":"\udc00"}}})j",
         "notification item/started {\"item\":{\"id\":\"\xEF\xBF\xBD\"}}"},
        {"a request with a lone half", R"j({"id":"r2","method":"item/tool/call","params":{"a":"x\ud83d"}})j",
         "request item/tool/call r2 {\"a\":\"x\xEF\xBF\xBD\"}"},
        {"an answer", R"j({"id":0,"result":{"ok":true}})j", ""},
        {"not JSON", "not json", nullptr},
        {"a null id", R"j({"id":null,"method":"turn/started"})j", nullptr},
        {"result and error", R"j({"id":1,"result":1,"error":{"code":1,"message":"m"}})j", nullptr},
    };
    RecordingReader reader;
    // This request gets id 0, which is the id the "an answer" row replies to; with no request
    // waiting, that row would prove nothing.
    auto pending = reader.client.start_request("model/list", Json::object());
    ASSERT_TRUE(pending);
    WarningCapture warnings;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const before = reader.routes.size();
        std::string const logged_before = warnings.text();
        reader.dispatch.dispatch(c.line);
        // The null test has to come first, as the second half dereferences the pointer.
        if (c.route == nullptr || *c.route == '\0') {
            EXPECT_EQ(reader.routes.size(), before);
        } else {
            // Demands exactly one new entry and stops otherwise, so the comparison below cannot
            // read the entry of an earlier row.
            ASSERT_EQ(reader.routes.size(), before + 1);
            EXPECT_EQ(reader.routes.back(), c.route);
        }
        // Ties the two outcomes together: a warning appears exactly when the line is skipped, so a
        // routed line or an answer that logs something fails as well.
        EXPECT_EQ(warnings.text() != logged_before, c.route == nullptr);
    }
    // Shows that the answer, which left no trace in the routes, did reach the waiting request. The
    // response is taken from an rvalue, so the pending request is used up here.
    EXPECT_EQ(std::move(*pending).response(), Json({{"ok", true}}));
    std::string const logged = warnings.text();
    EXPECT_NE(logged.find("[codex S] parse error: invalid JSON: "), std::string::npos) << logged;
    // A short line is quoted whole after the error, so the log shows what was skipped.
    EXPECT_NE(logged.find("[codex S] parse error: id field is null (use a notification instead) (line: "
                          R"j({"id":null,"method":"turn/started"}))j"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[codex S] parse error: response has both `result` and `error`"), std::string::npos) << logged;
}

TEST(CodexStdoutDispatch, AHugeLineThatDoesNotParseIsLoggedByItsStartAndLength) {
    RecordingReader reader;
    WarningCapture warnings;
    // The string and the object are left open, so the line cannot parse. The fixed start is 35
    // bytes and the filler 200,000, which makes the 200035 expected below.
    reader.dispatch.dispatch("{\"method\":\"item/started\",\"params\":\"" + std::string(200'000, 'a'));
    std::string const logged = warnings.text();
    // The bound leaves room for the prefix and the parser's message around the excerpt, but would
    // break at once if the whole line were logged.
    EXPECT_LT(logged.size(), 4 * kLogExcerptBytes);
    EXPECT_NE(logged.find("[codex S] parse error: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("(line: {\"method\":\"item/started\",\"params\":\"aaa"), std::string::npos) << logged;
    EXPECT_NE(logged.find("a\u2026 (200035 bytes))"), std::string::npos) << logged;
}

// Puts an ordinary notification and an answer between and after two hot lines, so the reader has
// moved on several times before the kept lines are read.
TEST(CodexStdoutDispatch, AHotLineKeepsItsTapeWhileTheReaderReadsOn) {
    RecordingReader reader;
    reader.dispatch.dispatch(R"j({"method":"item/agentMessage/delta","params":{"itemId":"m","delta":"first"}})j");
    reader.dispatch.dispatch(R"j({"method":"item/started","params":{"item":{"type":"plan","id":"p"}}})j");
    reader.dispatch.dispatch(R"j({"method":"item/reasoning/textDelta","params":{"itemId":"r","delta":"second"}})j");
    reader.dispatch.dispatch(R"j({"id":5,"result":{"delta":"third"}})j");
    ASSERT_EQ(reader.hot_lines.size(), 2u);

    Translator const translator("S", std::make_shared<ThreadState>());
    std::vector<Json> events;
    // Translation starts only after all four lines were dispatched. If a kept line still shared
    // storage with the reader, its text would by now be gone or replaced by a later one.
    for (TokenizedLine& line : reader.hot_lines)
        for (auto const& e : NotificationLineTranslator::translate(translator, line)) events.push_back(to_json(e));
    ASSERT_EQ(events.size(), 2u);
    // Message text and reasoning land under different keys, so this also shows that each line kept
    // its own method along with its delta.
    EXPECT_EQ(events[0]["text"], "first");
    EXPECT_EQ(events[1]["thinking"], "second");
}

TEST(CodexStdoutDispatch, WithoutALineHandlerHotNotificationsReachTheClient) {
    std::vector<std::string> methods;
    CodexClient client(std::make_shared<OutgoingQueue>(), 0,
                       [&](std::string const& method, Json params) { methods.push_back(method + dump_json(params)); },
                       nullptr);
    // With no handler, a hot notification must fall back to full parsing and the client's callback
    // instead of being lost or calling an empty function.
    CodexStdoutDispatch dispatch("S", client, nullptr);
    dispatch.dispatch(R"j({"method":"item/agentMessage/delta","params":{"delta":"a"}})j");
    EXPECT_EQ(methods, std::vector<std::string>{R"j(item/agentMessage/delta{"delta":"a"})j"});
}

}  // namespace
}  // namespace ravel::agents::codex
