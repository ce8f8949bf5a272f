// The fast read of hot "session/update" lines against the client's general
// reader: the same lines routed both ways through a client into an event
// mapper give the same events and leave the same turn behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/acp/client.h"
#include "agents/acp/event_mapper.h"
#include "agents/acp/update_line.h"
#include "json/json.h"

namespace ravel::agents::acp {
namespace {

// One session's mapper behind a client, as the session's reader and loop
// chain them (without the loop's queue).
struct MappedSession {
    // Members are initialised in the order they are declared: the mapper needs this state, and the
    // client's callback uses the mapper and the event list. Keep the order when adding members.
    std::shared_ptr<AcpSessionState> state = std::make_shared<AcpSessionState>();
    std::shared_ptr<AcpEventMapper> mapper = std::make_shared<AcpEventMapper>(AgentId::OpenCode, "OpenCode", "S", state);
    // Grows with each mapped notification until the test clears it, so one comparison can cover
    // exactly one line.
    std::vector<Json> events;
    // The callback captures this, so the object has to stay where it was built; a copy's client
    // would still write into the original.
    AcpClient client{std::make_shared<AcpOutgoingQueue>(), 0,
                     [this](std::string const& method, Json params) {
                         // Maps at once, inside the client's callback, so the events are there to
                         // compare as soon as the line has been handled.
                         for (auto const& e : mapper->handle_notification_with_mode_fence(method, params, false).events)
                             events.push_back(to_json(e));
                     },
                     nullptr};

    MappedSession() {
        // Both sessions get the same window and a fresh turn, so a later difference can only stem
        // from how the lines were read.
        state->lock()->context_window = 200000;
        mapper->begin_turn();
    }

    // The turn's bookkeeping as one value, to compare two sessions by.
    Json turn() {
        // The lock is held while the fields are copied, so the returned value is one consistent
        // picture that needs no lock afterwards.
        auto t = mapper->turn().lock();
        Json out = {{"text", t->text}, {"thinking", t->thinking}};
        // An unset optional becomes null, which keeps "no cost" apart from a cost of 0.
        out["cost"] = t->cost_usd ? Json(*t->cost_usd) : Json();
        out["total"] = t->last_total_tokens ? Json(*t->last_total_tokens) : Json();
        // These keys exist only once a usage was recorded, so a turn without usage differs from
        // one whose usage has no cost.
        if (t->last_usage) {
            out["used"] = t->last_usage->used;
            out["size"] = t->last_usage->size;
            out["usage_cost"] = t->last_usage->cost_usd ? Json(*t->last_usage->cost_usd) : Json();
        }
        return out;
    }
};

// Wraps the inner text in depth pairs of brackets: nested(2, "1") gives [[1]]. The depth must not
// be negative, as the cast would turn it into a huge length.
std::string nested(int depth, std::string const& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// Sends each line through both sessions and compares the events and the turn after each one. The
// sessions live through the whole table, so the order of the cases matters: the repeated total of
// 1200 tests something only because the same total came before it.
TEST(AcpUpdateLine, HotLinesMapAsTheGeneralReaderMapsThem) {
    struct Case {
        char const* name;
        std::string line;
        // Whether the fast reader takes the line itself. The events must agree either way, so this
        // flag is what shows that a line really took the short way.
        bool hot;
    };
    // Leaves the outer object and "params" open, so a case adds the update and then two closing
    // braces.
    std::string const u = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)";
    // Hot does not mean that text comes out: a chunk whose text is 42 is taken and yields none. A
    // line is declined when it has an id, a result, a repeated key, another method or kind, the
    // wrong shape or broken JSON. Numbers differ by direction: 1e999 overflows and is declined,
    // while 1E-400 merely sinks towards zero and is taken. An emoji cut in half is taken, its half
    // becoming the replacement character, but not together with a repeated key.
    std::vector<Case> const cases = {
        {"message chunk", u + R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}}})", true},
        {"thought chunk", u + R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}}})", true},
        {"escapes and astral text",
         u + R"({"sessionUpdate":"agent_message_chunk","content":{"text":"\u00e9\ud83d\ude00 \"q\"\n\\ é"}}}})", true},
        {"token total in _meta",
         R"({"method":"session/update","params":{"_meta":{"totalTokens":1200,"x":[1,{"y":null}]},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":" more"}}}})",
         true},
        {"the same total again (no second usage event)",
         R"({"method":"session/update","params":{"_meta":{"totalTokens":1200},"update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"!"}}}})",
         true},
        {"total that is no count",
         R"({"method":"session/update","params":{"_meta":{"totalTokens":-5},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a"}}}})",
         true},
        {"chunk without content", u + R"({"sessionUpdate":"agent_message_chunk"}}})", true},
        {"text that is a number", u + R"({"sessionUpdate":"agent_message_chunk","content":{"text":42}}}})", true},
        {"content without text", u + R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"image","data":"AAAA"}}}})", true},
        {"kind written with an escape", u + R"({"sessionUpdate":"agent\u005fmessage_chunk","content":{"text":"e"}}}})", true},
        {"user echo", u + R"({"sessionUpdate":"user_message_chunk","content":{"text":"echo"}}}})", false},
        {"content that is a list", u + R"({"sessionUpdate":"agent_message_chunk","content":[{"text":"x"}]}}})", true},
        {"usage with cost", u + R"({"sessionUpdate":"usage_update","used":5100,"size":200000,"cost":{"amount":0.0125,"currency":"USD"}}}})", true},
        {"usage with odd numbers", u + R"({"sessionUpdate":"usage_update","used":12.5,"size":18446744073709551616,"cost":{"amount":-1}}}})", true},
        {"usage out of the number range", u + R"({"sessionUpdate":"usage_update","used":1e999,"size":10}}})", false},
        {"usage with a negative zero and an underflow", u + R"({"sessionUpdate":"usage_update","used":-0.0,"size":1E-400}}})", true},
        {"usage without size or cost", u + R"({"sessionUpdate":"usage_update","used":7,"cost":null}}})", true},
        {"white space around, params first",
         "  \t" + std::string(R"({"params":{"update":{"content":{"text":"late"},"sessionUpdate":"agent_message_chunk"}},"method":"session/update"})") + " \r",
         true},
        {"repeated key", u + R"({"sessionUpdate":"agent_message_chunk","content":{"text":"first"},"content":{"text":"last"}}}})", false},
        {"repeated method", R"({"method":"x","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"d"}}}})", false},
        {"a request", R"({"id":3,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"r"}}}})", false},
        {"method and result", R"({"method":"session/update","result":{},"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"r"}}}})", false},
        {"another method", R"({"method":"session/other","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"o"}}}})", false},
        {"tool call", u + R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"pending"}}})", false},
        {"kind that is no text", u + R"({"sessionUpdate":7,"content":{"text":"n"}}}})", false},
        {"update that is no object", u + R"("agent_message_chunk"}})", false},
        {"params that are no object", R"({"method":"session/update","params":[1]})", false},
        {"not JSON", u + R"({"sessionUpdate":"agent_message_chunk",}}})", false},
        {"nested beyond the tape's limit",
         u + R"({"sessionUpdate":"agent_message_chunk","content":{"text":"deep","x":)" + nested(130, "1") + "}}}}", false},
        {"a chunk cut inside an emoji", u + R"({"sessionUpdate":"agent_message_chunk","content":{"text":" cut \ud83d"}}}})", true},
        {"a lone half with a repeated key",
         u + R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x"},"content":{"text":"\udc00!"}}}})", false},
        {"a second message chunk", u + R"({"sessionUpdate":"agent_message_chunk","content":{"text":" world"}}}})", true},
    };

    MappedSession fast;
    MappedSession general;
    AcpUpdateLineReader reader;
    // Asks the hot question with a reader of its own, so the check cannot leave anything behind in
    // the reader that does the routing.
    AcpUpdateLineReader probe;
    std::string const label = "S";
    for (auto const& c : cases) {
        EXPECT_EQ(probe.hot_update_params(c.line).has_value(), c.hot) << c.name;
        // Only the events are cleared between cases; the turns go on, and so does the text they
        // collect.
        fast.events.clear();
        general.events.clear();
        route_acp_line(reader, fast.client, c.line, label);
        general.client.handle_incoming_line(c.line, label);
        EXPECT_EQ(fast.events, general.events) << c.name;
        // The turn builds up over the cases, so one wrong text shows again in each later case; the
        // first name reported is the one to look at.
        EXPECT_EQ(fast.turn(), general.turn()) << c.name;
    }
    // The lines did reach the mapper, the declined ones through the general
    // reader (which keeps the last of repeated keys).
    EXPECT_EQ(fast.turn()["text"], "Hello\u00e9\U0001F600 \"q\"\n\\ \u00e9 more" "a" "e" "late" "last" "d" "r" "deep" " cut \ufffd" "\ufffd!" " world");
}

}  // namespace
}  // namespace ravel::agents::acp
