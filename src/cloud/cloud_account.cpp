/*
 * Runs the browser sign-in from the first request to the stored session, and builds account reads,
 * refresh, sign-out and page opening on CloudSession. Sign-in binds the loopback port, announces
 * it to the service with a challenge, opens the returned page and blocks until the callback
 * arrives. It then trades the callback's result, the verifier and a device registration for
 * tokens, loads the account with them, and saves and installs the session. The atomic
 * auth_in_flight_ admits one attempt at a time. A failed step ends the attempt with its error.
 */
#include "cloud/cloud_account.h"

#include "cloud/desktop_identity.h"
#include "core/uuid_text.h"
#include "crypto/hash.h"
#include "json/json.h"
#include "json/record.h"
#include "task_sync/codec.h"
#include "task_sync/domain_labels.h"

namespace ravel::cloud {
namespace {


// The start answer, read with its repeated members refused.
struct StartResponse {
    std::string transaction_id;
    // Text from the service; sign_in opens it only after validate_browser_url has accepted it.
    std::string browser_url;
    RegistrationChallenge registration_challenge;
    std::uint8_t auth_protocol_version = 0;
};

// Used for the verifier, the state and the callback nonce. Base64url text fits in a URL path or
// query without escaping. The raw bytes are wiped here; the returned text is the caller's to
// clear.
std::string random_token() {
    crypto::Key32 bytes{};
    crypto::secure_random_fill(bytes);
    auto text = task_sync::encode_base64url(bytes);
    crypto::wipe(bytes);
    return text;
}

bool nonce_alphabet(std::string const& nonce) {
    // Without this test an empty nonce would pass, as the loop would find nothing to refuse.
    if (nonce.empty()) return false;
    for (unsigned char c : nonce)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

// Checks a page address built from the web host.
bool page_url_ok(std::string const& text, std::string const& web_host, std::string_view path) {
    auto url = parse_url(text);
    // Pins each part of the address instead of comparing a prefix, so a host that merely begins
    // with web_host, or an added port, user name, query or fragment, is refused.
    return url && url->scheme == "https" && url->host == web_host && !url->port && url->username.empty() &&
           !url->password && url->path == path && !url->query && !url->fragment;
}

// Clears the sign-in flag however the attempt ends.
struct FlagGuard {
    std::atomic<bool>& flag;
    // The release store pairs with the acquiring exchange in connect, so the next attempt sees
    // what this one wrote.
    ~FlagGuard() { flag.store(false, std::memory_order_release); }
};

}  // namespace
}  // namespace ravel::cloud

namespace ravel::json {
using namespace ravel::cloud;
// Specialisations have to stand in the template's own namespace and before the first json::read
// that uses them, hence the break in ravel::cloud.
template <>
struct RecordSpec<RegistrationChallenge> {
    static constexpr std::string_view name = "RegistrationChallenge";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&RegistrationChallenge::challenge_id>("challenge_id"),
        required<&RegistrationChallenge::nonce>("nonce"),
        required<&RegistrationChallenge::proof_domain>("proof_domain"),
    };
};
// The registration_challenge member is itself a record, described by the specialisation above.
template <>
struct RecordSpec<StartResponse> {
    static constexpr std::string_view name = "StartResponse";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&StartResponse::transaction_id>("transaction_id"),
        required<&StartResponse::browser_url>("browser_url"),
        required<&StartResponse::registration_challenge>("registration_challenge"),
        required<&StartResponse::auth_protocol_version>("auth_protocol_version"),
    };
};
}  // namespace ravel::json

namespace ravel::cloud {

// Hashes the verifier's text, not the random bytes behind it, because that text is what the
// exchange request later sends and the service can hash to compare.
std::string pkce_challenge(std::string const& verifier) {
    return task_sync::encode_base64url(crypto::sha256(crypto::as_bytes(verifier)));
}

// The host is inserted as it stands; the methods that open these pages run the result through
// page_url_ok first.
std::string cloud_devices_url(std::string const& web_host) { return "https://" + web_host + "/account/devices"; }
std::string cloud_account_home_url(std::string const& web_host) { return "https://" + web_host + "/"; }

// Accepts three paths on the exact web host: /signin and /signup, whose query is not examined, and
// /desktop-auth, which needs one tx parameter holding a canonical UUID. A second parameter beside
// tx makes two pairs and is refused.
CloudResult<ParsedUrl> validate_browser_url(std::string const& text, std::string const& web_host) {
    auto url = parse_url(text);
    if (!url) return cloud_failure("Ravelthorn Cloud returned an invalid browser URL.");
    auto unexpected = [] { return cloud_failure("Ravelthorn Cloud returned an unexpected browser URL."); };
    // The sign-in page carries the user's password: https only.
    if (url->scheme != "https") return unexpected();
    if (url->host != web_host || url->port || !url->username.empty() || url->password || url->fragment)
        return unexpected();
    if (url->path == "/signin" || url->path == "/signup") return std::move(*url);
    if (url->path != "/desktop-auth") return unexpected();
    // A missing query is read as an empty one, so it lacks tx and is refused like a wrong one.
    auto pairs = form_urlencoded_pairs(url->query ? *url->query : std::string());
    if (pairs.size() != 1 || pairs[0].first != "tx" || !canonical_uuid(pairs[0].second)) return unexpected();
    return std::move(*url);
}

// Keeps references to the vault and the session, so both must outlive the service.
CloudAccountService::CloudAccountService(CredentialVault& vault, CloudSession& session, BrowserOpener opener,
                                         CallbackTimeouts timeouts)
    : vault_(vault), session_(session), opener_(std::move(opener)), timeouts_(timeouts) {}

// A missing hint means "sign_in"; other texts than the two known ones are refused before any
// socket or request is made.
CloudResult<CloudAccount> CloudAccountService::connect(std::optional<std::string> const& presentation_hint) {
    bool expected = false;
    // Testing and setting in one step keeps two callers from both passing. The loser returns
    // before a FlagGuard exists, so it does not clear the winner's flag.
    if (!auth_in_flight_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return cloud_failure("A Ravelthorn Cloud sign-in is already in progress.");
    FlagGuard guard{auth_in_flight_};
    std::string hint = presentation_hint.value_or("sign_in");
    if (hint != "sign_in" && hint != "sign_up") return cloud_failure("Unsupported Ravelthorn Cloud sign-in option.");
    return sign_in(hint);
}

// Expects the caller to hold auth_in_flight_, and blocks its thread while the user is in the
// browser.
CloudResult<CloudAccount> CloudAccountService::sign_in(std::string const& hint) {
    // Comes first because the start request must name the port. The listeners stay open until this
    // function returns.
    auto bind = bind_loopback_listener();
    if (!bind) return std::unexpected(bind.error());
    // Only the hash of the verifier leaves the process at the start; the verifier itself follows
    // in the exchange, which shows that both requests come from the same client.
    std::string verifier = random_token();
    std::string challenge = pkce_challenge(verifier);
    // The state must come back in the callback's query, while the nonce below forms the end of the
    // callback's path; receive_callback checks both.
    std::string state = random_token();
    std::string callback_nonce = random_token();
    auto ends = session_.endpoints();
    if (!ends) return cloud_failure("Could not prepare the Ravelthorn Cloud connection.");

    Json start = Json::object();
    start["auth_protocol_version"] = 1;
    start["code_challenge_method"] = "S256";
    start["code_challenge"] = challenge;
    start["state"] = state;
    start["loopback_port"] = bind->port;
    start["callback_nonce"] = callback_nonce;
    start["presentation_hint"] = hint;
    auto started_json = session_.api_post("/v1/auth/desktop/start", start);
    if (!started_json) return std::unexpected(started_json.error());
    auto started = json::read<StartResponse>(*started_json);
    if (!started) return cloud_failure(kCloudInvalidResponse);
    // Checked before the browser opens, so a contract this code cannot fulfil ends the attempt
    // before the user signs in.
    if (started->auth_protocol_version != 1 ||
        started->registration_challenge.proof_domain != task_sync::labels::kDesktopRegistration ||
        !nonce_alphabet(started->registration_challenge.nonce))
        return cloud_failure("Ravelthorn Cloud returned an unsupported Desktop authentication contract.");
    auto page = validate_browser_url(started->browser_url, ends->web_host);
    if (!page) return std::unexpected(page.error());
    // Opens the text of the parsed address rather than the string received, so what was checked is
    // what is opened.
    if (!opener_(page->text())) return cloud_failure("Could not open the Ravelthorn Cloud sign-in page.");

    // With the nonce "abc" the expected path is "/ravelthorn/auth/callback/abc".
    auto callback = receive_callback(*bind, "/ravelthorn/auth/callback/" + callback_nonce, state,
                                     cloud_account_home_url(ends->web_host), timeouts_);
    if (!callback) return std::unexpected(callback.error());
    // Loaded only after a good callback, so an abandoned sign-in does not create a device
    // identity.
    auto identity = load_or_create_identity(vault_);
    if (!identity) return std::unexpected(identity.error());
    auto registration = build_registration(*identity, started->registration_challenge);

    Json exchange = Json::object();
    exchange["auth_protocol_version"] = 1;
    exchange["transaction_id"] = started->transaction_id;
    exchange["authorization_result"] = callback->authorization_result;
    exchange["state"] = callback->state;
    exchange["code_verifier"] = verifier;
    exchange["desktop_registration"] = desktop_registration_json(registration);
    auto exchanged_json = session_.api_post("/v1/auth/desktop/exchange", exchange);
    // Done before the result is examined, so this string is cleared whether the exchange succeeded
    // or failed.
    crypto::wipe(verifier);
    if (!exchanged_json) return std::unexpected(exchanged_json.error());
    auto exchanged = json::read<ExchangeResponse>(*exchanged_json);
    if (!exchanged) return cloud_failure(kCloudInvalidResponse);
    if (exchanged->auth_protocol_version != 1 || exchanged->access_token.empty() ||
        exchanged->refresh_token.empty() || exchanged->account.account_id.empty())
        return cloud_failure("Ravelthorn Cloud returned an invalid native session.");
    // The new access token is put to use before anything is saved, and the account loaded here,
    // not the one in the exchange answer, is what gets stored and returned.
    auto account = session_.load_current_account(exchanged->access_token, exchanged->account.account_id);
    if (!account) return std::unexpected(account.error());
    // Holds the refresh token but not the access token, which is passed to install_session alone.
    StoredCloudSession stored{1, exchanged->refresh_token, *account};
    // Saving precedes installing: if the save fails, no session is installed and the caller gets
    // the error.
    if (auto saved = session_.save_stored_session(stored); !saved) return std::unexpected(saved.error());
    if (auto installed = session_.install_session(exchanged->access_token, exchanged->expires_in, stored); !installed)
        return std::unexpected(installed.error());
    return std::move(*account);
}

// Being signed out is a normal answer here: kConnectFirst becomes a successful empty optional,
// while other errors are passed on.
CloudResult<std::optional<CloudAccount>> CloudAccountService::current_account() {
    auto account = session_.connected_cloud_account();
    if (account) return std::optional<CloudAccount>(std::move(*account));
    if (account.error() == kConnectFirst) return std::optional<CloudAccount>();
    return std::unexpected(account.error());
}

// Unlike current_account, reports an error when signed out. The fresh copy is loaded for the
// account id already connected and is saved before it is returned, so a failed save is not
// mistaken for a refresh.
CloudResult<CloudAccount> CloudAccountService::refresh_account() {
    auto account = session_.connected_cloud_account();
    if (!account) return std::unexpected(account.error());
    auto token = session_.cloud_access_token();
    if (!token) return std::unexpected(token.error());
    auto loaded = session_.load_current_account(*token, account->account_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (auto saved = session_.save_refreshed_account(*loaded); !saved) return std::unexpected(saved.error());
    return std::move(*loaded);
}

CloudResult<void> CloudAccountService::disconnect() { return session_.sign_out(); }

CloudResult<void> CloudAccountService::open_devices_page() {
    auto ends = session_.endpoints();
    std::string url = ends ? cloud_devices_url(ends->web_host) : std::string();
    // Testing ends first keeps web_host from being read when there are no endpoints; url is empty
    // in that case.
    if (!ends || !page_url_ok(url, ends->web_host, "/account/devices"))
        return cloud_failure("Ravelthorn Cloud Devices URL is invalid.");
    // A true result means the opener was started, not that the page was shown.
    if (!opener_(url)) return cloud_failure("Could not open Ravelthorn Cloud Devices in your browser.");
    return {};
}

CloudResult<void> CloudAccountService::open_account_page() {
    auto ends = session_.endpoints();
    std::string url = ends ? cloud_account_home_url(ends->web_host) : std::string();
    // The built address ends in a slash, so its path is "/" and matches the one expected here.
    if (!ends || !page_url_ok(url, ends->web_host, "/")) return cloud_failure("Ravelthorn Cloud account URL is invalid.");
    if (!opener_(url)) return cloud_failure("Could not open Ravelthorn Cloud in your browser.");
    return {};
}

}  // namespace ravel::cloud
