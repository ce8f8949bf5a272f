/*
 * Holds the base address of each outside service and derives catalogue URLs and display hosts from
 * them. An object starts as a full copy of the built-in table, and from_settings then lays the
 * user's overrides over it through set, so the names are fixed at construction and just the values
 * change. The catalogue URL and both host lookups read through base, so an override shows up in
 * requests and in messages alike.
 */
#include "providers/service_endpoints.h"

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "settings/app_settings.h"

namespace ravel::providers {

namespace {

// Both members view string literals, which lets the table be constexpr; the constructor copies
// them into owned strings.
struct DefaultEndpoint {
    std::string_view name;
    std::string_view base;
};

constexpr DefaultEndpoint kDefaults[] = {
    {endpoint::kCatalog, "https://models.dev"},
    {endpoint::kOpenCodeSite, "https://opencode.ai"},
    {endpoint::kAnthropic, "https://api.anthropic.com"},
    {endpoint::kCerebras, "https://api.cerebras.ai"},
    {endpoint::kCloudflare, "https://api.cloudflare.com"},
    {endpoint::kCohere, "https://api.cohere.com"},
    {endpoint::kDeepInfra, "https://api.deepinfra.com"},
    {endpoint::kGitLab, "https://gitlab.com"},
    {endpoint::kGemini, "https://generativelanguage.googleapis.com"},
    {endpoint::kGroq, "https://api.groq.com"},
    {endpoint::kMergeGateway, "https://api.merge.dev"},
    {endpoint::kMistral, "https://api.mistral.ai"},
    {endpoint::kOpenAi, "https://api.openai.com"},
    {endpoint::kOpenRouter, "https://openrouter.ai"},
    {endpoint::kPerplexity, "https://api.perplexity.ai"},
    {endpoint::kTogetherAi, "https://api.together.xyz"},
    {endpoint::kV0, "https://api.v0.dev"},
    {endpoint::kVenice, "https://api.venice.ai"},
    {endpoint::kXai, "https://api.x.ai"},
    {endpoint::kReleaseContent, "https://downloads.ravelthorn.dev"},
    {endpoint::kClaudeInstall, "https://claude.ai"},
    {endpoint::kCodexInstall, "https://openai.com"},
    {endpoint::kOpenCodeInstall, "https://opencode.ai"},
    {endpoint::kGrokInstall, "https://x.ai"},
};

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

ServiceEndpoints::ServiceEndpoints() {
    // emplace keeps the first value for a name, so a name listed twice in kDefaults would silently
    // keep its earlier address.
    for (auto const& entry : kDefaults) bases_.emplace(std::string(entry.name), std::string(entry.base));
}

ServiceEndpoints ServiceEndpoints::from_settings(AppSettings const& settings) {
    ServiceEndpoints endpoints;
    auto overrides = settings.other_keys.find(std::string(kEndpointOverridesKey));
    if (overrides == settings.other_keys.end()) return endpoints;
    if (!overrides->second.is_object()) {
        spdlog::warn("[providers] settings key {} is not an object; using the built-in service addresses",
                     kEndpointOverridesKey);
        return endpoints;
    }
    for (auto const& [name, value] : overrides->second.items()) {
        // The string test must come first, because get_ref requires a string value. A skipped
        // member leaves its default in place and does not stop the members after it.
        if (!value.is_string() || trim(value.get_ref<std::string const&>()).empty()) continue;
        endpoints.set(name, trim(value.get_ref<std::string const&>()));
    }
    return endpoints;
}

std::string ServiceEndpoints::base(std::string_view name) const {
    auto it = bases_.find(name);
    return it == bases_.end() ? std::string() : it->second;
}

void ServiceEndpoints::set(std::string_view name, std::string_view base) {
    // Assigning through find, not operator[], keeps an unknown name from adding an entry.
    auto it = bases_.find(name);
    if (it != bases_.end()) it->second = without_trailing_slashes(base);
}

std::string ServiceEndpoints::catalog_url() const {
    return base(endpoint::kCatalog) + "/api.json";
}

std::string ServiceEndpoints::catalog_host() const {
    return url_authority(base(endpoint::kCatalog));
}

std::string endpoint_host(ServiceEndpoints const& endpoints, std::string_view name) {
    return url_authority(endpoints.base(name));
}

std::string url_authority(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::string_view rest = url.substr(scheme_end + 3);
    auto end = rest.find_first_of("/?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    // Credentials before "@" are not part of the name shown to users.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

}  // namespace ravel::providers
