/*
 * Builds the cloud object graph, from the key store up to the account service. The overload taking
 * a directory only picks the production parts and hands them to the other, which does all the
 * wiring.
 */
#include "cloud/cloud_services.h"

#include "settings/secret_box.h"

namespace ravel::cloud {

std::shared_ptr<CloudServices> make_cloud_services(std::unique_ptr<KeyStore> store,
                                                   CloudSession::EndpointSource endpoints, MonotonicClock clock,
                                                   BrowserOpener opener, CallbackTimeouts timeouts) {
    auto services = std::make_shared<CloudServices>();
    services->key_store = std::move(store);
    // Each object is given references to those made before it, so this order is fixed; the heap
    // allocations keep those addresses valid when the shared_ptr is passed on.
    services->vault = std::make_unique<CredentialVault>(*services->key_store);
    services->session = std::make_unique<CloudSession>(*services->vault, std::move(endpoints), std::move(clock));
    services->account =
        std::make_unique<CloudAccountService>(*services->vault, *services->session, std::move(opener), timeouts);
    return services;
}

std::shared_ptr<CloudServices> make_cloud_services(std::filesystem::path const& app_data_dir) {
    auto store = std::make_unique<FileKeyStore>(app_data_dir / "keychain", [] { return get_or_load_key(); });
    return make_cloud_services(std::move(store), current_endpoints, [] { return std::chrono::steady_clock::now(); },
                               open_in_system_browser);
}

}  // namespace ravel::cloud
