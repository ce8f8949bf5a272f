#include "providers/key_probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "settings/app_settings.h"

namespace ravel::providers {

namespace {

constexpr std::string_view kBuildFailed = "Could not build the provider key-test request.";
constexpr std::string_view kClientFailed = "Could not initialize the automatic key-test client.";
constexpr std::string_view kGenericAccepted = "API key accepted — the provider authenticated its model-list request.";
constexpr std::string_view kSapAccepted =
    "SAP AI Core service key accepted — its OAuth client-credentials exchange succeeded.";
constexpr std::string_view kInsecureEndpoint =
    "Automatic key testing is unavailable — saved keys are sent only to https addresses (plain http only to this "
    "computer), and the key-test endpoint is not one.";
constexpr std::string_view kInsecureSapEndpoint =
    "Automatic key testing is unavailable — the SAP AI Core client secret is sent only to https addresses (plain "
    "http only to this computer), and the service key's url is not one.";

// One provider of the built-in table. An empty key_header means a bearer
// key; extra_header and extra_rejected are optional (empty, 0).
struct ProbeRow {
    std::string_view provider_id;
    std::string_view endpoint;  ///< entry of the service table
    std::string_view path;
    std::string_view key_header;
    std::string_view extra_header_name;
    std::string_view extra_header_value;
    std::uint16_t extra_rejected;
    ResponseCheck check;
    std::string_view accepted_message;
};

constexpr ProbeRow kProbeTable[] = {
    {"anthropic", endpoint::kAnthropic, "/v1/models", "x-api-key", "anthropic-version", "2023-06-01", 0,
     ResponseCheck::Plain, "Anthropic API key accepted — the provider authenticated its model-list request."},
    {"cerebras", endpoint::kCerebras, "/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "Cerebras API key accepted — the provider authenticated its model-list request."},
    {"cloudflare-ai-gateway", endpoint::kCloudflare, "/client/v4/user/tokens/verify", "", "", "", 400,
     ResponseCheck::CloudflareTokenStatus,
     "Cloudflare API token is active. The account and AI Gateway IDs were not checked."},
    {"cohere", endpoint::kCohere, "/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "Cohere API key accepted — the provider authenticated its model-list request."},
    {"deepinfra", endpoint::kDeepInfra, "/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "DeepInfra API key accepted — the provider authenticated its model-list request."},
    {"gitlab", endpoint::kGitLab, "/api/v4/user", "PRIVATE-TOKEN", "", "", 0, ResponseCheck::Plain,
     "GitLab token accepted. GitLab Voz entitlement was not checked."},
    {"google", endpoint::kGemini, "/v1beta/models", "x-goog-api-key", "", "", 0, ResponseCheck::GoogleInvalidKeyReason,
     "Google Gemini API key accepted — the provider authenticated its model-list request."},
    {"groq", endpoint::kGroq, "/openai/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "Groq API key accepted — the provider authenticated its model-list request."},
    {"merge-gateway", endpoint::kMergeGateway, "/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "Merge AI Gateway API key accepted — the provider authenticated its model-list request."},
    {"mistral", endpoint::kMistral, "/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "Mistral API key accepted — the provider authenticated its model-list request."},
    {"openai", endpoint::kOpenAi, "/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "OpenAI API key accepted — the provider authenticated its model-list request."},
    {"openrouter", endpoint::kOpenRouter, "/api/v1/key", "", "", "", 0, ResponseCheck::Plain,
     "OpenRouter API key accepted — the provider returned this key's account information."},
    {"perplexity", endpoint::kPerplexity, "/v1/async/sonar", "", "", "", 0, ResponseCheck::Plain,
     "Perplexity API key accepted — the provider authenticated its asynchronous-request list."},
    {"togetherai", endpoint::kTogetherAi, "/v1/models", "", "", "", 0, ResponseCheck::Plain,
     "Together AI API key accepted — the provider authenticated its model-list request."},
    {"v0", endpoint::kV0, "/v1/projects", "", "", "", 0, ResponseCheck::Plain,
     "v0 API key accepted — the provider authenticated its project-list request."},
    {"venice", endpoint::kVenice, "/api/v1/api_keys/rate_limits", "", "", "", 0, ResponseCheck::VeniceKeyAccess,
     "Venice API key accepted — inference access is permitted for this key."},
    {"xai", endpoint::kXai, "/v1/models", "", "", "", 400, ResponseCheck::Plain,
     "xAI API key accepted — the provider authenticated its model-list request."},
};

struct UnsupportedRow {
    std::string_view provider_id;
    std::string_view reason;
};

constexpr UnsupportedRow kUnsupportedTable[] = {
    {"aihubmix",
     "Automatic key testing is unavailable — AIHubMix's model APIs are public or use a separate Manage Key "
     "credential, so they cannot reliably validate the saved inference key."},
    {"amazon-bedrock",
     "Automatic key testing is unavailable — Amazon Bedrock requires a region plus a multi-credential AWS profile "
     "and SigV4 (or a Bedrock bearer-token profile), which Ravelthorn does not yet collect as one testable profile."},
    {"azure",
     "Automatic key testing is unavailable — Azure OpenAI's endpoint is resource-name and API-version specific, and "
     "the current OpenCode provider profile does not collect those fields."},
    {"azure-cognitive-services",
     "Automatic key testing is unavailable — Azure Cognitive Services needs a resource-specific endpoint and key "
     "profile that the current OpenCode provider settings do not collect."},
    {"google-vertex",
     "Automatic key testing is unavailable — OpenCode's Google Vertex provider profile needs project and location "
     "settings plus its configured Google Cloud credentials; Ravelthorn currently collects only one provider "
     "secret."},
    {"google-vertex-anthropic",
     "Automatic key testing is unavailable — OpenCode's Anthropic on Vertex profile needs project and location "
     "settings plus its configured Google Cloud credentials; Ravelthorn currently collects only one provider "
     "secret."},
    {"vercel",
     "Automatic key testing is unavailable — Vercel AI Gateway's model list is public and does not validate an "
     "AI_GATEWAY_API_KEY."},
};

HttpProbeSpec http_probe_of(ProbeRow const& row, ServiceEndpoints const& endpoints) {
    HttpProbeSpec probe;
    probe.url = endpoints.base(row.endpoint) + std::string(row.path);
    if (row.extra_rejected) probe.rejected_statuses.push_back(row.extra_rejected);
    probe.accepted_message = std::string(row.accepted_message);
    if (!row.key_header.empty()) probe.placement.key_header = std::string(row.key_header);
    if (!row.extra_header_name.empty())
        probe.placement.extra_headers.emplace_back(std::string(row.extra_header_name),
                                                   std::string(row.extra_header_value));
    probe.check = row.check;
    return probe;
}

std::string_view transport_reason(HttpFailure const& failure) {
    return failure.kind == HttpFailure::Kind::TimedOut ? "the request timed out" : "the request failed";
}

Json const* at_pointer(Json const& value, std::string_view pointer) {
    Json const* current = &value;
    std::size_t i = 0;
    while (i < pointer.size()) {
        // pointer starts with "/"; each segment is one member name.
        std::size_t const start = i + 1;
        std::size_t end = pointer.find('/', start);
        if (end == std::string_view::npos) end = pointer.size();
        if (!current->is_object()) return nullptr;
        auto it = current->find(pointer.substr(start, end - start));
        if (it == current->end()) return nullptr;
        current = &*it;
        i = end;
    }
    return current;
}

// The answer's body as JSON; none when it could not be read or is not JSON.
std::optional<Json> body_json(HttpResponse const& response) {
    if (response.body_error) return std::nullopt;
    auto parsed = parse_json(response.body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<KeyProbeResult> apply_response_check(HttpProbeSpec const& probe, HttpResponse const& response,
                                                   std::uint16_t status) {
    bool const success = status >= 200 && status <= 299;
    switch (probe.check) {
        case ResponseCheck::Plain: return std::nullopt;
        case ResponseCheck::GoogleInvalidKeyReason: {
            if (status != 400) return std::nullopt;
            auto body = body_json(response);
            if (body && google_api_key_is_invalid(*body))
                return KeyProbeResult::rejected(
                    400,
                    "Google rejected this API key (HTTP 400 / API_KEY_INVALID). Check the saved key and try again.");
            return KeyProbeResult::inconclusive(
                400, "Google returned HTTP 400 without its API_KEY_INVALID reason; key validity is inconclusive.");
        }
        case ResponseCheck::CloudflareTokenStatus: {
            if (!success) return std::nullopt;
            auto body = body_json(response);
            if (!body)
                return KeyProbeResult::inconclusive(
                    status,
                    "Cloudflare answered the token verification request, but its response "
                    "could not be verified; key validity is inconclusive.");
            if (cloudflare_token_is_active(*body)) return std::nullopt;
            return KeyProbeResult::rejected(status,
                                            "Cloudflare answered the verification request, but the API token is not "
                                            "active.");
        }
        case ResponseCheck::VeniceKeyAccess: {
            if (!success) return std::nullopt;
            auto body = body_json(response);
            if (!body)
                return KeyProbeResult::inconclusive(
                    status,
                    "Venice authenticated the request, but its key-access response could "
                    "not be verified; key usability is inconclusive.");
            Json const* permitted = at_pointer(*body, "/data/accessPermitted");
            if (permitted && permitted->is_boolean()) {
                if (permitted->get<bool>()) return std::nullopt;
                return KeyProbeResult::rejected(
                    status, "Venice authenticated this key, but inference access is not permitted for it.");
            }
            return KeyProbeResult::inconclusive(status,
                                                "Venice authenticated the request, but did not return a recognizable "
                                                "key-access state; key usability is inconclusive.");
        }
    }
    return std::nullopt;
}

struct SapServiceKey {
    std::string clientid;
    std::string clientsecret;
    std::string url;
};

// The three required string members, each exactly once; others ignored.
std::optional<SapServiceKey> parse_sap_service_key(std::string const& text) {
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    SapServiceKey key;
    int seen_id = 0, seen_secret = 0, seen_url = 0;
    for (auto const& [name, value] : parsed->items()) {
        std::string* target = nullptr;
        int* seen = nullptr;
        if (name == "clientid")
            target = &key.clientid, seen = &seen_id;
        else if (name == "clientsecret")
            target = &key.clientsecret, seen = &seen_secret;
        else if (name == "url")
            target = &key.url, seen = &seen_url;
        if (!target) continue;
        if (!value.is_string() || ++*seen > 1) return std::nullopt;
        *target = value.get<std::string>();
    }
    if (seen_id != 1 || seen_secret != 1 || seen_url != 1) return std::nullopt;
    return key;
}

std::optional<std::uint16_t> as_status(long status) {
    if (status < 0 || status > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(status);
}

}  // namespace

KeyProbeResult KeyProbeResult::accepted(std::uint16_t status, std::string message) {
    return {KeyProbeOutcome::Accepted, status, std::move(message)};
}
KeyProbeResult KeyProbeResult::rejected(std::optional<std::uint16_t> status, std::string message) {
    return {KeyProbeOutcome::Rejected, status, std::move(message)};
}
KeyProbeResult KeyProbeResult::inconclusive(std::optional<std::uint16_t> status, std::string message) {
    return {KeyProbeOutcome::Inconclusive, status, std::move(message)};
}
KeyProbeResult KeyProbeResult::unavailable(std::string message) {
    return {KeyProbeOutcome::Unavailable, std::nullopt, std::move(message)};
}

Json key_probe_result_json(KeyProbeResult const& result) {
    auto outcome = [&]() -> std::string_view {
        switch (result.outcome) {
            case KeyProbeOutcome::Accepted: return "accepted";
            case KeyProbeOutcome::Rejected: return "rejected";
            case KeyProbeOutcome::Unavailable: return "unavailable";
            case KeyProbeOutcome::Inconclusive: return "inconclusive";
        }
        return "inconclusive";
    }();
    Json out = Json::object();
    out["outcome"] = outcome;
    out["status"] = result.status ? Json(*result.status) : Json();
    out["message"] = result.message;
    return out;
}

Json probe_support_json(ProbeSupport const& support) {
    Json out = Json::object();
    out["available"] = support.available;
    out["reason"] = support.reason ? Json(*support.reason) : Json();
    return out;
}

std::expected<ConfiguredProbeInput, std::string> configured_probe_input(AppSettings const& settings,
                                                                        std::string_view provider_id) {
    auto const& entries = settings.opencode.providers;
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](OpenCodeProviderConfig const& e) { return e.id == provider_id; });
    if (entry == entries.end()) return std::unexpected(fmt::format("Provider '{}' is not configured.", provider_id));
    if (!entry->api_key_id)
        return std::unexpected(std::string("This provider is a local endpoint — there is no API key to test."));
    auto key = settings.api_keys.find(*entry->api_key_id);
    if (key == settings.api_keys.end() || key->second.empty())
        return std::unexpected(std::string("No API key saved for this provider yet."));
    return ConfiguredProbeInput{entry->id, key->second, entry->base_url};
}

std::optional<ProbeResolution> resolve_before_catalog(std::string_view provider_id,
                                                      std::optional<std::string> const& base_url,
                                                      ServiceEndpoints const& endpoints) {
    if (base_url && !trim(*base_url).empty()) return generic_resolution(*base_url);
    std::string_view const id = provider_id == "gemini" ? std::string_view("google") : provider_id;
    if (id == "sap-ai-core") return SapOAuthProbe{};
    for (auto const& row : kProbeTable)
        if (row.provider_id == id) return http_probe_of(row, endpoints);
    for (auto const& row : kUnsupportedTable)
        if (row.provider_id == id) return UnsupportedProbe{std::string(row.reason)};
    return std::nullopt;
}

std::expected<ProbeResolution, std::string> resolve_from_catalog_result(
    std::string_view provider_id, std::expected<std::vector<CatalogProvider>, std::string> const& catalog,
    std::string_view catalog_host) {
    if (!catalog)
        return std::unexpected(
            fmt::format("Could not load {} to determine the key-test endpoint: {}", catalog_host, catalog.error()));
    auto it =
        std::find_if(catalog->begin(), catalog->end(), [&](CatalogProvider const& p) { return p.id == provider_id; });
    return catalog_provider_resolution(provider_id, it == catalog->end() ? nullptr : &*it);
}

ProbeResolution catalog_provider_resolution(std::string_view provider_id, CatalogProvider const* provider) {
    if (provider && provider->api && !trim(*provider->api).empty()) {
        if (provider->api->find("${") == std::string::npos && provider->env.size() == 1)
            return generic_resolution(*provider->api);
        return UnsupportedProbe{fmt::format(
            "Automatic key testing is unavailable — '{}' needs additional endpoint or credential fields, while the "
            "current Ravelthorn provider profile stores only one credential.",
            provider_id)};
    }
    return UnsupportedProbe{
        fmt::format("Automatic key testing is unavailable — no reliable read-only validation endpoint is registered "
                    "for '{}'.",
                    provider_id)};
}

HttpProbeSpec generic_resolution(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    HttpProbeSpec probe;
    probe.url = base_url.ends_with("/models") ? std::string(base_url) : std::string(base_url) + "/models";
    probe.accepted_message = std::string(kGenericAccepted);
    return probe;
}

ProbeSupport probe_support(CatalogProvider const& provider) {
    ServiceEndpoints const endpoints;
    auto resolution = resolve_before_catalog(provider.id, std::nullopt, endpoints);
    if (!resolution) resolution = catalog_provider_resolution(provider.id, &provider);
    if (auto const* unsupported = std::get_if<UnsupportedProbe>(&*resolution))
        return ProbeSupport{false, unsupported->reason};
    return ProbeSupport{true, std::nullopt};
}

KeyProbeResult classify_status(std::uint16_t status, std::string const& accepted_message,
                               std::vector<std::uint16_t> const& extra_rejected) {
    if (status >= 200 && status <= 299) return KeyProbeResult::accepted(status, accepted_message);
    if (status == 401 || status == 498 ||
        std::find(extra_rejected.begin(), extra_rejected.end(), status) != extra_rejected.end())
        return KeyProbeResult::rejected(
            status,
            fmt::format("The provider rejected this key (HTTP {}). Check the saved key and try again.", status));
    if (status == 403)
        return KeyProbeResult::inconclusive(status,
                                            "The provider denied this read-only request (HTTP 403). The key may be "
                                            "valid but lack permission for the probe endpoint.");
    if (status == 429)
        return KeyProbeResult::inconclusive(
            status, "The provider rate-limited the key test (HTTP 429), so key validity is inconclusive.");
    if (status >= 500 && status <= 599)
        return KeyProbeResult::inconclusive(
            status,
            fmt::format("The provider returned HTTP {}; key validity is inconclusive while the service is unavailable.",
                        status));
    return KeyProbeResult::inconclusive(
        status,
        fmt::format("The provider returned an unexpected response (HTTP {}); key validity is inconclusive.", status));
}

std::expected<HttpRequest, KeyProbeResult> build_http_request(HttpProbeSpec const& probe, std::string const& key,
                                                              ProbeOptions const& options) {
    HttpRequest request;
    request.url = probe.url;
    request.time_limit = options.time_limit;
    request.body_limit = 1024 * 1024;
    if (probe.placement.key_header) {
        request.headers.emplace_back(*probe.placement.key_header, key);
        for (auto const& header : probe.placement.extra_headers) request.headers.push_back(header);
    } else {
        request.headers.emplace_back("Authorization", "Bearer " + key);
    }
    if (!request_is_sendable(request))
        return std::unexpected(KeyProbeResult::inconclusive(std::nullopt, std::string(kBuildFailed)));
    if (!secret_destination_allowed(request.url))
        return std::unexpected(KeyProbeResult::unavailable(std::string(kInsecureEndpoint)));
    return request;
}

std::expected<HttpRequest, KeyProbeResult> build_sap_oauth_request(std::string const& service_key,
                                                                   ProbeOptions const& options) {
    auto key = parse_sap_service_key(service_key);
    if (!key)
        return std::unexpected(KeyProbeResult::rejected(
            std::nullopt, "The saved AICORE_SERVICE_KEY is not a valid SAP AI Core service-key JSON object."));
    if (trim(key->clientid).empty() || trim(key->clientsecret).empty() || trim(key->url).empty())
        return std::unexpected(KeyProbeResult::rejected(
            std::nullopt, "The saved SAP AI Core service key is missing clientid, clientsecret, or url."));
    std::string_view url = key->url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    HttpRequest request;
    request.method = "POST";
    request.url = std::string(url) + "/oauth/token";
    request.basic_auth = std::pair{key->clientid, key->clientsecret};
    request.form_body = "grant_type=client_credentials";
    request.time_limit = options.time_limit;
    request.body_limit = 1024 * 1024;
    if (!request_is_sendable(request))
        return std::unexpected(
            KeyProbeResult::rejected(std::nullopt, "The SAP AI Core service key contains an invalid OAuth URL."));
    if (!secret_destination_allowed(request.url))
        return std::unexpected(KeyProbeResult::unavailable(std::string(kInsecureSapEndpoint)));
    return request;
}

KeyProbeResult execute_http_probe(HttpProbeSpec const& probe, std::string const& key, ProbeOptions const& options) {
    auto request = build_http_request(probe, key, options);
    if (!request) return std::move(request.error());
    auto response = perform_http(*request);
    if (!response) {
        switch (response.error().kind) {
            case HttpFailure::Kind::ClientInit:
                return KeyProbeResult::inconclusive(std::nullopt, std::string(kClientFailed));
            case HttpFailure::Kind::BadRequest:
                return KeyProbeResult::inconclusive(std::nullopt, std::string(kBuildFailed));
            case HttpFailure::Kind::Transport:
            case HttpFailure::Kind::TimedOut:
            case HttpFailure::Kind::Aborted: break;
        }
        return KeyProbeResult::inconclusive(
            std::nullopt, fmt::format("The automatic key test could not reach the provider because {}; key validity is "
                                      "inconclusive.",
                                      transport_reason(response.error())));
    }
    auto status = as_status(response->status);
    if (!status) return KeyProbeResult::inconclusive(std::nullopt, std::string(kBuildFailed));
    if (auto checked = apply_response_check(probe, *response, *status)) return std::move(*checked);
    return classify_status(*status, probe.accepted_message, probe.rejected_statuses);
}

KeyProbeResult execute_sap_probe(std::string const& service_key, ProbeOptions const& options) {
    auto request = build_sap_oauth_request(service_key, options);
    if (!request) return std::move(request.error());
    auto response = perform_http(*request);
    if (!response) {
        switch (response.error().kind) {
            case HttpFailure::Kind::ClientInit:
                return KeyProbeResult::inconclusive(std::nullopt, std::string(kClientFailed));
            case HttpFailure::Kind::BadRequest:
                return KeyProbeResult::rejected(std::nullopt,
                                                "The SAP AI Core service key contains an invalid OAuth URL.");
            case HttpFailure::Kind::Transport:
            case HttpFailure::Kind::TimedOut:
            case HttpFailure::Kind::Aborted: break;
        }
        return KeyProbeResult::inconclusive(
            std::nullopt,
            fmt::format("The SAP AI Core OAuth test could not complete because {}; credential validity is "
                        "inconclusive.",
                        transport_reason(response.error())));
    }
    auto status = as_status(response->status).value_or(0);
    if (status >= 200 && status <= 299) {
        auto body = body_json(*response);
        if (body && sap_oauth_has_access_token(*body))
            return KeyProbeResult::accepted(status, std::string(kSapAccepted));
        return KeyProbeResult::inconclusive(status,
                                            "SAP AI Core answered successfully, but did not return an OAuth access "
                                            "token; credential validity is inconclusive.");
    }
    return classify_status(status, std::string(kSapAccepted), {400});
}

KeyProbeResult execute_probe(ProbeResolution const& resolution, std::string const& key, ProbeOptions const& options) {
    if (auto const* unsupported = std::get_if<UnsupportedProbe>(&resolution))
        return KeyProbeResult::unavailable(unsupported->reason);
    if (std::holds_alternative<SapOAuthProbe>(resolution)) return execute_sap_probe(key, options);
    return execute_http_probe(std::get<HttpProbeSpec>(resolution), key, options);
}

bool google_api_key_is_invalid(Json const& body) {
    Json const* details = at_pointer(body, "/error/details");
    if (!details || !details->is_array()) return false;
    for (auto const& detail : *details) {
        if (!detail.is_object()) continue;
        auto reason = detail.find("reason");
        if (reason != detail.end() && reason->is_string() && reason->get_ref<std::string const&>() == "API_KEY_INVALID")
            return true;
    }
    return false;
}

bool cloudflare_token_is_active(Json const& body) {
    if (!body.is_object()) return false;
    auto success = body.find("success");
    if (success == body.end() || !success->is_boolean() || !success->get<bool>()) return false;
    Json const* status = at_pointer(body, "/result/status");
    return status && status->is_string() && status->get_ref<std::string const&>() == "active";
}

bool sap_oauth_has_access_token(Json const& body) {
    if (!body.is_object()) return false;
    auto token = body.find("access_token");
    return token != body.end() && token->is_string() && !trim(token->get_ref<std::string const&>()).empty();
}

}  // namespace ravel::providers
