// The account commands of Ravelthorn Cloud: sign in through the browser,
// show, refresh and end the connection, open the account's pages.
#pragma once

namespace ravel {

class CommandRegistry;

/// Adds connect_ravelthorn_cloud, get_ravelthorn_cloud_account,
/// refresh_ravelthorn_cloud_account, disconnect_ravelthorn_cloud,
/// open_ravelthorn_cloud_devices and open_ravelthorn_cloud_account.
void register_cloud_commands(CommandRegistry& registry);

}  // namespace ravel
