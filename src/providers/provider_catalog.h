// The public provider catalogue: a JSON document published by an outside
// service listing LLM providers (id, name, credential variables, API base)
// and their models. Fetched on demand, parsed into a sorted list and kept in
// one in-memory cache; nothing of it is written to disk.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "providers/http_client.h"
#include "providers/service_endpoints.h"

namespace ravel::providers {

/// One model of a catalogue provider.
struct CatalogModel {
    std::string id;
    std::string name;  ///< the id when the catalogue gives none
    bool reasoning = false;
    /// The reasoning-effort values the model accepts, in catalogue order.
    std::optional<std::vector<std::string>> effort_values;
    bool operator==(CatalogModel const&) const = default;
};

/// One catalogue provider.
struct CatalogProvider {
    std::string id;
    std::string name;                  ///< the id when the catalogue gives none
    std::vector<std::string> env;      ///< credential variable names
    std::optional<std::string> api;    ///< API base as published (may hold "${" placeholders)
    std::vector<CatalogModel> models;  ///< sorted by id, bytewise
    bool operator==(CatalogProvider const&) const = default;
};

/// The last successfully fetched catalogue. Its mutex is held only to copy
/// a list in or out, never across a request.
class ProviderCatalogCache {
public:
    std::optional<std::vector<CatalogProvider>> get() const;
    void put(std::vector<CatalogProvider> providers);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<CatalogProvider>> providers_;
};

/// Parses the catalogue document: providers from the top-level object's
/// member values in document order (values without a string "id" left
/// out), stably sorted by their Unicode-lower-cased name; their models
/// stably sorted by id. Errors: the JSON reader's text, or "{host}
/// api.json is not an object".
std::expected<std::vector<CatalogProvider>, std::string> parse_provider_catalog(std::string_view text,
                                                                                std::string_view host);

/// The catalogue: without refresh the cached list when there is one;
/// otherwise GET {catalog base}/api.json (redirects followed), parsed and
/// cached. Errors (the cache is then unchanged): "{host} request failed:
/// {}", "{host} returned an error: {}", the body's read error, the parser's.
std::expected<std::vector<CatalogProvider>, std::string> fetch_provider_catalog(
    ProviderCatalogCache& cache, ServiceEndpoints const& endpoints, bool refresh,
    std::chrono::milliseconds time_limit = kProviderHttpTimeLimit);

/// The front end's form of one model: {"id", "name", "reasoning",
/// "effort_values"} (null when none).
Json catalog_model_json(CatalogModel const& model);

}  // namespace ravel::providers
