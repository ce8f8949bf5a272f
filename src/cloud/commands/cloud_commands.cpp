/*
 * Connects the front end's cloud commands to the account service. Each handler takes the
 * CloudServices state named "cloud", calls one method of its account member and turns the outcome
 * into JSON, or into an error string that is passed on unchanged. No handler keeps state of its
 * own.
 */
#include "cloud/commands/cloud_commands.h"

#include "cloud/cloud_services.h"
#include "json/json.h"
#include "shell/command.h"

namespace ravel {

namespace {

using cloud::CloudServices;
using JsonResult = std::expected<Json, std::string>;

// Success has no value to report, so the front end receives JSON null.
JsonResult null_or(cloud::CloudResult<void> const& done) {
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
}

// Sends the account in its front-end form, with keys such as accountId, not in the form stored in
// the vault.
JsonResult account_or(cloud::CloudResult<cloud::CloudAccount> const& account) {
    if (!account) return std::unexpected(account.error());
    return cloud::cloud_account_ipc(*account);
}

}  // namespace

void register_cloud_commands(CommandRegistry& r) {
    add_command(r, "connect_ravelthorn_cloud", CommandMode::Async,
                args(state<CloudServices>("cloud"), arg<std::optional<std::string>>("presentationHint")),
                [](CloudServices& cloud, std::optional<std::string> const& hint) {
                    return account_or(cloud.account->connect(hint));
                });
    add_command(r, "get_ravelthorn_cloud_account", CommandMode::Async, args(state<CloudServices>("cloud")),
                [](CloudServices& cloud) -> JsonResult {
                    auto account = cloud.account->current_account();
                    if (!account) return std::unexpected(account.error());
                    // Being signed out is not an error here: an empty optional becomes null, and
                    // only a failed lookup takes the error path above.
                    return *account ? cloud::cloud_account_ipc(**account) : Json(nullptr);
                });
    add_command(r, "refresh_ravelthorn_cloud_account", CommandMode::Async, args(state<CloudServices>("cloud")),
                [](CloudServices& cloud) { return account_or(cloud.account->refresh_account()); });
    add_command(r, "disconnect_ravelthorn_cloud", CommandMode::Async, args(state<CloudServices>("cloud")),
                [](CloudServices& cloud) { return null_or(cloud.account->disconnect()); });
    add_command(r, "open_ravelthorn_cloud_devices", CommandMode::Async, args(state<CloudServices>("cloud")),
                [](CloudServices& cloud) { return null_or(cloud.account->open_devices_page()); });
    add_command(r, "open_ravelthorn_cloud_account", CommandMode::Async, args(state<CloudServices>("cloud")),
                [](CloudServices& cloud) { return null_or(cloud.account->open_account_page()); });
}

}  // namespace ravel
