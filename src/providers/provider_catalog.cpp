/*
 * Turns the public catalogue's JSON into sorted provider and model lists and keeps the last good
 * result in memory. A fetch asks the cache first unless a refresh is wanted, then requests the
 * document, parses it and stores a copy; an error on the way returns before the store, so an
 * earlier list survives. Entries are read leniently: one without a string id is dropped, and a
 * missing or wrongly typed optional member gets a fallback instead of failing the whole catalogue.
 */
#include "providers/provider_catalog.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace ravel::providers {

namespace {

// A member of the wrong type counts as absent, so callers need one fallback for both cases. They
// check beforehand that the value is an object.
std::optional<std::string> string_member(Json const& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> string_elements(Json const& array) {
    std::vector<std::string> out;
    for (auto const& element : array)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

// The first "reasoning_options" element of type "effort" with an array of
// values gives the model's effort values; an empty list counts as none.
std::optional<std::vector<std::string>> effort_values_of(Json const& model) {
    auto options = model.find("reasoning_options");
    if (options == model.end() || !options->is_array()) return std::nullopt;
    for (auto const& option : *options) {
        if (!option.is_object() || string_member(option, "type") != "effort") continue;
        auto values = option.find("values");
        if (values == option.end() || !values->is_array()) continue;
        auto list = string_elements(*values);
        // An effort option whose array holds no strings ends the search, even when a later option
        // has values: [] followed by ["low"] still gives none.
        if (list.empty()) return std::nullopt;
        return list;
    }
    return std::nullopt;
}

std::optional<CatalogModel> read_model(Json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = string_member(value, "id");
    if (!id) return std::nullopt;
    CatalogModel model;
    // The fallback copies the id, so the name has to be read before the id is moved out on the
    // next line.
    model.name = string_member(value, "name").value_or(*id);
    model.id = std::move(*id);
    auto reasoning = value.find("reasoning");
    // Only a JSON true counts; the string "true" or a missing member gives false.
    model.reasoning = reasoning != value.end() && reasoning->is_boolean() && reasoning->get<bool>();
    model.effort_values = effort_values_of(value);
    return model;
}

std::optional<CatalogProvider> read_provider(Json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = string_member(value, "id");
    if (!id) return std::nullopt;
    CatalogProvider provider;
    // As in read_model, the name is read before the id is moved from.
    provider.name = string_member(value, "name").value_or(*id);
    provider.id = std::move(*id);
    if (auto env = value.find("env"); env != value.end() && env->is_array()) provider.env = string_elements(*env);
    provider.api = string_member(value, "api");
    if (auto models = value.find("models"); models != value.end() && models->is_object()) {
        for (auto const& [key, entry] : models->items())
            if (auto model = read_model(entry)) provider.models.push_back(std::move(*model));
        // Ids compare bytewise, so "Zeta" comes before "alpha"; models that share an id keep the
        // order in which they were read.
        std::stable_sort(provider.models.begin(), provider.models.end(),
                         [](CatalogModel const& a, CatalogModel const& b) { return a.id < b.id; });
    }
    return provider;
}

}  // namespace

std::optional<std::vector<CatalogProvider>> ProviderCatalogCache::get() const {
    // The copy is made before the lock is released, so a put from another thread cannot change the
    // list midway.
    std::lock_guard lock(mutex_);
    return providers_;
}

void ProviderCatalogCache::put(std::vector<CatalogProvider> providers) {
    std::lock_guard lock(mutex_);
    providers_ = std::move(providers);
}

std::expected<std::vector<CatalogProvider>, std::string> parse_provider_catalog(std::string_view text,
                                                                                std::string_view host) {
    auto document = parse_json(text);
    if (!document) return std::unexpected(document.error().message);
    if (!document->is_object()) return std::unexpected(fmt::format("{} api.json is not an object", host));
    // Holds the lowered name beside its provider, so that it is computed once per provider and not
    // at each comparison of the sort.
    struct Keyed {
        std::string lower_name;
        CatalogProvider provider;
    };
    std::vector<Keyed> keyed;
    for (auto const& [key, value] : document->items()) {
        if (auto provider = read_provider(value)) {
            std::string lower = unicode_full_lower(provider->name);
            keyed.push_back({std::move(lower), std::move(*provider)});
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](Keyed const& a, Keyed const& b) { return a.lower_name < b.lower_name; });
    std::vector<CatalogProvider> providers;
    providers.reserve(keyed.size());
    for (auto& entry : keyed) providers.push_back(std::move(entry.provider));
    return providers;
}

std::expected<std::vector<CatalogProvider>, std::string> fetch_provider_catalog(ProviderCatalogCache& cache,
                                                                                ServiceEndpoints const& endpoints,
                                                                                bool refresh,
                                                                                std::chrono::milliseconds time_limit) {
    // A refresh passes over the cached list without clearing it, so other callers still get the
    // old one until the new one is stored.
    if (!refresh)
        if (auto cached = cache.get()) return std::move(*cached);
    std::string const host = endpoints.catalog_host();
    HttpRequest request;
    request.url = endpoints.catalog_url();
    request.follow_redirects = true;
    request.time_limit = time_limit;
    auto response = perform_http(request);
    if (!response) {
        // A client that could not be set up says nothing about the host, so its text goes out
        // without the host's name.
        if (response.error().kind == HttpFailure::Kind::ClientInit) return std::unexpected(response.error().text);
        return std::unexpected(fmt::format("{} request failed: {}", host, response.error().text));
    }
    // Only 4xx and 5xx are refused here; an answer with another status goes on to the parser,
    // which fails if the body is not a JSON object.
    if (response->status >= 400 && response->status <= 599)
        return std::unexpected(
            fmt::format("{} returned an error: HTTP status {} for url ({})", host, response->status, request.url));
    if (response->body_error) return std::unexpected(*response->body_error);
    auto providers = parse_provider_catalog(response->body, host);
    if (!providers) return std::unexpected(std::move(providers.error()));
    // The cache takes its list by value, so this stores a copy and the caller still gets the
    // parsed one.
    cache.put(*providers);
    return providers;
}

Json catalog_model_json(CatalogModel const& model) {
    Json out = Json::object();
    out["id"] = model.id;
    out["name"] = model.name;
    out["reasoning"] = model.reasoning;
    out["effort_values"] = model.effort_values ? Json(*model.effort_values) : Json();
    return out;
}

}  // namespace ravel::providers
