#include "agents/acp/update_line.h"

#include <cstddef>

#include "core/text.h"

namespace ravel::agents::acp {

namespace {

using json::TapeTok;
using json::TokenTape;

// Calls on_member(key, value index) for each member of the object at index
// object; stops when it answers false and then returns false.
template <class F>
bool update_line_members(TokenTape const& tape, std::size_t object, F&& on_member) {
    std::size_t const end = tape.tokens[object].next;
    for (std::size_t i = object + 1; i < end; i = tape.after(i + 1)) {
        if (!on_member(std::string_view(tape.tokens[i].text), i + 1)) return false;
    }
    return true;
}

bool update_line_text_is(TokenTape const& tape, std::size_t i, std::string_view text) {
    return tape.tokens[i].kind == TapeTok::String && tape.tokens[i].text == text;
}

// Whether the line can be a hot update at all: the end of one of the hot
// kinds appears in it as written plainly. A kind written with escapes there
// misses this and is left to the general reader, which maps it the same.
bool update_line_may_be_hot(std::string_view line) {
    return line.find("_chunk\"") != std::string_view::npos || line.find("usage_update\"") != std::string_view::npos;
}

// An object value with room for n members.
Json update_line_object(std::size_t n) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(n);
    return out;
}

}  // namespace

std::optional<Json> AcpUpdateLineReader::hot_update_params(std::string_view line) {
    if (!update_line_may_be_hot(line)) return std::nullopt;
    if (!json::tokenize_json_line(tape_, trim(line), error_, json::LoneSurrogates::Replace)) return std::nullopt;
    if (tape_.size == 0 || tape_.repeated_keys || tape_.tokens[0].kind != TapeTok::Object) return std::nullopt;

    bool update_method = false;
    std::size_t params = 0;
    bool const plain = update_line_members(tape_, 0, [&](std::string_view key, std::size_t value) {
        if (key == "jsonrpc") return true;
        if (key == "method") return update_method = update_line_text_is(tape_, value, "session/update");
        if (key == "params") {
            params = value;
            return tape_.tokens[value].kind == TapeTok::Object;
        }
        return false;  // an id, a result or an error: not a plain notification
    });
    if (!plain || !update_method || params == 0) return std::nullopt;

    std::size_t meta = 0;
    std::size_t update = 0;
    update_line_members(tape_, params, [&](std::string_view key, std::size_t value) {
        if (key == "_meta") meta = value;
        if (key == "update") update = value;
        return true;
    });
    if (update == 0 || tape_.tokens[update].kind != TapeTok::Object) return std::nullopt;

    std::size_t kind = 0;
    std::size_t content = 0, used = 0, size = 0, cost = 0;
    update_line_members(tape_, update, [&](std::string_view key, std::size_t value) {
        if (key == "sessionUpdate") kind = value;
        else if (key == "content") content = value;
        else if (key == "used") used = value;
        else if (key == "size") size = value;
        else if (key == "cost") cost = value;
        return true;
    });
    if (kind == 0 || tape_.tokens[kind].kind != TapeTok::String) return std::nullopt;
    std::string const& kind_text = tape_.tokens[kind].text;
    bool const chunk = kind_text == "agent_message_chunk" || kind_text == "agent_thought_chunk";
    if (!chunk && kind_text != "usage_update") return std::nullopt;

    Json reduced_update = update_line_object(chunk ? 2 : 4);
    reduced_update["sessionUpdate"] = kind_text;
    auto copy = [&](char const* key, std::size_t at) {
        if (at != 0) reduced_update[key] = json::collapsed_value(tape_, at);
    };
    if (chunk && content != 0 && tape_.tokens[content].kind == TapeTok::Object) {
        // Of the content only its "text" is read.
        Json reduced_content = update_line_object(1);
        update_line_members(tape_, content, [&](std::string_view key, std::size_t value) {
            if (key == "text") reduced_content["text"] = json::collapsed_value(tape_, value);
            return true;
        });
        reduced_update["content"] = std::move(reduced_content);
    } else if (chunk) {
        copy("content", content);
    } else {
        copy("used", used);
        copy("size", size);
        copy("cost", cost);
    }
    Json out = update_line_object(2);
    if (meta != 0) out["_meta"] = json::collapsed_value(tape_, meta);
    out["update"] = std::move(reduced_update);
    return out;
}

void route_acp_line(AcpUpdateLineReader& reader, AcpClient& client, std::string_view line,
                    std::string const& label) {
    static std::string const method = "session/update";
    if (auto params = reader.hot_update_params(line)) {
        if (auto const& handler = client.inner().notification_handler) handler(method, std::move(*params));
        return;
    }
    client.handle_incoming_line(line, label);
}

}  // namespace ravel::agents::acp
