// The IPC commands of DedeRevoro helper sessions.
#pragma once

namespace ravel {

class CommandRegistry;

/// create_dederevoro_session and close_dederevoro_session.
void register_dederevoro_commands(CommandRegistry& registry);

}  // namespace ravel
