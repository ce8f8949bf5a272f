// The account features of the desktop: the browser sign-in with its
// loopback callback, and showing, refreshing and ending the connection and
// opening the account's pages.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "cloud/browser_opener.h"
#include "cloud/callback_listener.h"
#include "cloud/cloud_session.h"
#include "cloud/url.h"

namespace ravel::cloud {

/// The account features of one process, a managed state.
class CloudAccountService {
public:
    CloudAccountService(CredentialVault& vault, CloudSession& session, BrowserOpener opener,
                        CallbackTimeouts timeouts = {});

    /// Signs in through the system browser; hint is "sign_in" or "sign_up".
    CloudResult<CloudAccount> connect(std::optional<std::string> const& presentation_hint);
    /// The signed-in account; none when signed out.
    CloudResult<std::optional<CloudAccount>> current_account();
    CloudResult<CloudAccount> refresh_account();
    CloudResult<void> disconnect();
    CloudResult<void> open_devices_page();
    CloudResult<void> open_account_page();

    CloudSession& session() { return session_; }
    CredentialVault& vault() { return vault_; }

private:
    CloudResult<CloudAccount> sign_in(std::string const& hint);

    CredentialVault& vault_;
    CloudSession& session_;
    BrowserOpener opener_;
    CallbackTimeouts timeouts_;
    std::atomic<bool> auth_in_flight_{false};
};

/// Checks the sign-in page address the service sent against the web host.
CloudResult<ParsedUrl> validate_browser_url(std::string const& text, std::string const& web_host);

/// "https://{web host}/account/devices" and "https://{web host}/".
std::string cloud_devices_url(std::string const& web_host);
std::string cloud_account_home_url(std::string const& web_host);

/// The PKCE S256 challenge of a verifier.
std::string pkce_challenge(std::string const& verifier);

}  // namespace ravel::cloud
