// The supervised integration receipt commands.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the receipt commands: reserve, persist, dismiss, force release,
/// list and load.
void register_merge_integration_commands(CommandRegistry& registry);

}  // namespace ravel
