/*
 * Turns the settings and two caches into JSON answers for three asynchronous commands.
 * register_provider_commands ties each command name to a small lambda that is given its cache,
 * gets the settings at call time and hands both to a function that does the work. That function
 * returns Json or an error string, and errors from the layers below are moved up unchanged, so the
 * caller sees the text written where the failure arose. Only current_service_endpoints reads the
 * settings by itself; the other functions work on what they are passed.
 */
#include "providers/commands/provider_commands.h"

#include <spdlog/spdlog.h>

#include "agents/opencode/opencode_detection.h"
#include "providers/credentials.h"
#include "settings/settings_store.h"
#include "shell/command.h"

namespace ravel {

namespace commands::providers {

namespace ap = ravel::providers;
namespace oc = agents::acp::opencode;

std::set<std::string> configured_providers(AppSettings const& settings) {
    std::set<std::string> out{"opencode"};
    for (auto const& entry : settings.opencode.providers) {
        if (!entry.enabled) continue;
        // The optional is tested before it is dereferenced. Only the presence of the key id in the
        // map is asked for, which matches how build_env_injection looks keys up.
        if (entry.kind == "openai-compatible-local" ||
            (entry.api_key_id && settings.api_keys.contains(*entry.api_key_id)))
            out.insert(entry.id);
    }
    // The set folds entries that share an id into one, and an entry named "opencode" adds nothing
    // new.
    return out;
}

ap::ServiceEndpoints current_service_endpoints() {
    auto settings = get_settings();
    if (!settings) {
        spdlog::warn("[providers] settings unreadable, using the built-in service addresses: {}", settings.error());
        // The catalogue can thus still be listed without readable settings, while the other two
        // commands stop on the same failure.
        return {};
    }
    return ap::ServiceEndpoints::from_settings(*settings);
}

std::expected<Json, std::string> list_provider_catalog(ap::ProviderCatalogCache& cache,
                                                       ap::ServiceEndpoints const& endpoints, bool refresh) {
    auto providers = ap::fetch_provider_catalog(cache, endpoints, refresh);
    if (!providers) return std::unexpected(std::move(providers.error()));
    Json out = Json::array();
    for (auto const& provider : *providers) {
        Json models = Json::array();
        for (auto const& model : provider.models) models.push_back(ap::catalog_model_json(model));
        Json info = Json::object();
        info["id"] = provider.id;
        info["name"] = provider.name;
        info["env"] = provider.env;
        // A missing api becomes an explicit null, so the member is present for each provider.
        info["api"] = provider.api ? Json(*provider.api) : Json();
        info["models"] = std::move(models);
        info["probe_support"] = ap::probe_support_json(ap::probe_support(provider));
        out.push_back(std::move(info));
    }
    return out;
}

std::expected<Json, std::string> test_opencode_provider(ap::ProviderCatalogCache& cache, AppSettings const& settings,
                                                        std::string_view provider_id, ap::ProbeOptions const& options) {
    auto input = ap::configured_probe_input(settings, provider_id);
    // A configuration problem ends the test here, before the catalogue is fetched or a probe is
    // run.
    if (!input) return std::unexpected(std::move(input.error()));
    auto const endpoints = ap::ServiceEndpoints::from_settings(settings);
    // The id and base URL may be enough to settle where to probe. The catalogue is fetched only
    // when this gives nothing.
    auto resolution = ap::resolve_before_catalog(input->provider_id, input->base_url, endpoints);
    if (!resolution) {
        auto catalog = ap::fetch_provider_catalog(cache, endpoints, false, options.time_limit);
        // The fetch result is passed on unchecked, a failure included, so
        // resolve_from_catalog_result decides what becomes of it.
        auto from_catalog = ap::resolve_from_catalog_result(input->provider_id, catalog, endpoints.catalog_host());
        if (!from_catalog) return std::unexpected(std::move(from_catalog.error()));
        resolution = std::move(*from_catalog);
    }
    // The probe's result goes out on the success side whatever it says; the error side is left to
    // the steps above.
    return ap::key_probe_result_json(ap::execute_probe(*resolution, input->api_key, options));
}

std::expected<Json, std::string> list_opencode_models(oc::ModelListCache& cache, AppSettings const& settings,
                                                      std::optional<std::filesystem::path> const& executable,
                                                      bool refresh, std::chrono::milliseconds time_limit) {
    if (!executable) {
        auto const endpoints = ap::ServiceEndpoints::from_settings(settings);
        return std::unexpected(
            fmt::format("OpenCode CLI not found. Install it from {}, then Re-check in Settings → "
                        "Agents.",
                        ap::endpoint_host(endpoints, ap::endpoint::kOpenCodeSite)));
    }
    // This and configured_providers follow different rules: an enabled "openai-compatible-local"
    // entry without an api_key_id is in the provider set but adds no variable here.
    auto const env = ap::build_env_injection(settings.opencode.providers, settings.api_keys);
    auto entries =
        oc::list_models(cache, executable->string(), refresh, configured_providers(settings), env, time_limit);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return oc::model_catalog_json(*entries);
}

}  // namespace commands::providers

void register_provider_commands(CommandRegistry& r) {
    namespace cp = commands::providers;
    using agents::acp::opencode::ModelListCache;
    using ravel::providers::ProviderCatalogCache;
    // The entries of args stand in the same order as the lambda's parameters and have matching
    // types.
    add_command(r, "list_provider_catalog", CommandMode::Async,
                args(state<ProviderCatalogCache>("catalogCache"), arg<bool>("refresh")),
                [](ProviderCatalogCache& cache, bool refresh) {
                    return cp::list_provider_catalog(cache, cp::current_service_endpoints(), refresh);
                });
    add_command(r, "test_opencode_provider", CommandMode::Async,
                args(state<ProviderCatalogCache>("catalogCache"), arg<std::string>("providerId")),
                [](ProviderCatalogCache& cache, std::string const& provider_id) -> std::expected<Json, std::string> {
                    // Fetched at each call, not captured at registration. A failed read becomes
                    // the command's error.
                    auto settings = get_settings();
                    if (!settings) return std::unexpected(std::move(settings.error()));
                    return cp::test_opencode_provider(cache, *settings, provider_id);
                });
    add_command(r, "list_opencode_models", CommandMode::Async,
                args(state<ModelListCache>("modelListCache"), arg<bool>("refresh")),
                [](ModelListCache& cache, bool refresh) -> std::expected<Json, std::string> {
                    auto settings = get_settings();
                    if (!settings) return std::unexpected(std::move(settings.error()));
                    // Needs the settings first, for the override. An empty result is passed on as
                    // it is, and list_opencode_models turns it into the install message.
                    auto executable = agents::acp::opencode::locate_binary(settings->opencode.binary_override);
                    return cp::list_opencode_models(cache, *settings, executable, refresh);
                });
}

}  // namespace ravel
