/*
 * Sorts one JSON line by its top-level members and turns it into normalized events by one of three
 * routes. read() fills the tape and leaves kind_, hot_, method_ and params_ as the state that
 * translate() then works from, so it has to run first. Frequent methods are answered with look-ups
 * on the tape, other notifications get their params rebuilt as a JSON value, and lines that the
 * tape refuses or that repeat a key are judged again as a whole parsed message. The look-up
 * helpers pass kLineNoValue along, so a missing member can be handed to the next look-up without a
 * check.
 */
#include "agents/codex/translation_line.h"

#include <optional>
#include <string>

#include "core/text.h"
#include "json/json.h"
#include "json/lone_surrogates.h"
#include "json/token_tape.h"

namespace ravel::agents::codex {

namespace {

using json::TapeTok;
using json::TokenTape;

constexpr std::size_t kLineNoValue = static_cast<std::size_t>(-1);

// The value index of key in the object at obj, or kLineNoValue (also when obj
// is no object).
std::size_t line_find(TokenTape const& tape, std::size_t obj, std::string_view key) {
    if (obj == kLineNoValue || tape.tokens[obj].kind != TapeTok::Object) return kLineNoValue;
    std::size_t const end = tape.tokens[obj].next;
    // Keys and values alternate, so k stands on a key and k + 1 on its value; after() steps over
    // the whole value, which keeps keys of nested objects out of the search. For
    // {"a":{"b":1},"c":2}, the search goes from "a" straight to "c" and never compares "b".
    for (std::size_t k = obj + 1; k < end; k = tape.after(k + 1)) {
        if (tape.tokens[k].text == key) return k + 1;
    }
    return kLineNoValue;
}

bool line_is_string(TokenTape const& tape, std::size_t i) {
    return i != kLineNoValue && tape.tokens[i].kind == TapeTok::String;
}

std::optional<std::string> line_string(TokenTape const& tape, std::size_t obj, std::string_view key) {
    std::size_t const i = line_find(tape, obj, key);
    if (!line_is_string(tape, i)) return std::nullopt;
    return tape.tokens[i].text;
}

// The string at i moved out of the tape.
std::string line_take_string(TokenTape& tape, std::size_t i) { return std::move(tape.tokens[i].text); }

std::optional<std::uint64_t> line_count(TokenTape const& tape, std::size_t obj, std::string_view key) {
    std::size_t const i = line_find(tape, obj, key);
    // Any token kind but Uint counts as absent, so a fraction or a text gives no count rather than
    // zero.
    if (i == kLineNoValue || tape.tokens[i].kind != TapeTok::Uint) return std::nullopt;
    return tape.tokens[i].unsigned_integer;
}

std::optional<double> line_number(TokenTape const& tape, std::size_t obj, std::string_view key) {
    std::size_t const i = line_find(tape, obj, key);
    if (i == kLineNoValue) return std::nullopt;
    auto const& t = tape.tokens[i];
    switch (t.kind) {
    case TapeTok::Uint: return static_cast<double>(t.unsigned_integer);
    case TapeTok::Int: return static_cast<double>(t.integer);
    case TapeTok::Float: return t.floating;
    default: return std::nullopt;
    }
}

// A whole parsed message: its events when it is a notification.
std::vector<NormalizedEvent> line_translate_message(Translator const& translator, Json const& message) {
    if (!message.is_object()) return {};
    auto method = message.find("method");
    bool const notification = method != message.end() && method->is_string() && !message.contains("id") &&
                              !(message.contains("result") && message.contains("error"));
    if (!notification) return {};
    auto params = message.find("params");
    return translator.on_notification(method->get<std::string>(), params != message.end() ? *params : Json());
}

}  // namespace

TokenizedLine::TokenizedLine() : tape_(std::make_unique<TokenTape>()) {}
// The destructor and the moves are defined here because the header only forward-declares
// TokenTape, and unique_ptr needs the complete type to delete it.
TokenizedLine::~TokenizedLine() = default;
TokenizedLine::TokenizedLine(TokenizedLine&&) noexcept = default;
TokenizedLine& TokenizedLine::operator=(TokenizedLine&&) noexcept = default;

// Starts from Unread and raises the kind step by step, so each early return reports the last state
// proven. params_ is set only for notifications and is an index into the current tape, meaningless
// after the next read.
TokenizedLine::Kind TokenizedLine::read(std::string_view line) {
    kind_ = Kind::Unread;
    hot_ = Hot::None;
    method_.clear();
    // A line that was moved from has lost its tape and needs a new one before it can be read into
    // again.
    if (!tape_) tape_ = std::make_unique<TokenTape>();
    TokenTape& tape = *tape_;
    std::string error;
    if (!json::tokenize_json_line(tape, trim(line), error, json::LoneSurrogates::Replace)) return kind_;
    kind_ = Kind::Other;
    // Repeated keys keep their last value once parsed; the tape's look-ups
    // would see the first, so such a line is left to the parsed value.
    if (tape.tokens[0].kind != TapeTok::Object || tape.repeated_keys) return kind_;
    std::size_t const method_at = line_find(tape, 0, "method");
    // Presence is what counts for "id": even a null id makes the line something other than a
    // notification.
    if (!line_is_string(tape, method_at) || line_find(tape, 0, "id") != kLineNoValue) return kind_;
    // One of the two alone does not rule out a notification; both together do.
    if (line_find(tape, 0, "result") != kLineNoValue && line_find(tape, 0, "error") != kLineNoValue) return kind_;
    method_ = tape.tokens[method_at].text;
    // May be kLineNoValue when params are absent; the line is still a notification, and later
    // look-ups in it find nothing.
    params_ = line_find(tape, 0, "params");
    if (method_ == "item/agentMessage/delta") {
        hot_ = Hot::AgentMessageDelta;
    } else if (method_ == "item/commandExecution/outputDelta") {
        hot_ = Hot::CommandOutputDelta;
    } else if (method_ == "thread/tokenUsage/updated") {
        hot_ = Hot::TokenUsage;
    } else if (method_ == "item/reasoning/textDelta" || method_ == "item/reasoning/summaryTextDelta" ||
               method_ == "item/reasoning/summaryPartAdded") {
        hot_ = Hot::ReasoningDelta;
    }
    kind_ = hot_ == Hot::None ? Kind::Notification : Kind::HotNotification;
    return kind_;
}

Json TokenizedLine::params() const {
    if (kind_ != Kind::Notification && kind_ != Kind::HotNotification) return Json();
    return params_ == kLineNoValue ? Json() : json::collapsed_value(*tape_, params_);
}

std::vector<NormalizedEvent> NotificationLineTranslator::translate(Translator const& translator,
                                                                   std::string_view line) {
    switch (line_.read(line)) {
    case TokenizedLine::Kind::Unread: {
        // The tape refuses what it cannot hold (nesting over its limit); the
        // general parser has the last word on such a line.
        std::string mended;
        // Lone surrogates are replaced here as well, matching the Replace mode that read() asks of
        // the tokenizer, so this route accepts the same texts.
        auto parsed = parse_json(json::lone_surrogates_replaced(trim(line), mended));
        return parsed ? line_translate_message(translator, *parsed) : std::vector<NormalizedEvent>{};
    }
    case TokenizedLine::Kind::Other: {
        // Rare: repeated keys keep their last value, as the parsed value has them.
        TokenTape const& tape = *line_.tape_;
        // For {"method":"a","method":"b"} the collapsed value has method "b", and the notification
        // tests run again on that value. Requests, responses and non-objects without repeated keys
        // give no events.
        if (tape.tokens[0].kind == TapeTok::Object && tape.repeated_keys)
            return line_translate_message(translator, json::collapsed_value(tape, 0));
        return {};
    }
    case TokenizedLine::Kind::Notification:
    case TokenizedLine::Kind::HotNotification: return translate(translator, line_);
    }
    return {};
}

// Takes the line by non-const reference because hot strings are moved out of the tape; translating
// the same hot line twice would not give the same events.
std::vector<NormalizedEvent> NotificationLineTranslator::translate(Translator const& translator,
                                                                   TokenizedLine& line) {
    using Hot = TokenizedLine::Hot;
    if (line.kind_ == TokenizedLine::Kind::Notification) return translator.on_notification(line.method_, line.params());
    if (line.kind_ != TokenizedLine::Kind::HotNotification) return {};
    TokenTape& tape = *line.tape_;
    std::size_t const params = line.params_;
    // Checked before any string is moved, so lines of other threads end here for all hot kinds.
    if (!translator.is_root_thread(line_string(tape, params, "threadId"))) return {};
    switch (line.hot_) {
    case Hot::AgentMessageDelta: {
        std::size_t const delta = line_find(tape, params, "delta");
        if (!line_is_string(tape, delta)) return {};
        return translator.agent_message_delta(line_string(tape, params, "itemId"), line_take_string(tape, delta));
    }
    case Hot::ReasoningDelta: {
        std::size_t text = kLineNoValue;
        // The first key present decides, even if its value is no string: with "delta" null and
        // "text" set, the search stops at "delta" and the line gives nothing.
        for (std::string_view key : {"delta", "text", "summaryPart"}) {
            if ((text = line_find(tape, params, key)) != kLineNoValue) break;
        }
        if (!line_is_string(tape, text)) return {};
        return translator.reasoning_delta(line_string(tape, params, "itemId"), line_take_string(tape, text));
    }
    case Hot::CommandOutputDelta: {
        std::size_t output = line_find(tape, params, "delta");
        // "chunk" is tried only when "delta" is absent, not when it is present with another kind.
        if (output == kLineNoValue) output = line_find(tape, params, "chunk");
        std::optional<std::string> text;
        // Unlike the message and reasoning deltas, a missing text does not end the translation:
        // the step is called with nullopt, an empty item id if none is given, and 0 elapsed
        // seconds by default.
        if (line_is_string(tape, output)) text = line_take_string(tape, output);
        return translator.command_output_delta(line_string(tape, params, "itemId").value_or(""),
                                               line_number(tape, params, "elapsedSeconds").value_or(0),
                                               std::move(text));
    }
    case Hot::TokenUsage: {
        if (!translator.is_owned_thread(line_string(tape, params, "threadId"))) return {};
        std::size_t const usage = line_find(tape, params, "tokenUsage");
        if (usage == kLineNoValue) return {};
        TokenUsageReport report;
        report.model_context_window = line_count(tape, usage, "modelContextWindow");
        if (std::size_t const last = line_find(tape, usage, "last"); last != kLineNoValue) {
            // Set by the presence of "last" alone. token_usage_updated gives no event without it,
            // while single missing counts just stay empty.
            report.has_last = true;
            report.last_input = line_count(tape, last, "inputTokens");
            report.last_output = line_count(tape, last, "outputTokens");
            report.last_cached = line_count(tape, last, "cachedInputTokens");
            report.last_reasoning = line_count(tape, last, "reasoningOutputTokens");
            report.last_total = line_count(tape, last, "totalTokens");
        }
        if (std::size_t const total = line_find(tape, usage, "total"); total != kLineNoValue) {
            report.total_input = line_count(tape, total, "inputTokens");
            report.total_output = line_count(tape, total, "outputTokens");
            report.total_reasoning = line_count(tape, total, "reasoningOutputTokens");
            report.total_total = line_count(tape, total, "totalTokens");
        }
        // Ends in the same step as on_token_usage_updated, so a field added to the report has to
        // be filled in both readers.
        return translator.token_usage_updated(report);
    }
    case Hot::None: break;
    }
    return {};
}

}  // namespace ravel::agents::codex
