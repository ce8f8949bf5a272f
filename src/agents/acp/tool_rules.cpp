/*
 * Turns the JSON of ACP updates, prompt answers and cost fields into the plain values the rest of
 * the program works with. Most functions here take a JSON value, pick out members by name and
 * answer with an optional, where none means that the input did not carry a usable value. They do
 * not call each other, apart from the per-block helper behind the tool text, so they can be used
 * in any order. Serialization replaces invalid UTF-8 instead of throwing.
 */
#include "agents/acp/tool_rules.h"

#include <cmath>
#include <vector>

#include "agents/claude_code/usage_windows.h"
#include "agents/codex/json_members.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::agents::acp {

namespace {

// Counts bytes of the JSON text before the ellipsis is added, so a cut result may be slightly
// longer than this.
constexpr std::size_t kAcpLogExcerptBytes = 300;

// The text one content block of a tool call update adds, if any.
std::optional<std::string> acp_block_text(Json const& block) {
    auto type = codex::string_member(block, "type");
    if (!type) return std::nullopt;
    if (*type == "diff") {
        // A diff is passed on as one compact JSON object under renamed keys, not as a readable
        // patch.
        Json diff = Json::object();
        diff["file_path"] = codex::copy_member(block, "path");
        diff["old_string"] = codex::copy_member(block, "oldText");
        diff["new_string"] = codex::copy_member(block, "newText");
        return diff.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (*type == "content") {
        Json const* content = codex::member(block, "content");
        if (content) return codex::string_member(*content, "text");
    }
    return std::nullopt;
}

}  // namespace

std::string map_tool_kind(std::string_view kind, std::string_view title) {
    if (kind == "read") return "Read";
    if (kind == "edit") return "Edit";
    if (kind == "delete" || kind == "move" || kind == "execute") return "Bash";
    if (kind == "search") return "Grep";
    if (kind == "fetch") return "WebFetch";
    // Reached for kinds outside the list above: an unknown kind titled "Run tests" gives "Run
    // tests", while a "read" with that title is still "Read".
    if (!title.empty()) return std::string(title);
    return "Tool";
}

std::optional<std::string> serialize_tool_content(Json const& update) {
    Json const* content = codex::member(update, "content");
    if (content && content->is_array() && !content->empty()) {
        std::vector<std::string> texts;
        for (auto const& block : *content) {
            // Blocks without usable text are skipped. If none has any, texts stays empty and
            // control falls through to rawOutput, just as for an empty content array.
            if (auto text = acp_block_text(block)) texts.push_back(std::move(*text));
        }
        if (!texts.empty()) return join(texts, "\n");
    }
    Json const* raw_output = codex::member(update, "rawOutput");
    if (raw_output) return codex::string_member(*raw_output, "output");
    return std::nullopt;
}

std::string truncate(Json const& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= kAcpLogExcerptBytes) return text;
    // Cutting at exactly 300 could split a character: when a three-byte one starts at offset 299,
    // the text is cut to 299 bytes and the character goes whole.
    text.resize(utf8_floor_boundary(text, kAcpLogExcerptBytes));
    text += "\u2026";
    return text;
}

std::optional<std::string> opencode_task_model(Json const& update) {
    if (!update.is_object()) return std::nullopt;
    static Json::json_pointer const pointer("/rawOutput/metadata/model");
    // This check must come before at(), which throws when the path is missing.
    if (!update.contains(pointer)) return std::nullopt;
    Json const& model = update.at(pointer);
    if (model.is_string()) {
        auto text = model.get<std::string>();
        if (!text.empty()) return text;
        return std::nullopt;
    }
    auto model_id = codex::string_member(model, "modelID");
    if (!model_id || model_id->empty()) return std::nullopt;
    auto provider_id = codex::string_member(model, "providerID");
    if (provider_id && !provider_id->empty()) return *provider_id + "/" + *model_id;
    return model_id;
}

UsageInfo prompt_usage_to_info(Json const& usage, std::optional<std::uint64_t> context_window) {
    UsageInfo info;
    info.input_tokens = codex::count_member(usage, "inputTokens");
    info.output_tokens = codex::count_member(usage, "outputTokens");
    info.cache_read_input_tokens = codex::count_member(usage, "cachedReadTokens");
    info.cache_creation_input_tokens = codex::count_member(usage, "cacheCreationTokens");
    info.reasoning_output_tokens = codex::count_member(usage, "thoughtTokens");
    // The fallback depends on absence, not on the value: a thoughtTokens count of 0 is kept.
    if (!info.reasoning_output_tokens) info.reasoning_output_tokens = codex::count_member(usage, "reasoningTokens");
    info.model_context_window = context_window;
    return info;
}

std::optional<double> map_usd_cost(Json const& cost) {
    auto currency = codex::string_member(cost, "currency");
    if (!currency || currency->size() != 3 || to_lower_ascii(*currency) != "usd") return std::nullopt;
    Json const* amount = codex::member(cost, "amount");
    if (!amount || !amount->is_number()) return std::nullopt;
    double value = amount->get<double>();
    // An unusable amount gives none instead of 0, so an unknown cost is not mistaken for a free
    // prompt.
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

std::optional<double> cost_from_usd_ticks(Json const& usage) {
    auto ticks = codex::count_member(usage, "costUsdTicks");
    if (!ticks) return std::nullopt;
    // For example, 25,000,000,000 ticks give 2.5 dollars.
    return static_cast<double>(*ticks) / 1e10;
}

std::optional<std::string_view> classify_terminal_acp_quota(std::string_view text) {
    std::string lower = to_lower_ascii(text);
    // The phrases must stay in lower case, because they are searched for in the lowered text.
    for (std::string_view phrase :
         {"insufficient_quota", "insufficient quota", "quota_exceeded", "billing_hard_limit_reached"}) {
        if (lower.find(phrase) != std::string::npos) return "usage_limit";
    }
    return claude_code::classify_terminal_quota_message(text);
}

}  // namespace ravel::agents::acp
