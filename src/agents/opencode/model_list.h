// The OpenCode model list: `opencode models` prints one provider/model
// route per line. Its output becomes catalogue entries marked configured
// or not, the last list is kept in a cache, and the cache gives the model
// picker's descriptions of an OpenCode session without running the CLI.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace ravel::agents::acp::opencode {

/// How long `opencode models` may run before it is ended.
inline constexpr std::chrono::milliseconds kModelListTimeLimit{15'000};

/// One model of the list.
struct ModelCatalogEntry {
    std::string id;        ///< the whole trimmed line, e.g. "prov/model-a"
    std::string provider;  ///< the text before its first "/"
    bool configured = false;
    bool operator==(ModelCatalogEntry const&) const = default;
};

/// {"id", "provider", "configured"}.
Json model_catalog_entry_json(ModelCatalogEntry const& entry);
/// The reply of list_opencode_models: the entries' objects in order.
Json model_catalog_json(std::vector<ModelCatalogEntry> const& entries);

/// The last list a run produced. Its mutex is held only to copy the list in
/// or out; it is not keyed by executable, settings or keys.
class ModelListCache {
public:
    std::optional<std::vector<ModelCatalogEntry>> get() const;
    void put(std::vector<ModelCatalogEntry> entries);

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<ModelCatalogEntry>> entries_;
};

/// The entries of `opencode models` output: each line trimmed, lines
/// without text before and after their first "/" skipped, duplicates kept.
std::vector<ModelCatalogEntry> parse_model_lines(std::string_view output, std::set<std::string> const& configured);

/// Without refresh the cached list when there is one; otherwise runs
/// `{executable} models` (this process's environment plus env, standard
/// input empty, its own process group, ended at the time limit), parses
/// its output and caches the list (an empty one too). Errors (the cache is
/// then unchanged): "spawn opencode models: {}", "opencode models timed out
/// after 15s", "opencode models io error: {}", "opencode models exited
/// with {}".
std::expected<std::vector<ModelCatalogEntry>, std::string> list_models(
    ModelListCache& cache, std::string const& executable, bool refresh, std::set<std::string> const& configured,
    std::vector<std::pair<std::string, std::string>> const& env,
    std::chrono::milliseconds time_limit = kModelListTimeLimit);

/// A copy of the cached list; empty when nothing is cached. Never runs the CLI.
std::vector<ModelCatalogEntry> cached_models(ModelListCache const& cache);

/// The model picker's form: per entry {"value": id, "displayName": id,
/// "description": ""}, as one JSON array.
Json catalog_as_cli_model_infos(std::vector<ModelCatalogEntry> const& entries);

}  // namespace ravel::agents::acp::opencode
