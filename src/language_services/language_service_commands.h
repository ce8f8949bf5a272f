// The eight IPC commands of the language services: open, change and close a
// document, forward a semantic request and cancel it, a language's status, a
// document's diagnostics, and the shutdown of a session's servers.
#pragma once

namespace ravel {

class CommandRegistry;

void register_language_service_commands(CommandRegistry& registry);

}  // namespace ravel
