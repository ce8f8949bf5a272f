/*
 * Sends one prompt to one of four LLM providers and returns the reply text with its token counts,
 * or an error string. The dispatchers pick a function by provider id; that function prepares the
 * headers, address and JSON body and hands them to one shared template, which checks the
 * destination, does the round trip and reads the answer. What differs between the answers is
 * described by a WireFormat constant and a text-reading function. Endpoints and time limit come
 * from the ProviderClient passed in, and one overload builds that client from the current settings
 * at each call.
 */
#include "providers/provider_client.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "core/app_info.h"
#include "core/text.h"
#include "json/json.h"
#include "json/members.h"
#include "providers/http_client.h"
#include "settings/settings_store.h"

namespace ravel::providers {

namespace {

// Where one provider's reply text and token counts are found.
struct WireFormat {
    // Starts the error and log texts of an exchange and is what provider_label returns. It must
    // not be empty, because call_provider takes an empty label for an unknown provider.
    std::string_view label;
    std::string_view input_key;      ///< member of the usage object
    std::string_view output_key;
    std::string_view usage_object;   ///< "usage" or "usageMetadata"
    std::string_view no_text;        ///< the failure without reply text
};

// These member names have to match the provider's answer exactly. A wrong one does not fail a
// call: token_count logs a warning and reports 0.
constexpr WireFormat kAnthropic{"Anthropic", "input_tokens", "output_tokens", "usage", "No text in Anthropic response"};
constexpr WireFormat kOpenAi{"OpenAI", "prompt_tokens", "completion_tokens", "usage", "No content in OpenAI response"};
constexpr WireFormat kGemini{"Gemini", "promptTokenCount", "candidatesTokenCount", "usageMetadata",
                             "No text in Gemini response"};
constexpr WireFormat kOpenRouter{"OpenRouter", "prompt_tokens", "completion_tokens", "usage",
                                 "No content in OpenRouter response"};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Drops the parser's error text: exchange reports a fixed message instead, and extract_api_error
// goes on to its other readings of the body.
std::optional<Json> parsed_json(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The low 32 bits of a non-negative integer count; 0 with a warning for
// anything else.
std::uint32_t token_count(Json const& body, WireFormat const& wire, std::string_view key) {
    // A missing usage object, a missing member and a negative, fractional or non-numeric value all
    // fall through to the warning below. A reply is therefore not lost for want of a count, but a
    // 0 may mean "unknown".
    auto usage = body.find(wire.usage_object);
    if (usage != body.end() && usage->is_object()) {
        auto value = usage->find(key);
        if (value != usage->end()) {
            // The cast wraps instead of clamping: a count of 4294967297 becomes 1.
            if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
            if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
                return static_cast<std::uint32_t>(value->get<std::int64_t>());
        }
    }
    spdlog::warn("[changelog::summarizer] {} response missing {}", wire.label, key);
    return 0;
}

// Takes a null pointer as "not found", so the result of a lookup can be passed in unchecked.
std::optional<std::string> string_at(Json const* node) {
    if (node && node->is_string()) return node->get<std::string>();
    return std::nullopt;
}

using json::first;
using json::member;

// Anthropic's reply: the text blocks of "content" joined in order. An answer
// with adaptive thinking opens with a thinking block, so the text is not
// necessarily the first block.
std::optional<std::string> anthropic_text(Json const& body) {
    Json const* content = member(&body, "content");
    if (!content || !content->is_array()) return std::nullopt;
    // Stays none until a text block is met. A block with an empty text therefore still makes a
    // reply, while an answer without text blocks ends in the "No text" failure. A thinking block
    // followed by the texts "A" and "B" gives "AB".
    std::optional<std::string> text;
    for (auto const& block : *content) {
        if (!block.is_object()) continue;
        auto type = string_at(member(&block, "type"));
        // A block without a type is still read if it has a text; only a type that names something
        // else rules it out.
        if (type && *type != "text") continue;
        auto piece = string_at(member(&block, "text"));
        if (!piece) continue;
        if (!text) text.emplace();
        *text += *piece;
    }
    return text;
}

// The path is choices, first element, message, content. Content that is not a string, such as
// null, gives none, which exchange reports as missing content.
std::optional<std::string> chat_completion_text(Json const& body) {
    return string_at(member(member(first(member(&body, "choices")), "message"), "content"));
}

// The path is candidates, content, parts, text, taking the first element of both lists.
std::optional<std::string> gemini_text(Json const& body) {
    Json const* candidate = first(member(&body, "candidates"));
    return string_at(member(first(member(member(candidate, "content"), "parts")), "text"));
}

// One exchange: POST the body, read the answer, take the text and counts.
template <class TextOf>
ProviderResult exchange(ProviderClient const& client, WireFormat const& wire, std::string const& url,
                        Headers headers, Json const& body, bool openrouter_errors, TextOf text_of) {
    auto request_failed = [&](std::string_view why) {
        return std::unexpected(fmt::format("{} request failed: {}", wire.label, why));
    };
    // The key is already in the headers and the address can come from the settings, so this has to
    // run before the request is sent. The message quotes the address, which is why the key must
    // not be part of it.
    if (!secret_destination_allowed(url))
        return request_failed(fmt::format(
            "error sending request for url ({}): an API key is sent only to https addresses or to this machine", url));
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = std::move(headers);
    request.raw_body = dump_json(body);
    request.user_agent = user_agent();
    request.time_limit = client.time_limit;
    // Failing here means that no answer came at all. An answer with an error status is a response
    // and is handled further down.
    auto response = perform_http(request);
    if (!response) {
        std::string why = response.error().kind == HttpFailure::Kind::TimedOut
                              ? fmt::format("error sending request for url ({}): operation timed out", url)
                              : fmt::format("error sending request for url ({}): {}", url, response.error().text);
        return request_failed(why);
    }
    // Three providers get their error body quoted in full after the status. OpenRouter's goes
    // through extract_api_error, which picks out the message and shortens it. A body that could
    // not be read is quoted as empty.
    if (response->status < 200 || response->status > 299) {
        std::string_view const text = response->body_error ? std::string_view() : std::string_view(response->body);
        if (openrouter_errors) return std::unexpected(extract_api_error(wire.label, response->status, text));
        return std::unexpected(
            fmt::format("{} API error {}: {}", wire.label, http_status_text(response->status), text));
    }
    // A body whose reading failed is not parsed, even if part of it arrived, and gives the same
    // message as invalid JSON.
    auto parsed = response->body_error ? std::nullopt : parsed_json(response->body);
    if (!parsed) return std::unexpected(fmt::format("{} response parse failed: error decoding response body", wire.label));
    // The text is required and the counts are not. It is checked first, so warnings about missing
    // counts appear only for replies that are returned.
    auto text = text_of(*parsed);
    if (!text) return std::unexpected(std::string(wire.no_text));
    ProviderReply reply{std::move(*text), 0, 0};
    reply.input_tokens = token_count(*parsed, wire, wire.input_key);
    reply.output_tokens = token_count(*parsed, wire, wire.output_key);
    return reply;
}

// OpenAI and OpenRouter take the system prompt as the first message of the list, while the
// Anthropic and Gemini bodies have a member of their own for it.
Json messages(std::string_view system, std::string_view prompt) {
    Json out = Json::array();
    Json sys = Json::object();
    sys["role"] = "system";
    sys["content"] = std::string(system);
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = std::string(prompt);
    out.push_back(std::move(sys));
    out.push_back(std::move(user));
    return out;
}

// Gives {"parts": [{"text": ...}]}, the form that Gemini uses for the system instruction and for a
// content entry alike.
Json text_parts(std::string_view text) {
    Json part = Json::object();
    part["text"] = std::string(text);
    Json parts = Json::array();
    parts.push_back(std::move(part));
    Json out = Json::object();
    out["parts"] = std::move(parts);
    return out;
}

std::string bearer(std::string_view key) { return fmt::format("Bearer {}", key); }

}  // namespace

std::string user_agent() { return fmt::format("{}/{}", kAppName, kAppVersion); }

// Unreadable settings are not an error for the caller: the client keeps its default endpoints, and
// the warning is the only sign that configured addresses were not applied.
ProviderClient ProviderClient::from_current_settings() {
    ProviderClient client;
    auto settings = get_settings();
    if (settings)
        client.endpoints = ServiceEndpoints::from_settings(*settings);
    else
        spdlog::warn("[changelog::summarizer] settings unreadable, using the built-in provider addresses: {}",
                     settings.error());
    return client;
}

// The body builders pass the level through here first, so they have just four values to tell
// apart. " High " becomes "high", while an unknown word such as "max" becomes "off" and does not
// fail.
std::string normalize_thinking(std::string_view level) {
    std::string const lowered = to_lower_ascii(trim(level));
    if (lowered == "low" || lowered == "medium" || lowered == "high") return lowered;
    return "off";
}

// The returned view points into a constant with static storage, so it stays valid for the whole
// run. An empty view means that the provider is unknown.
std::string_view provider_label(std::string_view provider) {
    if (provider == "anthropic") return kAnthropic.label;
    if (provider == "openai") return kOpenAi.label;
    if (provider == "gemini") return kGemini.label;
    if (provider == "openrouter") return kOpenRouter.label;
    return {};
}

// The level is sent as an effort word and not as a token budget. Unlike in the OpenAI and Gemini
// builders, the token limit is the same for every level.
Json build_anthropic_body(std::string_view model, std::string_view system, std::string_view prompt,
                          std::string_view thinking) {
    std::string const level = normalize_thinking(thinking);
    Json body = Json::object();
    body["model"] = std::string(model);
    body["max_tokens"] = 4096;
    body["system"] = std::string(system);
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = std::string(prompt);
    body["messages"] = Json::array({std::move(user)});
    Json mode = Json::object();
    // "off" is sent as an explicit "disabled" and without output_config; the effort goes along
    // only with adaptive thinking.
    if (level == "off") {
        mode["type"] = "disabled";
        body["thinking"] = std::move(mode);
    } else {
        mode["type"] = "adaptive";
        body["thinking"] = std::move(mode);
        Json config = Json::object();
        config["effort"] = level;
        body["output_config"] = std::move(config);
    }
    return body;
}

Json build_openai_body(std::string_view model, std::string_view system, std::string_view prompt,
                       std::string_view thinking, bool json_output) {
    std::string const level = normalize_thinking(thinking);
    Json body = Json::object();
    body["model"] = std::string(model);
    body["messages"] = messages(system, prompt);
    // OpenAI counts reasoning tokens towards this limit, so it grows with the level to leave room
    // for the visible answer. "low" and "off" share 4096.
    body["max_completion_tokens"] = level == "high" ? 16384 : level == "medium" ? 8192 : 4096;
    // "off" is a word of this program, not of the API, so it is sent as "minimal", and the model
    // may still reason a little.
    body["reasoning_effort"] = level == "off" ? std::string("minimal") : level;
    // OpenAI refuses the json_object format when no message mentions JSON, so a caller that sets
    // json_output has to ask for JSON in its prompts too.
    if (json_output) {
        Json format = Json::object();
        format["type"] = "json_object";
        body["response_format"] = std::move(format);
    }
    return body;
}

// The model has no place in this body, because Gemini takes it from the address; see
// call_gemini_with_format.
Json build_gemini_body(std::string_view /*model*/, std::string_view system, std::string_view prompt,
                       std::string_view thinking, bool json_output) {
    std::string const level = normalize_thinking(thinking);
    Json body = Json::object();
    body["system_instruction"] = text_parts(system);
    body["contents"] = Json::array({text_parts(prompt)});
    Json config = Json::object();
    config["temperature"] = 0.3;
    // Each limit has to stay above the thinking budget set below, since Gemini's thinking uses up
    // output tokens. What is left for the answer is 24576 - 16384 = 8192 at "high", 12288 - 8192 =
    // 4096 at "medium", 4096 - 2048 = 2048 at "low" and the full 4096 at "off". Change both lines
    // together.
    config["maxOutputTokens"] = level == "high" ? 24576 : level == "medium" ? 12288 : 4096;
    Json budget = Json::object();
    budget["thinkingBudget"] = level == "high" ? 16384 : level == "medium" ? 8192 : level == "low" ? 2048 : 0;
    config["thinkingConfig"] = std::move(budget);
    if (json_output) config["responseMimeType"] = "application/json";
    body["generationConfig"] = std::move(config);
    return body;
}

// Has neither a thinking level nor a JSON mode, so both depend on the model's defaults and on the
// wording of the prompt.
Json build_openrouter_body(std::string_view model, std::string_view system, std::string_view prompt) {
    Json body = Json::object();
    body["model"] = std::string(model);
    body["messages"] = messages(system, prompt);
    body["max_completion_tokens"] = 4096;
    return body;
}

// Tries three readings of the body in turn: a JSON object with a string at error.message, an HTML
// page, and last the raw text. With label "OpenRouter", status 400 and the body {"error":
// {"message": "No credits", "code": 402}} the result is "OpenRouter API error 402: No credits".
std::string extract_api_error(std::string_view label, long status, std::string_view body) {
    if (auto parsed = parsed_json(body); parsed && parsed->is_object()) {
        Json const* error = member(&*parsed, "error");
        if (auto message = string_at(member(error, "message"))) {
            // A non-negative integer code in the body outranks the HTTP status. A code that is a
            // string or a negative number leaves the status in place.
            long long code = status;
            if (Json const* c = member(error, "code")) {
                if (c->is_number_unsigned())
                    code = static_cast<long long>(c->get<std::uint64_t>());
                else if (c->is_number_integer() && c->get<std::int64_t>() >= 0)
                    code = c->get<std::int64_t>();
            }
            return fmt::format("{} API error {}: {}", label, code, utf8_prefix(*message, 300));
        }
    }
    // The tags are ASCII, so an ASCII-lower-cased copy finds them at the
    // same byte positions as in the body.
    std::string const lowered = to_lower_ascii(body);
    // Only a body that begins with one of these tags counts as a page; with a space or newline in
    // front it is reported as raw text below.
    if (lowered.starts_with("<!doctype") || lowered.starts_with("<html")) {
        auto open = lowered.find("<title>");
        if (open != std::string::npos) {
            // In "<html><title>Oops</title>" the tag is found at 6, so start is 6 + 7 = 13 and
            // close is 17, and the four bytes between them are the title. A title that is never
            // closed falls through to the message without one.
            auto start = open + std::string_view("<title>").size();
            auto close = lowered.find("</title>", start);
            if (close != std::string::npos)
                return fmt::format("{} API error {}: Provider returned error page ({})", label,
                                   http_status_text(status), trim(body.substr(start, close - start)));
        }
        return fmt::format("{} API error {}: Provider returned HTML error page", label, http_status_text(status));
    }
    // JSON without a usable error.message ends here as well and is shown as it came, up to the
    // limit.
    return fmt::format("{} API error {}: {}", label, http_status_text(status), utf8_prefix(body, 500));
}

// There is no switch for JSON output here, so call_provider and call_provider_text make the same
// request for Anthropic.
ProviderResult call_anthropic(ProviderClient const& client, std::string_view api_key, std::string_view model,
                              std::string_view system, std::string_view prompt, std::string_view thinking) {
    Headers headers{{"x-api-key", std::string(api_key)},
                    {"anthropic-version", "2023-06-01"},
                    {"content-type", "application/json"}};
    return exchange(client, kAnthropic, client.endpoints.base(endpoint::kAnthropic) + "/v1/messages",
                    std::move(headers), build_anthropic_body(model, system, prompt, thinking), false, anthropic_text);
}

// Holds what the two OpenAI entry points share; they differ only in whether the answer is forced
// to be a JSON object.
ProviderResult call_openai_with_format(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                       std::string_view system, std::string_view prompt, std::string_view thinking,
                                       bool json_output) {
    Headers headers{{"Authorization", bearer(api_key)}, {"Content-Type", "application/json"}};
    return exchange(client, kOpenAi, client.endpoints.base(endpoint::kOpenAi) + "/v1/chat/completions",
                    std::move(headers), build_openai_body(model, system, prompt, thinking, json_output), false,
                    chat_completion_text);
}

ProviderResult call_openai(ProviderClient const& client, std::string_view api_key, std::string_view model,
                           std::string_view system, std::string_view prompt, std::string_view thinking) {
    return call_openai_with_format(client, api_key, model, system, prompt, thinking, true);
}

ProviderResult call_openai_text(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                std::string_view system, std::string_view prompt, std::string_view thinking) {
    return call_openai_with_format(client, api_key, model, system, prompt, thinking, false);
}

ProviderResult call_gemini_with_format(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                       std::string_view system, std::string_view prompt, std::string_view thinking,
                                       bool json_output) {
    Headers headers{{"x-goog-api-key", std::string(api_key)}, {"Content-Type", "application/json"}};
    // The key travels in a header, so this address, which exchange quotes in its error texts, does
    // not contain it. The model is put into the path as given.
    auto url = fmt::format("{}/v1beta/models/{}:generateContent", client.endpoints.base(endpoint::kGemini), model);
    return exchange(client, kGemini, url, std::move(headers),
                    build_gemini_body(model, system, prompt, thinking, json_output), false, gemini_text);
}

ProviderResult call_gemini(ProviderClient const& client, std::string_view api_key, std::string_view model,
                           std::string_view system, std::string_view prompt, std::string_view thinking) {
    return call_gemini_with_format(client, api_key, model, system, prompt, thinking, true);
}

ProviderResult call_gemini_text(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                std::string_view system, std::string_view prompt, std::string_view thinking) {
    return call_gemini_with_format(client, api_key, model, system, prompt, thinking, false);
}

// Takes no thinking level, since its body has no member for one. The true passed to exchange
// selects the shortened error texts, and the reply is read like OpenAI's because the answer has
// the same shape.
ProviderResult call_openrouter(ProviderClient const& client, std::string_view api_key, std::string_view model,
                               std::string_view system, std::string_view prompt) {
    Headers headers{{"Authorization", bearer(api_key)},
                    {"HTTP-Referer", std::string(kProductWebAddress)},
                    {"X-Title", std::string(kAppName)},
                    {"Content-Type", "application/json"}};
    return exchange(client, kOpenRouter, client.endpoints.base(endpoint::kOpenRouter) + "/api/v1/chat/completions",
                    std::move(headers), build_openrouter_body(model, system, prompt), true, chat_completion_text);
}

// Asks for JSON output where the request has a switch for it, which is with OpenAI and Gemini. For
// Anthropic and OpenRouter the prompt alone decides the format, and for OpenRouter the thinking
// level is dropped.
ProviderResult call_provider(ProviderClient const& client, std::string_view provider, std::string_view api_key,
                             std::string_view model, std::string_view system, std::string_view prompt,
                             std::string_view thinking) {
    if (provider == "gemini") return call_gemini(client, api_key, model, system, prompt, thinking);
    if (provider == "openai") return call_openai(client, api_key, model, system, prompt, thinking);
    if (provider == "anthropic") return call_anthropic(client, api_key, model, system, prompt, thinking);
    if (provider == "openrouter") return call_openrouter(client, api_key, model, system, prompt);
    return std::unexpected(fmt::format("Unknown provider: {}", provider));
}

ProviderResult call_provider(std::string_view provider, std::string_view api_key, std::string_view model,
                             std::string_view system, std::string_view prompt, std::string_view thinking) {
    // Checked here as well as in the overload below it, so that an unknown provider fails before
    // the settings are read.
    if (provider_label(provider).empty()) return std::unexpected(fmt::format("Unknown provider: {}", provider));
    return call_provider(ProviderClient::from_current_settings(), provider, api_key, model, system, prompt, thinking);
}

// The counterpart of call_provider for free text: OpenAI and Gemini are called without their JSON
// mode, and the other two exactly as there. A new provider has to be added to both dispatchers and
// to provider_label.
ProviderResult call_provider_text(ProviderClient const& client, std::string_view provider, std::string_view api_key,
                                  std::string_view model, std::string_view system, std::string_view prompt,
                                  std::string_view thinking) {
    if (provider == "anthropic") return call_anthropic(client, api_key, model, system, prompt, thinking);
    if (provider == "openai") return call_openai_text(client, api_key, model, system, prompt, thinking);
    if (provider == "gemini") return call_gemini_text(client, api_key, model, system, prompt, thinking);
    if (provider == "openrouter") return call_openrouter(client, api_key, model, system, prompt);
    return std::unexpected(fmt::format("Unknown provider: {}", provider));
}

}  // namespace ravel::providers
