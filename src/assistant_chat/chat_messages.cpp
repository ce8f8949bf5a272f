#include "assistant_chat/chat_messages.h"

#include <fmt/format.h>

#include "json/record.h"

namespace ravel::assistant_chat {

namespace {

std::optional<std::string> text_at(Json const& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// One part, from an object whose "type" may stand anywhere or from the
// array [type, values...]; none when it does not read.
std::optional<ContentPart> read_content_part(Json const& v) {
    std::optional<std::string> type;
    std::vector<std::optional<std::string>> values;
    if (v.is_object()) {
        type = text_at(v, "type");
        if (type == "text") values = {text_at(v, "text")};
        else values = {text_at(v, "mime_type"), text_at(v, "data")};
    } else if (v.is_array() && !v.empty() && v[0].is_string()) {
        type = v[0].get<std::string>();
        for (std::size_t i = 1; i < v.size(); ++i)
            values.push_back(v[i].is_string() ? std::optional<std::string>(v[i].get<std::string>()) : std::nullopt);
        if (values.size() != (type == "text" ? 1u : 2u)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    for (auto const& value : values)
        if (!value) return std::nullopt;
    if (type == "text") return TextPart{*values[0]};
    if (type == "image") return ImagePart{*values[0], *values[1]};
    if (type == "document") return DocumentPart{*values[0], *values[1]};
    return std::nullopt;
}

namespace {

std::string data_url(std::string const& mime_type, std::string const& data) {
    return fmt::format("data:{};base64,{}", mime_type, data);
}

Json object_of(std::initializer_list<std::pair<char const*, Json>> members) {
    Json out = Json::object();
    for (auto const& [key, value] : members) out[key] = value;
    return out;
}

Json base64_source(std::string const& mime_type, std::string const& data) {
    return object_of({{"type", "base64"}, {"media_type", mime_type}, {"data", data}});
}

template <class PartJson>
Json parts_or_text(ChatContent const& content, PartJson part_json) {
    if (auto const* text = std::get_if<std::string>(&content)) return Json(*text);
    Json out = Json::array();
    for (auto const& part : std::get<std::vector<ContentPart>>(content)) out.push_back(part_json(part));
    return out;
}

}  // namespace

Json gemini_parts(ChatContent const& content) {
    Json out = Json::array();
    if (auto const* text = std::get_if<std::string>(&content)) {
        out.push_back(object_of({{"text", *text}}));
        return out;
    }
    for (auto const& part : std::get<std::vector<ContentPart>>(content)) {
        if (auto const* t = std::get_if<TextPart>(&part)) {
            out.push_back(object_of({{"text", t->text}}));
        } else {
            auto const& [mime, data] = std::holds_alternative<ImagePart>(part)
                                           ? std::pair(std::get<ImagePart>(part).mime_type, std::get<ImagePart>(part).data)
                                           : std::pair(std::get<DocumentPart>(part).mime_type,
                                                       std::get<DocumentPart>(part).data);
            out.push_back(object_of({{"inlineData", object_of({{"mimeType", mime}, {"data", data}})}}));
        }
    }
    return out;
}

Json openai_content(ChatContent const& content) {
    return parts_or_text(content, [](ContentPart const& part) {
        if (auto const* t = std::get_if<TextPart>(&part)) return object_of({{"type", "text"}, {"text", t->text}});
        if (auto const* i = std::get_if<ImagePart>(&part))
            return object_of({{"type", "image_url"}, {"image_url", object_of({{"url", data_url(i->mime_type, i->data)}})}});
        auto const& d = std::get<DocumentPart>(part);
        return object_of(
            {{"type", "file"}, {"file", object_of({{"filename", "document"}, {"file_data", data_url(d.mime_type, d.data)}})}});
    });
}

Json anthropic_content(ChatContent const& content) {
    return parts_or_text(content, [](ContentPart const& part) {
        if (auto const* t = std::get_if<TextPart>(&part)) return object_of({{"type", "text"}, {"text", t->text}});
        if (auto const* i = std::get_if<ImagePart>(&part))
            return object_of({{"type", "image"}, {"source", base64_source(i->mime_type, i->data)}});
        auto const& d = std::get<DocumentPart>(part);
        return object_of({{"type", "document"}, {"source", base64_source(d.mime_type, d.data)}});
    });
}

Json openai_messages(std::string_view system_prompt, std::vector<ChatMessage> const& messages) {
    Json out = Json::array();
    out.push_back(object_of({{"role", "system"}, {"content", std::string(system_prompt)}}));
    for (auto const& m : messages) out.push_back(object_of({{"role", m.role}, {"content", openai_content(m.content)}}));
    return out;
}

Json gemini_system_instruction(std::string_view system_prompt) {
    Json parts = Json::array();
    parts.push_back(object_of({{"text", std::string(system_prompt)}}));
    return object_of({{"parts", std::move(parts)}});
}

Json gemini_contents(std::vector<ChatMessage> const& messages) {
    Json out = Json::array();
    for (auto const& m : messages)
        out.push_back(object_of({{"role", m.role == "assistant" ? std::string("model") : m.role},
                                 {"parts", gemini_parts(m.content)}}));
    return out;
}

Json anthropic_messages(std::vector<ChatMessage> const& messages) {
    Json out = Json::array();
    for (auto const& m : messages)
        out.push_back(object_of({{"role", m.role}, {"content", anthropic_content(m.content)}}));
    return out;
}

Json build_anthropic_body(std::string_view model, std::uint32_t max_tokens, std::string_view system_prompt,
                          Json messages, std::optional<std::string> const& thinking) {
    Json body = Json::object();
    body["model"] = std::string(model);
    body["max_tokens"] = max_tokens;
    body["system"] = std::string(system_prompt);
    body["messages"] = std::move(messages);
    body["stream"] = true;
    if (thinking == "off") {
        body["thinking"] = object_of({{"type", "disabled"}});
    } else if (thinking == "low" || thinking == "medium" || thinking == "high" || thinking == "xhigh" ||
               thinking == "max") {
        body["thinking"] = object_of({{"type", "adaptive"}});
        body["output_config"] = object_of({{"effort", *thinking}});
    }
    return body;
}

}  // namespace ravel::assistant_chat

namespace ravel::json {

using assistant_chat::ChatContent;
using assistant_chat::ChatMessage;
using assistant_chat::ContentPart;

ReadResult<ChatContent> Reader<ChatContent>::read(Json const& v) {
    if (v.is_string()) return ChatContent(v.get<std::string>());
    if (v.is_array()) {
        std::vector<ContentPart> parts;
        parts.reserve(v.size());
        bool readable = true;
        for (auto const& element : v) {
            auto part = assistant_chat::read_content_part(element);
            if (!part) {
                readable = false;
                break;
            }
            parts.push_back(std::move(*part));
        }
        if (readable) return ChatContent(std::move(parts));
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum ChatContent"));
}

Json Writer<ChatContent>::write(ChatContent const& v) { return assistant_chat::anthropic_content(v); }

template <>
struct RecordSpec<ChatMessage> {
    static constexpr std::string_view name = "ChatMessage";
    static constexpr FieldSpec fields[] = {
        required<&ChatMessage::role>("role"),
        required<&ChatMessage::content>("content"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::assistant_chat::ChatMessage)
