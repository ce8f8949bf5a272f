// The signed-in cloud account: the stored session (refresh token and
// account, in the vault), the access token held in memory, and its refresh,
// one at a time for the whole process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/cloud_http.h"
#include "cloud/credential_vault.h"
#include "cloud/endpoints.h"
#include "json/read.h"

namespace ravel::cloud {

/// The signed-in account.
struct CloudAccount {
    std::string account_id;
    bool email_verified = false;
    std::optional<std::string> display_name;
    bool operator==(CloudAccount const&) const = default;
};

/// The long-lived part of a session, kept in the vault.
struct StoredCloudSession {
    std::uint8_t version = 1;
    std::string refresh_token;
    CloudAccount account;
    bool operator==(StoredCloudSession const&) const = default;
};

/// The answer of the sign-in exchange and of a token refresh.
struct ExchangeResponse {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    CloudAccount account;
    std::uint8_t auth_protocol_version = 0;
};

/// The front-end form {accountId, emailVerified, displayName}.
Json cloud_account_ipc(CloudAccount const& account);

inline constexpr char kConnectFirst[] = "Connect to Ravelthorn Cloud before using collaboration.";

/// The monotonic clock of the token rules; tests move it by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// The session of the process, a managed state.
class CloudSession {
public:
    using EndpointSource = std::function<std::optional<CloudEndpoints>()>;
    CloudSession(CredentialVault& vault, EndpointSource endpoints, MonotonicClock clock);

    CloudResult<std::optional<StoredCloudSession>> load_stored_session();
    CloudResult<void> save_stored_session(StoredCloudSession const& session);
    CloudResult<void> clear_in_memory_session();

    /// The signed-in account, from memory or the vault; never the network.
    CloudResult<CloudAccount> connected_cloud_account();
    /// A valid access token, refreshed when due; one refresh at a time.
    CloudResult<std::string> cloud_access_token();
    /// GET the account as the service sees it; it must be expected_account_id.
    CloudResult<CloudAccount> load_current_account(std::string const& access_token,
                                                   std::string const& expected_account_id);
    /// Puts a freshly saved session in memory.
    CloudResult<void> install_session(std::string access_token, std::uint64_t expires_in,
                                      StoredCloudSession stored);

    /// Replaces the stored and in-memory account after an account refresh,
    /// keeping the newest refresh token (a token refresh that ran meanwhile
    /// is not undone).
    CloudResult<void> save_refreshed_account(CloudAccount const& account);
    /// Removes the stored session and empties memory; a refresh running now
    /// discards its result.
    CloudResult<void> sign_out();

    /// POST of a JSON body without authentication, expecting JSON.
    CloudResult<Json> api_post(std::string const& path, Json const& body);

    std::optional<CloudEndpoints> endpoints() const { return endpoints_(); }
    std::chrono::steady_clock::time_point now() const { return clock_(); }
    /// The instant when the token in memory stops being used; tests read it.
    std::optional<std::chrono::steady_clock::time_point> token_expiry();

private:
    struct InMemory {
        std::string access_token;
        StoredCloudSession stored;
        std::chrono::steady_clock::time_point expiry;
    };
    CloudResult<std::string> refresh(StoredCloudSession const& session, std::uint64_t sign_outs_seen);

    CredentialVault& vault_;
    EndpointSource endpoints_;
    MonotonicClock clock_;
    std::mutex refresh_in_flight_;
    std::mutex in_memory_mutex_;
    std::optional<InMemory> in_memory_;
    std::atomic<std::uint64_t> sign_outs_{0};
};

/// Reads an answer body as a JSON value (a repeated key is kept for the
/// record readers to refuse).
std::optional<Json> parse_answer(std::string const& body);

}  // namespace ravel::cloud

RAVEL_JSON_DECLARE(ravel::cloud::CloudAccount)
RAVEL_JSON_DECLARE(ravel::cloud::StoredCloudSession)
RAVEL_JSON_DECLARE(ravel::cloud::ExchangeResponse)
