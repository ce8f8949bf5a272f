/*
 * Keeps the signed-in session in two places, the vault for the refresh token and account, and
 * in_memory_ for those plus the access token. A token request is served from memory while the
 * token is fresh; otherwise refresh posts the refresh token, saves the new session in the vault
 * and then installs it in memory. Locks are taken in the order refresh_in_flight_,
 * in_memory_mutex_, then the vault's own. The counter sign_outs_ lets a refresh notice a sign-out
 * that happened while it waited on the network.
 */
#include "cloud/cloud_session.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json/record.h"

namespace ravel::json {
using namespace ravel::cloud;
template <>
struct RecordSpec<CloudAccount> {
    static constexpr std::string_view name = "CloudAccount";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&CloudAccount::account_id>("account_id"),
        required<&CloudAccount::email_verified>("email_verified"),
        optional<&CloudAccount::display_name>("display_name"),
    };
};
// These keys form the session_json text in the vault. The vault's session_account_id looks up
// "account" and "account_id" in that text by name, so renaming either key means changing both
// places.
template <>
struct RecordSpec<StoredCloudSession> {
    static constexpr std::string_view name = "StoredCloudSession";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&StoredCloudSession::version>("version"),
        required<&StoredCloudSession::refresh_token>("refresh_token"),
        required<&StoredCloudSession::account>("account"),
    };
};
template <>
struct RecordSpec<ExchangeResponse> {
    static constexpr std::string_view name = "ExchangeResponse";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&ExchangeResponse::access_token>("access_token"),
        required<&ExchangeResponse::refresh_token>("refresh_token"),
        required<&ExchangeResponse::expires_in>("expires_in"),
        required<&ExchangeResponse::account>("account"),
        required<&ExchangeResponse::auth_protocol_version>("auth_protocol_version"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::cloud::CloudAccount)
RAVEL_JSON_DEFINE_RECORD(ravel::cloud::StoredCloudSession)
RAVEL_JSON_DEFINE_RECORD(ravel::cloud::ExchangeResponse)

namespace ravel::cloud {

namespace {

constexpr char kInvalidSession[] = "Ravelthorn Cloud returned an invalid native session.";

// The instant now + max(expires_in - 60, 0) s, held below the clock's end.
std::chrono::steady_clock::time_point expiry_after(std::chrono::steady_clock::time_point now, std::uint64_t expires_in) {
    // The comparison comes before the subtraction because the type is unsigned: 3600 gives 3540,
    // while 45 gives 0 instead of wrapping to a huge number.
    std::uint64_t seconds = expires_in > 60 ? expires_in - 60 : 0;
    auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
    // A huge expires_in from the server would overflow the addition below, so it is held at the
    // clock's maximum. Past this test the value is below room.count(), which also makes the signed
    // cast lossless.
    if (seconds >= static_cast<std::uint64_t>(room.count())) return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

std::optional<Json> parse_answer(std::string const& body) {
    auto parsed = parse_json(body, DuplicateKeys::KeepAll);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Json cloud_account_ipc(CloudAccount const& account) {
    Json out = Json::object();
    out["accountId"] = account.account_id;
    out["emailVerified"] = account.email_verified;
    // A missing name is sent as an explicit null, so the front end finds all three keys in every
    // answer.
    out["displayName"] = account.display_name ? Json(*account.display_name) : Json(nullptr);
    return out;
}

CloudSession::CloudSession(CredentialVault& vault, EndpointSource endpoints, MonotonicClock clock)
    : vault_(vault), endpoints_(std::move(endpoints)), clock_(std::move(clock)) {}

// Has three outcomes: an error when the vault fails or its text is unusable, an empty optional
// when nobody is signed in, and otherwise the session. Callers must test both levels.
CloudResult<std::optional<StoredCloudSession>> CloudSession::load_stored_session() {
    auto record = vault_.load();
    if (!record) return std::unexpected(record.error());
    if (!record->session_json) return std::optional<StoredCloudSession>();
    auto parsed = parse_answer(*record->session_json);
    auto session = parsed ? json::read<StoredCloudSession>(*parsed) : json::ReadResult<StoredCloudSession>();
    if (!parsed || !session) return cloud_failure("Stored Cloud session is invalid. Connect to Ravelthorn Cloud again.");
    if (session->version != 1) return cloud_failure("Stored Cloud session is unsupported. Connect to Ravelthorn Cloud again.");
    return std::optional<StoredCloudSession>(std::move(*session));
}

CloudResult<void> CloudSession::save_stored_session(StoredCloudSession const& session) {
    // The text is made before the vault is entered, so the callback, which runs under the vault's
    // change lock, only has to assign it.
    std::string text = dump_json(json::write(session));
    return vault_.update([&](CloudCredentialVaultV1& r) { r.session_json = text; });
}

// Empties memory only. The vault and sign_outs_ stay as they are, so connected_cloud_account can
// load the same session again.
CloudResult<void> CloudSession::clear_in_memory_session() {
    std::lock_guard lock(in_memory_mutex_);
    in_memory_.reset();
    return {};
}

CloudResult<CloudAccount> CloudSession::connected_cloud_account() {
    std::lock_guard lock(in_memory_mutex_);
    if (in_memory_) return in_memory_->stored.account;
    auto stored = load_stored_session();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return cloud_failure(kConnectFirst);
    // The vault holds no access token, so an empty one is installed with the present time as
    // expiry. The empty string makes the next cloud_access_token call refresh instead of returning
    // it.
    in_memory_ = InMemory{std::string(), **stored, clock_()};
    return (*stored)->account;
}

std::optional<std::chrono::steady_clock::time_point> CloudSession::token_expiry() {
    std::lock_guard lock(in_memory_mutex_);
    if (!in_memory_) return std::nullopt;
    return in_memory_->expiry;
}

CloudResult<std::string> CloudSession::cloud_access_token() {
    // Held across the network call as well. A second caller waits here and then normally finds the
    // new token in memory, instead of sending the same refresh token again.
    std::lock_guard in_flight(refresh_in_flight_);
    // Read before the session is picked up, so a sign-out at any later point makes the count
    // differ when refresh compares it.
    std::uint64_t const sign_outs_seen = sign_outs_.load();
    std::optional<StoredCloudSession> from_memory;
    {
        std::lock_guard lock(in_memory_mutex_);
        // This margin comes on top of the 60 s already taken off by expiry_after. With expires_in
        // 3600 the expiry lies 3540 s after installation and the token is handed out for less than
        // 3480 s; a token of 120 s or less is refreshed on every call.
        if (in_memory_ && !in_memory_->access_token.empty() && in_memory_->expiry > clock_() + std::chrono::seconds(60))
            return in_memory_->access_token;
        if (in_memory_) from_memory = in_memory_->stored;
    }
    // The vault is read even when memory has a session, so a vault error ends the call before
    // anything is sent.
    auto stored = load_stored_session();
    if (!stored) return std::unexpected(stored.error());
    if (!from_memory && !*stored) return cloud_failure(kConnectFirst);
    // The session in memory wins over the stored one. The dereference of *stored is valid because
    // the check above returned when both were missing.
    return refresh(from_memory ? *from_memory : **stored, sign_outs_seen);
}

// Expects the caller to hold refresh_in_flight_ but not in_memory_mutex_, which is locked below
// and is not recursive.
CloudResult<std::string> CloudSession::refresh(StoredCloudSession const& session, std::uint64_t sign_outs_seen) {
    auto ends = endpoints_();
    if (!ends) return cloud_failure(kCloudNotPrepared);
    Json body = Json::object();
    body["auth_protocol_version"] = 1;
    body["refresh_token"] = session.refresh_token;
    auto answer = api_post("/v1/auth/desktop/refresh", body);
    if (!answer) return std::unexpected(answer.error());
    auto exchange = json::read<ExchangeResponse>(*answer);
    if (!exchange) return cloud_failure(kCloudInvalidResponse);
    // The answer must belong to the account that asked; otherwise a refresh could silently switch
    // the user to another account.
    if (exchange->auth_protocol_version != 1 || exchange->access_token.empty() || exchange->refresh_token.empty() ||
        exchange->account.account_id != session.account.account_id)
        return cloud_failure(kInvalidSession);
    StoredCloudSession next{1, exchange->refresh_token, exchange->account};
    std::string text = dump_json(json::write(next));
    // A sign-out since this refresh began stays in effect: the new session
    // is neither saved nor installed.
    auto saved = vault_.update_if([&](CloudCredentialVaultV1& r) {
        // Runs under the vault's change lock, so it reads the atomic counter and leaves
        // in_memory_mutex_ alone. Taking that mutex here would reverse the order used by
        // save_refreshed_account and could deadlock.
        if (sign_outs_.load() != sign_outs_seen) return false;
        r.session_json = text;
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return cloud_failure(kConnectFirst);
    std::lock_guard lock(in_memory_mutex_);
    // Checked again because a sign-out may arrive between the vault write and this lock. As
    // sign_out raises the counter under the same mutex, it cannot slip in between this check and
    // the assignment; its clear_session call then removes the session saved above.
    if (sign_outs_.load() != sign_outs_seen) return cloud_failure(kConnectFirst);
    in_memory_ = InMemory{exchange->access_token, next, expiry_after(clock_(), exchange->expires_in)};
    return exchange->access_token;
}

CloudResult<void> CloudSession::install_session(std::string access_token, std::uint64_t expires_in,
                                                StoredCloudSession stored) {
    // Touches memory only and compares no account ids, so whatever session was there is replaced;
    // saving to the vault is up to the caller.
    std::lock_guard lock(in_memory_mutex_);
    in_memory_ = InMemory{std::move(access_token), std::move(stored), expiry_after(clock_(), expires_in)};
    return {};
}

CloudResult<void> CloudSession::save_refreshed_account(CloudAccount const& account) {
    std::lock_guard lock(in_memory_mutex_);
    if (!in_memory_) return cloud_failure("Connect to Ravelthorn Cloud before refreshing account status.");
    if (in_memory_->stored.account.account_id != account.account_id)
        return cloud_failure("Ravelthorn Cloud returned an invalid native account.");
    in_memory_->stored.account = account;
    // Used when the vault has no session, an unreadable one or one of another account; the refresh
    // token from memory is then written.
    StoredCloudSession const fallback = in_memory_->stored;
    std::optional<StoredCloudSession> written;
    // in_memory_mutex_ stays locked during this write. A token refresh may already have saved
    // token B in the vault while memory still has token A; the callback then keeps B and changes
    // only the account.
    auto saved = vault_.update_if([&](CloudCredentialVaultV1& r) {
        // The refresh token stays whatever the vault holds now: the newest.
        StoredCloudSession current = fallback;
        if (r.session_json)
            if (auto parsed = parse_answer(*r.session_json))
                if (auto s = json::read<StoredCloudSession>(*parsed);
                    s && s->account.account_id == account.account_id)
                    current.refresh_token = s->refresh_token;
        current.account = account;
        r.session_json = dump_json(json::write(current));
        written = std::move(current);
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    // Copies the merged session back, so that memory also gets the refresh token found in the
    // vault.
    if (written) in_memory_->stored = *written;
    return {};
}

CloudResult<void> CloudSession::sign_out() {
    {
        // The counter goes up before the vault is cleared. A refresh that reaches its vault
        // callback later sees the new count and gives up, and one that already wrote has its
        // session removed by clear_session. In the reverse order, a refresh could save its session
        // after the clearing and still see the old count.
        std::lock_guard lock(in_memory_mutex_);
        sign_outs_.fetch_add(1);
        in_memory_.reset();
    }
    return vault_.clear_session();
}

CloudResult<Json> CloudSession::api_post(std::string const& path, Json const& body) {
    auto ends = endpoints_();
    if (!ends) return cloud_failure(kCloudNotPrepared);
    CloudRequest request;
    request.method = "POST";
    request.url = ends->api_base_url + path;
    request.json_body = dump_json(body);
    auto reply = send_cloud_request(request);
    if (!reply) return cloud_failure(reply.error() == CloudTransportFailure::NotPrepared ? kCloudNotPrepared : kCloudUnreachable);
    if (!reply->success()) return cloud_failure(fmt::format("Ravelthorn Cloud rejected the request (HTTP {}).", reply->status));
    // A success status can come without a body when reading it failed, so this is tested
    // separately from the status.
    if (!reply->body) return cloud_failure(kCloudInvalidResponse);
    auto parsed = parse_answer(*reply->body);
    if (!parsed) return cloud_failure(kCloudInvalidResponse);
    return std::move(*parsed);
}

CloudResult<CloudAccount> CloudSession::load_current_account(std::string const& access_token,
                                                             std::string const& expected_account_id) {
    auto ends = endpoints_();
    if (!ends) return cloud_failure(kCloudNotPrepared);
    CloudRequest request;
    request.url = ends->api_base_url + "/v1/auth/desktop/account";
    request.bearer_token = access_token;
    auto reply = send_cloud_request(request);
    if (!reply) return cloud_failure(reply.error() == CloudTransportFailure::NotPrepared ? kCloudNotPrepared : kCloudUnreachable);
    if (!reply->success()) {
        // The status picks the advice: 503 and 401 have their own sentence, and others such as 500
        // end in "Try again shortly."
        std::string_view detail = reply->status == 503   ? "Ravelthorn Cloud is temporarily unavailable. Try again shortly."
                                  : reply->status == 401 ? "Sign in to Ravelthorn Cloud again, then retry."
                                                         : "Try again shortly.";
        return cloud_failure(fmt::format("Ravelthorn Cloud could not {} (HTTP {}). {}", "refresh account status",
                                reply->status, detail));
    }
    if (!reply->body) return cloud_failure(kCloudInvalidResponse);
    auto parsed = parse_answer(*reply->body);
    if (!parsed || !parsed->is_object() || !parsed->contains("account")) return cloud_failure(kCloudInvalidResponse);
    auto account = json::read<CloudAccount>(parsed->at("account"));
    if (!account) return cloud_failure(kCloudInvalidResponse);
    // The empty check is not redundant: without it, an empty id would match an empty
    // expected_account_id.
    if (account->account_id.empty() || account->account_id != expected_account_id)
        return cloud_failure("Ravelthorn Cloud returned an invalid native account.");
    return std::move(*account);
}

}  // namespace ravel::cloud
