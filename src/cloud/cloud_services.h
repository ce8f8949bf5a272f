// The cloud features of one process, built once at start-up and managed by
// the shell: the key store, the credential vault, the session and the
// account service.
#pragma once

#include <filesystem>
#include <memory>

#include "cloud/cloud_account.h"
#include "cloud/credential_vault.h"
#include "cloud/cloud_session.h"
#include "cloud/key_store.h"

namespace ravel::cloud {

/// Everything the cloud commands reach, a managed state.
struct CloudServices {
    std::unique_ptr<KeyStore> key_store;
    std::unique_ptr<CredentialVault> vault;
    std::unique_ptr<CloudSession> session;
    std::unique_ptr<CloudAccountService> account;
};

/// The production services: the key store under app_data_dir/"keychain"
/// sealed with the secret box, the endpoints from the settings, the steady
/// clock and the system browser.
std::shared_ptr<CloudServices> make_cloud_services(std::filesystem::path const& app_data_dir);

/// The same wiring over a given key store, clock, endpoints and opener.
std::shared_ptr<CloudServices> make_cloud_services(std::unique_ptr<KeyStore> store,
                                                   CloudSession::EndpointSource endpoints, MonotonicClock clock,
                                                   BrowserOpener opener, CallbackTimeouts timeouts = {});

}  // namespace ravel::cloud
