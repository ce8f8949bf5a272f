// The provider commands of the settings screen and the model choice: the
// public provider catalogue with each provider's key-test support, the
// test of one saved provider key, and the OpenCode model list.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/opencode/model_list.h"
#include "json/json.h"
#include "providers/key_probe.h"
#include "providers/provider_catalog.h"
#include "providers/service_endpoints.h"

namespace ravel {

struct AppSettings;
class CommandRegistry;

namespace commands::providers {

/// The provider ids that count as configured: "opencode", and every enabled
/// entry whose kind is "openai-compatible-local" or whose `apiKeyId` has a
/// saved key (whatever its value).
std::set<std::string> configured_providers(AppSettings const& settings);

/// The service addresses of the current settings; the built-in ones when
/// the settings cannot be read (logged).
ravel::providers::ServiceEndpoints current_service_endpoints();

/// The catalogue as the settings screen shows it: per provider {"id",
/// "name", "env", "api", "models", "probe_support"}.
std::expected<Json, std::string> list_provider_catalog(ravel::providers::ProviderCatalogCache& cache,
                                                       ravel::providers::ServiceEndpoints const& endpoints,
                                                       bool refresh);

/// Tests the saved key of the configured provider: {"outcome", "status",
/// "message"}. Configuration problems and an unreachable catalogue fail.
std::expected<Json, std::string> test_opencode_provider(ravel::providers::ProviderCatalogCache& cache,
                                                        AppSettings const& settings, std::string_view provider_id,
                                                        ravel::providers::ProbeOptions const& options = {});

/// The OpenCode model list for the settings: the executable given (none:
/// "OpenCode CLI not found. Install it from {site}, then Re-check in
/// Settings → Agents."), the configured providers and their key variables.
std::expected<Json, std::string> list_opencode_models(
    agents::acp::opencode::ModelListCache& cache, AppSettings const& settings,
    std::optional<std::filesystem::path> const& executable, bool refresh,
    std::chrono::milliseconds time_limit = agents::acp::opencode::kModelListTimeLimit);

}  // namespace commands::providers

/// Adds list_provider_catalog, test_opencode_provider and list_opencode_models.
void register_provider_commands(CommandRegistry& registry);

}  // namespace ravel
