// Tests of saved provider API keys: one read-only request to the provider's
// own API, whose answer says whether the key was accepted, rejected or left
// open. A built-in table knows the endpoint of each known provider; a
// provider with its own base address, or one found only in the public
// catalogue, is tested at its model list with a bearer key; SAP AI Core
// service keys by an OAuth client-credentials exchange. A key is never
// logged or returned, and is sent only to the endpoint the resolution names,
// and only over https (plain http only to this computer), never through a
// redirect (a redirect is the answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"
#include "providers/http_client.h"
#include "providers/provider_catalog.h"
#include "providers/service_endpoints.h"

namespace ravel {
struct AppSettings;
}

namespace ravel::providers {

/// The saved key of one configured provider, as the key test needs it.
struct ConfiguredProbeInput {
    std::string provider_id;
    std::string api_key;  ///< for SAP AI Core the service-key JSON text
    std::optional<std::string> base_url;
};

/// How the answer is read beyond its status.
enum class ResponseCheck { Plain, CloudflareTokenStatus, GoogleInvalidKeyReason, VeniceKeyAccess };

/// Where the key goes: the header "Authorization" as "Bearer {key}" when
/// key_header is none, else the raw key in key_header followed by
/// extra_headers.
struct SecretPlacement {
    std::optional<std::string> key_header;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    bool operator==(SecretPlacement const&) const = default;
};

/// A GET of one endpoint with the key.
struct HttpProbeSpec {
    std::string url;
    std::vector<std::uint16_t> rejected_statuses;  ///< besides 401 and 498
    std::string accepted_message;
    SecretPlacement placement;
    ResponseCheck check = ResponseCheck::Plain;
    bool operator==(HttpProbeSpec const&) const = default;
};

/// The key is an SAP AI Core service key, tested by its OAuth exchange.
struct SapOAuthProbe {
    bool operator==(SapOAuthProbe const&) const = default;
};

/// No request: the key cannot be tested automatically.
struct UnsupportedProbe {
    std::string reason;
    bool operator==(UnsupportedProbe const&) const = default;
};

using ProbeResolution = std::variant<HttpProbeSpec, SapOAuthProbe, UnsupportedProbe>;

enum class KeyProbeOutcome { Accepted, Rejected, Unavailable, Inconclusive };

/// The key test's answer.
struct KeyProbeResult {
    KeyProbeOutcome outcome = KeyProbeOutcome::Inconclusive;
    std::optional<std::uint16_t> status;  ///< the provider's HTTP status, when one was classified
    std::string message;

    static KeyProbeResult accepted(std::uint16_t status, std::string message);
    static KeyProbeResult rejected(std::optional<std::uint16_t> status, std::string message);
    static KeyProbeResult inconclusive(std::optional<std::uint16_t> status, std::string message);
    static KeyProbeResult unavailable(std::string message);
    bool operator==(KeyProbeResult const&) const = default;
};

/// {"outcome": "accepted"|"rejected"|"unavailable"|"inconclusive", "status", "message"}.
Json key_probe_result_json(KeyProbeResult const& result);

/// Whether the catalogue provider's key can be tested: {"available", "reason"}.
struct ProbeSupport {
    bool available = false;
    std::optional<std::string> reason;
    bool operator==(ProbeSupport const&) const = default;
};
Json probe_support_json(ProbeSupport const& support);

/// How the key of a request is sent and how long it may take.
struct ProbeOptions {
    std::chrono::milliseconds time_limit = kProviderHttpTimeLimit;
};

/// The first provider entry with exactly this id, its saved key and base
/// address. Errors: "Provider '{}' is not configured.", "This provider is a
/// local endpoint — there is no API key to test.", "No API key saved for
/// this provider yet." (`enabled` is not looked at).
std::expected<ConfiguredProbeInput, std::string> configured_probe_input(AppSettings const& settings,
                                                                        std::string_view provider_id);

/// A non-blank base address is tested at its model list; otherwise the
/// provider's row of the built-in table ("gemini" read as "google"); none
/// for a provider outside the table.
std::optional<ProbeResolution> resolve_before_catalog(std::string_view provider_id,
                                                      std::optional<std::string> const& base_url,
                                                      ServiceEndpoints const& endpoints);

/// The catalogue's say for a provider outside the table. A catalogue that
/// could not be loaded fails with "Could not load {host} to determine the
/// key-test endpoint: {}".
std::expected<ProbeResolution, std::string> resolve_from_catalog_result(
    std::string_view provider_id, std::expected<std::vector<CatalogProvider>, std::string> const& catalog,
    std::string_view catalog_host);

/// A provider with a usable `api` (no "${", exactly one credential
/// variable) is tested at that address's model list; otherwise unsupported.
ProbeResolution catalog_provider_resolution(std::string_view provider_id, CatalogProvider const* provider);

/// GET {base without trailing "/"}/models (not doubled), bearer key.
HttpProbeSpec generic_resolution(std::string_view base_url);

/// The probe support of a catalogue provider; no request is sent.
ProbeSupport probe_support(CatalogProvider const& provider);

/// The result of an answered request by its status alone.
KeyProbeResult classify_status(std::uint16_t status, std::string const& accepted_message,
                               std::vector<std::uint16_t> const& extra_rejected);

/// The request of an http probe with the key placed, or the result to
/// report instead ("Could not build the provider key-test request.", or
/// unavailable when the endpoint is neither https nor on this computer).
std::expected<HttpRequest, KeyProbeResult> build_http_request(HttpProbeSpec const& probe, std::string const& key,
                                                              ProbeOptions const& options);
/// The OAuth token request of an SAP AI Core service key, or the result to
/// report instead.
std::expected<HttpRequest, KeyProbeResult> build_sap_oauth_request(std::string const& service_key,
                                                                   ProbeOptions const& options);

/// Runs the resolution against the key.
KeyProbeResult execute_probe(ProbeResolution const& resolution, std::string const& key,
                             ProbeOptions const& options = {});
KeyProbeResult execute_http_probe(HttpProbeSpec const& probe, std::string const& key, ProbeOptions const& options);
KeyProbeResult execute_sap_probe(std::string const& service_key, ProbeOptions const& options);

/// Google's 400 answer names the reason "API_KEY_INVALID" under /error/details.
bool google_api_key_is_invalid(Json const& body);
/// Cloudflare's verification answer: "success" true and /result/status "active".
bool cloudflare_token_is_active(Json const& body);
/// An OAuth token answer with a non-blank string "access_token".
bool sap_oauth_has_access_token(Json const& body);

}  // namespace ravel::providers
