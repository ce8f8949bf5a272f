/*
 * Fetches OpenRouter's model list and reduces each entry to the form the panels use, with a cache
 * in AppState in front. fetch_openrouter_models returns a fresh cached list at once; otherwise it
 * downloads the body, has parse_models_response check and read it, converts each entry with
 * parse_model and stores the result. Reading is strict about types, while conversion fills gaps
 * with defaults. The cache lock is taken twice, for the lookup and for the store, and is free
 * during the download.
 */
#include "assistant_chat/openrouter_models.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/http_client.h"
#include "app_state/app_state.h"
#include "core/app_info.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"

namespace ravel::json {

// Ties the members to their camelCase JSON keys. All are required, which parse_model meets by
// giving each member a value.
template <>
struct RecordSpec<OpenRouterModelResult> {
    static constexpr std::string_view name = "OpenRouterModelResult";
    static constexpr FieldSpec fields[] = {
        required<&OpenRouterModelResult::id>("id"),
        required<&OpenRouterModelResult::name>("name"),
        required<&OpenRouterModelResult::is_free>("isFree"),
        required<&OpenRouterModelResult::input_modalities>("inputModalities"),
        required<&OpenRouterModelResult::output_modalities>("outputModalities"),
        required<&OpenRouterModelResult::context_length>("contextLength"),
        required<&OpenRouterModelResult::pricing_input>("pricingInput"),
        required<&OpenRouterModelResult::pricing_output>("pricingOutput"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::OpenRouterModelResult)

namespace ravel::assistant_chat {

namespace ap = providers;

namespace {

using json::ReadResult;

// An optional member: absent or null is none; any other value must read.
template <class T>
ReadResult<std::optional<T>> optional_member(Json const& object, std::string_view key) {
    auto it = object.find(key);
    // The outer result stands for errors and the inner optional for absence, so this is a success
    // that holds nothing.
    if (it == object.end() || it->is_null()) return std::optional<T>();
    auto value = json::read<T>(*it);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

// Unlike optional_member, this does not treat null as absent: it goes to the string reader like
// any other value.
ReadResult<std::string> required_text(Json const& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::unexpected(json::missing_field(key));
    return json::read<std::string>(*it);
}

// Stops at the first member that does not read and returns its error; no partly filled model gets
// out.
ReadResult<ApiModel> read_model(Json const& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct ApiModel"));
    ApiModel out;
    auto id = required_text(v, "id");
    if (!id) return std::unexpected(id.error());
    out.id = std::move(*id);
    auto name = required_text(v, "name");
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
    // Absent or null pricing is skipped, but a value of another type, such as an array, fails the
    // model.
    if (auto pricing = v.find("pricing"); pricing != v.end() && !pricing->is_null()) {
        if (!pricing->is_object()) return std::unexpected(json::invalid_type(*pricing, "struct ApiPricing"));
        out.has_pricing = true;
        auto prompt = optional_member<std::string>(*pricing, "prompt");
        if (!prompt) return std::unexpected(prompt.error());
        out.pricing_prompt = std::move(*prompt);
        auto completion = optional_member<std::string>(*pricing, "completion");
        if (!completion) return std::unexpected(completion.error());
        out.pricing_completion = std::move(*completion);
    }
    auto context = optional_member<std::uint64_t>(v, "context_length");
    if (!context) return std::unexpected(context.error());
    out.context_length = *context;
    if (auto arch = v.find("architecture"); arch != v.end() && !arch->is_null()) {
        if (!arch->is_object()) return std::unexpected(json::invalid_type(*arch, "struct ApiArchitecture"));
        auto input = optional_member<std::vector<std::string>>(*arch, "input_modalities");
        if (!input) return std::unexpected(input.error());
        out.input_modalities = std::move(*input);
        auto output = optional_member<std::vector<std::string>>(*arch, "output_modalities");
        if (!output) return std::unexpected(output.error());
        out.output_modalities = std::move(*output);
    }
    return out;
}

}  // namespace

// One bad entry fails the whole list: if one of 300 models lacks "name", the caller gets that
// error and none of the other 299.
std::expected<std::vector<ApiModel>, std::string> parse_models_response(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct ApiModelsResponse"));
    auto data = parsed->find("data");
    if (data == parsed->end()) return std::unexpected(json::missing_field("data"));
    if (!data->is_array()) return std::unexpected(json::invalid_type(*data, "a sequence"));
    std::vector<ApiModel> out;
    out.reserve(data->size());
    for (auto const& entry : *data) {
        auto model = read_model(entry);
        if (!model) return std::unexpected(model.error());
        out.push_back(std::move(*model));
    }
    return out;
}

// Turns a price per token, sent as decimal text, into one per million tokens: "0.000003" becomes
// about 3.0. Text that does not read as a price gives 0.0 rather than an error.
double price_per_million(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars does not accept a leading plus sign.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must span the whole text: "0.5x" stops at the x and gives 0.0, as does a leading
    // space, which from_chars does not skip.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0.0;
    // from_chars also reads "inf", "nan" and negative numbers; a price of "-1" therefore becomes
    // 0.0.
    if (!std::isfinite(value) || value < 0.0) return 0.0;
    return value * 1'000'000.0;
}

OpenRouterModelResult parse_model(ApiModel model) {
    OpenRouterModelResult out;
    out.pricing_input = price_per_million(model.pricing_prompt.value_or("0"));
    out.pricing_output = price_per_million(model.pricing_completion.value_or("0"));
    // Comparing exactly is sound, since zero and rejected texts both give exactly 0.0. A model
    // without prices reads as "0" twice and so counts as free.
    out.is_free = out.pricing_input == 0.0 && out.pricing_output == 0.0;
    out.input_modalities = model.input_modalities.value_or(std::vector<std::string>{"text"});
    out.output_modalities = model.output_modalities.value_or(std::vector<std::string>{"text"});
    // The defaults let a sparse entry through: text in, text out and a context of 4096.
    out.context_length = model.context_length.value_or(4096);
    out.id = std::move(model.id);
    out.name = std::move(model.name);
    return out;
}

std::expected<std::vector<OpenRouterModelResult>, std::string> fetch_openrouter_models(
    AppState& state, std::string const& api_key, ap::ServiceEndpoints const& endpoints,
    std::function<std::chrono::steady_clock::time_point()> const& now) {
    {
        // A hit returns a copy of the list before the key or address is used. The lock ends with
        // this block, so two calls that both miss may each download, and the later store stays.
        auto cache = state.openrouter_models_cache.lock();
        // The order matters: the cache must hold an entry, and the entry a list, before its age is
        // looked at.
        if (*cache && (*cache)->models && cache_is_fresh((*cache)->fetched_at, now(), kOpenRouterModelsMaxAge))
            return *(*cache)->models;
    }
    ap::HttpRequest request;
    request.url = endpoints.base(ap::endpoint::kOpenRouter) + "/api/v1/models";
    request.headers = {{"Authorization", fmt::format("Bearer {}", api_key)},
                       {"HTTP-Referer", std::string(kProductWebAddress)},
                       {"X-Title", std::string(kAppName)}};
    request.sensitive_headers = {"Authorization"};
    request.time_limit = kOpenRouterModelsTimeLimit;
    // Tested before perform_http, so a refused address receives neither the request nor the key.
    if (!ap::secret_destination_allowed(request.url))
        return std::unexpected(std::string(
            "Failed to fetch OpenRouter models: an API key is sent only to https addresses or to this machine"));
    auto response = ap::perform_http(request);
    if (!response) return std::unexpected(fmt::format("Failed to fetch OpenRouter models: {}", response.error().text));
    if (response->status < 200 || response->status > 299) {
        std::string const body = response->body_error ? std::string() : utf8_lossy(response->body);
        return std::unexpected(fmt::format("OpenRouter API error {}: {}", ap::http_status_text(response->status), body));
    }
    // A body that broke off is reported as a parse failure, and the incomplete text is not parsed.
    if (response->body_error)
        return std::unexpected(fmt::format("Failed to parse OpenRouter models: {}", *response->body_error));
    auto models = parse_models_response(response->body);
    if (!models) return std::unexpected(fmt::format("Failed to parse OpenRouter models: {}", models.error()));
    std::vector<OpenRouterModelResult> out;
    out.reserve(models->size());
    std::size_t free = 0;
    for (auto& model : *models) {
        out.push_back(parse_model(std::move(model)));
        free += out.back().is_free ? 1 : 0;
    }
    spdlog::info("[openrouter] Fetched {} models ({} free)", out.size(), free);
    {
        // The clock is read again here, so the age counts from the end of the download. Each
        // failure returns earlier and leaves the former entry as it was, so the next call tries
        // again.
        auto cache = state.openrouter_models_cache.lock();
        *cache = OpenRouterModelsCache{now(), std::make_shared<std::vector<OpenRouterModelResult> const>(out)};
    }
    return out;
}

}  // namespace ravel::assistant_chat
