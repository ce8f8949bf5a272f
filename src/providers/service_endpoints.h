// The base addresses of the outside services the provider features talk to:
// the public model catalogue and each provider's own API. One table of
// defaults; the settings key "providerEndpoints" (an object of name → base
// address) overrides single entries, for example to reach a mirror or a
// local test server.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ravel {
struct AppSettings;
}

namespace ravel::providers {

/// The settings key whose object overrides entries of the table.
inline constexpr std::string_view kEndpointOverridesKey = "providerEndpoints";

/// Names of the table's entries.
namespace endpoint {
inline constexpr std::string_view kCatalog = "catalog";
/// The OpenCode project's web site, named where the CLI is missing.
inline constexpr std::string_view kOpenCodeSite = "opencode-site";
inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kCerebras = "cerebras";
inline constexpr std::string_view kCloudflare = "cloudflare";
inline constexpr std::string_view kCohere = "cohere";
inline constexpr std::string_view kDeepInfra = "deepinfra";
inline constexpr std::string_view kGitLab = "gitlab";
inline constexpr std::string_view kGemini = "gemini";
inline constexpr std::string_view kGroq = "groq";
inline constexpr std::string_view kMergeGateway = "merge-gateway";
inline constexpr std::string_view kMistral = "mistral";
inline constexpr std::string_view kOpenAi = "openai";
inline constexpr std::string_view kOpenRouter = "openrouter";
inline constexpr std::string_view kPerplexity = "perplexity";
inline constexpr std::string_view kTogetherAi = "togetherai";
inline constexpr std::string_view kV0 = "v0";
inline constexpr std::string_view kVenice = "venice";
inline constexpr std::string_view kXai = "xai";
/// The maker's downloads host serving the release content of each version.
inline constexpr std::string_view kReleaseContent = "release-content";
/// The hosts of the agents' own install scripts.
inline constexpr std::string_view kClaudeInstall = "claude-install";
inline constexpr std::string_view kCodexInstall = "codex-install";
inline constexpr std::string_view kOpenCodeInstall = "opencode-install";
inline constexpr std::string_view kGrokInstall = "grok-install";
}  // namespace endpoint

/// The base addresses in force: scheme and authority, no trailing "/".
class ServiceEndpoints {
public:
    /// The built-in table.
    ServiceEndpoints();
    /// The built-in table with the settings' overrides: each string member
    /// of "providerEndpoints" whose name is an entry of the table and whose
    /// value is not blank replaces it (trailing "/" removed); other members
    /// are ignored.
    static ServiceEndpoints from_settings(AppSettings const& settings);

    /// The base address of a named entry ("" for a name outside the table).
    std::string base(std::string_view name) const;
    /// Replaces one entry (a name outside the table is ignored).
    void set(std::string_view name, std::string_view base);

    /// The catalogue document's address: the catalogue base + "/api.json".
    std::string catalog_url() const;
    /// The catalogue's host as error texts name it (the authority of its
    /// base address, e.g. "models.dev").
    std::string catalog_host() const;

private:
    std::map<std::string, std::string, std::less<>> bases_;
};

/// The host name of an entry as messages show it (the authority of its base).
std::string endpoint_host(ServiceEndpoints const& endpoints, std::string_view name);

/// The authority (host and port) of an address, or the address itself when
/// it has no "scheme://".
std::string url_authority(std::string_view url);

}  // namespace ravel::providers
