/*
 * Turns one chat request into a provider's HTTP request, runs it to its end and passes the answer
 * on as events while it arrives. run_assistant_chat puts a cancel handle into the registry under
 * the assistant id, calls stream_chat, takes the handle out again, writes the log row and emits
 * the error event of a failure. stream_chat gets its request from provider_request and gathers
 * text and token counts in one StreamState, which its closing event and its result both read. The
 * registry in AppState is shared by the running chats, and its lock is not held during a request,
 * so a cancel can get in.
 */
#include "assistant_chat/chat_stream.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "assistant_chat/sse_lines.h"
#include "providers/provider_client.h"
#include "core/app_info.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "platform/shell.h"
#include "settings/settings_store.h"
#include "storage/api_log_store.h"

namespace ravel::assistant_chat {

namespace ap = providers;

namespace {

// Stands in when the request sets no limit, because the Messages API requires max_tokens; the
// other two body builders leave their limit out instead.
constexpr std::uint32_t kDefaultAnthropicMaxTokens = 8192;

Json event(std::string_view type) {
    Json out = Json::object();
    out["type"] = std::string(type);
    return out;
}

Json openai_body(ChatProvider provider, ChatRequest const& request) {
    Json body = Json::object();
    body["model"] = request.model;
    body["messages"] = openai_messages(request.system_prompt, request.messages);
    body["stream"] = true;
    Json options = Json::object();
    // Chat Completions streams carry token counts only on request, and the counts and cost of the
    // log row come from the stream.
    options["include_usage"] = true;
    body["stream_options"] = std::move(options);
    if (request.max_tokens) body["max_completion_tokens"] = *request.max_tokens;
    // A prefix test, so "gpt-5-mini" gets the field too. OpenRouter shares this builder but is
    // left out by the provider test.
    if (provider == ChatProvider::OpenAi && request.model.starts_with("gpt-5")) body["reasoning_effort"] = "medium";
    return body;
}

Json gemini_body(ChatRequest const& request) {
    Json body = Json::object();
    body["system_instruction"] = gemini_system_instruction(request.system_prompt);
    body["contents"] = gemini_contents(request.messages);
    // Without a limit the whole generationConfig is left out rather than sent empty.
    if (request.max_tokens) {
        Json config = Json::object();
        config["maxOutputTokens"] = *request.max_tokens;
        body["generationConfig"] = std::move(config);
    }
    return body;
}

// The error text of an unsuccessful status.
std::string status_error(ChatProvider provider, long status, std::string_view body) {
    // OpenRouter's body goes through extract_api_error; for the others the body is appended as it
    // came, and may be empty when reading it failed.
    if (provider == ChatProvider::OpenRouter) return providers::extract_api_error("OpenRouter", status, body);
    return fmt::format("{} API error {}: {}", provider_label(provider), ap::http_status_text(status), body);
}

// A failed send is logged and goes no further: the chat has already ended, and its token counts
// are still returned to the caller.
void emit_final(Shell& shell, std::string const& name, Json const& payload, std::string_view what) {
    if (auto sent = shell.try_emit(name, payload); !sent)
        spdlog::warn("[assistant_chat] Failed to emit {} event: {}", what, sent.error());
}

// Prices are per million tokens: 2,000 input tokens at 3.0 and 500 output tokens at 15.0 give
// 0.006 + 0.0075 = 0.0135. The model name must match a price entry exactly; without one the cost
// is 0.0, which the log row marks as not known.
double chat_cost(std::string const& model, ChatTokens tokens) {
    auto settings = get_settings();
    auto const pricing = settings ? settings->model_pricing : default_model_pricing();
    auto price = pricing.find(model);
    if (price == pricing.end()) return 0.0;
    return static_cast<double>(tokens.input) / 1'000'000.0 * price->second.input +
           static_cast<double>(tokens.output) / 1'000'000.0 * price->second.output;
}

}  // namespace

std::string stream_event_name(std::string_view assistant_id) { return fmt::format("assistant-stream-{}", assistant_id); }

ap::HttpRequest provider_request(ChatProvider provider, ChatRequest const& request, ap::ServiceEndpoints const& endpoints) {
    ap::HttpRequest http;
    http.method = "POST";
    Json body;
    switch (provider) {
    case ChatProvider::Anthropic:
        http.url = endpoints.base(ap::endpoint::kAnthropic) + "/v1/messages";
        http.headers = {{"x-api-key", request.api_key},
                        {"anthropic-version", "2023-06-01"},
                        {"content-type", "application/json"}};
        http.sensitive_headers = {"x-api-key"};
        body = build_anthropic_body(request.model, request.max_tokens.value_or(kDefaultAnthropicMaxTokens),
                                    request.system_prompt, anthropic_messages(request.messages), request.thinking);
        break;
    case ChatProvider::OpenAi:
        http.url = endpoints.base(ap::endpoint::kOpenAi) + "/v1/chat/completions";
        http.headers = {{"Authorization", fmt::format("Bearer {}", request.api_key)},
                        {"Content-Type", "application/json"}};
        http.sensitive_headers = {"Authorization"};
        body = openai_body(provider, request);
        break;
    case ChatProvider::OpenRouter:
        http.url = endpoints.base(ap::endpoint::kOpenRouter) + "/api/v1/chat/completions";
        http.headers = {{"Authorization", fmt::format("Bearer {}", request.api_key)},
                        {"HTTP-Referer", std::string(kProductWebAddress)},
                        {"X-Title", std::string(kAppName)},
                        {"Content-Type", "application/json"}};
        http.sensitive_headers = {"Authorization"};
        body = openai_body(provider, request);
        break;
    case ChatProvider::Gemini:
        // Gemini takes the model in the address, not in the body. alt=sse asks for server-sent
        // events, the form the line buffer in stream_chat splits.
        http.url = fmt::format("{}/v1beta/models/{}:streamGenerateContent?alt=sse",
                               endpoints.base(ap::endpoint::kGemini), request.model);
        http.headers = {{"x-goog-api-key", request.api_key}, {"Content-Type", "application/json"}};
        http.sensitive_headers = {"x-goog-api-key"};
        body = gemini_body(request);
        break;
    }
    http.raw_body = dump_json(body);
    // Zero means no overall limit, since a long answer may stream for minutes; connecting has its
    // own limit below.
    http.time_limit = std::chrono::milliseconds(0);
    http.connect_time_limit = kChatConnectLimit;
    return http;
}

std::expected<ChatTokens, std::string> stream_chat(Shell& shell, std::string const& event_name, ChatProvider provider,
                                                   ChatRequest const& request, ap::ServiceEndpoints const& endpoints,
                                                   std::shared_ptr<ap::HttpAbort> cancel) {
    std::string_view const label = provider_label(provider);
    ap::HttpRequest http = provider_request(provider, request, endpoints);
    // Tested on the finished address, because the settings may override the endpoints. A refusal
    // returns before perform_http, so the key does not leave the process.
    if (!ap::secret_destination_allowed(http.url))
        return std::unexpected(fmt::format(
            "{} request failed: an API key is sent only to https addresses or to this machine", label));
    http.abort = cancel;
    // Both objects must outlive the transfer: on_body holds them by reference and carries them
    // from chunk to chunk, as a chunk may end in the middle of a line.
    StreamState state;
    SseLineBuffer lines;
    http.on_body = [&](std::string_view chunk) {
        lines.feed(chunk, [&](std::string_view line) {
            if (auto piece = handle_stream_line(provider, line, state)) {
                Json delta = event("delta");
                // A delta that cannot be sent is dropped, as the closing "done" or "cancelled"
                // event carries the whole text again.
                delta["text"] = std::move(*piece);
                (void)shell.try_emit(event_name, delta);
            }
        });
        return true;
    };
    // A cancel counts as a success: the text received so far goes out with the event, and the
    // counts so far are returned for the log row.
    auto cancelled = [&] {
        Json payload = event("cancelled");
        payload["content"] = state.text;
        emit_final(shell, event_name, payload, "cancelled");
        return ChatTokens{state.input_tokens, state.output_tokens};
    };

    auto response = ap::perform_http(http);
    if (!response) {
        // An abort can surface in two ways: as a failure with no response, handled here, or as a
        // flag on a response that had already begun, handled below.
        if (response.error().kind == ap::HttpFailure::Kind::Aborted) return cancelled();
        return std::unexpected(fmt::format("{} request failed: {}", label, response.error().text));
    }
    // The status comes before the abort and read checks, so a refused request is reported with the
    // provider's own error text.
    if (response->status < 200 || response->status > 299) {
        std::string const body = response->body_error ? std::string() : utf8_lossy(response->body);
        return std::unexpected(status_error(provider, response->status, body));
    }
    // Must stay ahead of the body_error check, or a cancel that also broke off the body would be
    // reported as a read error.
    if (response->aborted) return cancelled();
    if (response->body_error) return std::unexpected(fmt::format("Stream read error: {}", *response->body_error));
    Json done = event("done");
    done["content"] = state.text;
    done["inputTokens"] = state.input_tokens;
    done["outputTokens"] = state.output_tokens;
    emit_final(shell, event_name, done, "done");
    return ChatTokens{state.input_tokens, state.output_tokens};
}

std::expected<void, std::string> run_assistant_chat(AppState& state, Shell& shell, ChatRequest request,
                                                    ap::ServiceEndpoints const& endpoints) {
    std::string const event_name = stream_event_name(request.assistant_id);
    auto cancel = std::make_shared<ap::HttpAbort>();
    {
        // Locked for this block alone; held during the stream, the lock would make a cancel wait
        // until the chat had ended.
        auto registry = state.assistant_chat_cancels.lock();
        auto& slot = (*registry)[request.assistant_id];
        // A running chat of the same assistant gives way to this one.
        if (slot) slot->raise();
        // Replaces the old handle after it was raised; from here on a cancel for this assistant
        // reaches the new chat.
        slot = cancel;
    }

    std::expected<ChatTokens, std::string> result;
    if (auto provider = chat_provider(request.provider))
        result = stream_chat(shell, event_name, *provider, request, endpoints, cancel);
    else
        result = std::unexpected(fmt::format("Unknown provider: {}", request.provider));

    {
        auto registry = state.assistant_chat_cancels.lock();
        auto entry = registry->find(request.assistant_id);
        // The handle is compared because a newer chat may own the entry by now: if B replaced A, A
        // ends later and finds B's handle. Erasing it would leave B running with no way to cancel
        // it.
        if (entry != registry->end() && entry->second == cancel) registry->erase(entry);
    }
    spdlog::info("[assistant_chat] provider={}, model={}, result={}", request.provider, request.model,
                 result ? "ok" : "err");

    // A failed chat is logged with zero tokens, even when part of the answer had arrived.
    ChatTokens const tokens = result.value_or(ChatTokens{});
    double const cost = chat_cost(request.model, tokens);
    ApiCallRecord record;
    record.id = uuid_v4();
    record.timestamp = rfc3339_utc();
    record.provider = request.provider;
    record.model = request.model;
    record.session_id = request.assistant_id;
    record.correlation_kind = "session";
    record.feature = "unknown";
    record.input_tokens = tokens.input;
    record.output_tokens = tokens.output;
    record.cost_usd = cost;
    // Zero counts as not known, since chat_cost also returns it for a model without a price.
    record.cost_usd_known = cost > 0.0;
    // A cancelled chat is "ok" here, because stream_chat returns its counts as a result.
    record.outcome = result ? "ok" : "error";
    record.billing = "api_key";
    if (!result) record.error_message = result.error();
    if (auto inserted = insert_api_call(*state.db, record); inserted)
        spdlog::info("[assistant_chat] Logged API call: provider={}, model={}, tokens={}/{}, cost={:.6f}",
                     request.provider, request.model, tokens.input, tokens.output, cost);
    else
        spdlog::error("[assistant_chat] Failed to insert API log: {}", inserted.error().message());

    // stream_chat has already emitted the closing event of a success, so just failures go on to
    // the error event.
    if (result) return {};
    Json error = event("error");
    error["message"] = result.error();
    if (auto sent = shell.try_emit(event_name, error); !sent)
        spdlog::error("[assistant_chat] Failed to emit error event: {}", sent.error());
    return std::unexpected(result.error());
}

// Raises the handle but leaves the entry in place; run_assistant_chat removes it when the stream
// has ended. An unknown id does nothing, and find, unlike operator[], adds no empty entry for it.
void cancel_assistant_chat(AppState& state, std::string const& assistant_id) {
    auto registry = state.assistant_chat_cancels.lock();
    auto entry = registry->find(assistant_id);
    if (entry != registry->end() && entry->second) entry->second->raise();
}

}  // namespace ravel::assistant_chat
