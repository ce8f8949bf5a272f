// The IPC commands of the direct provider chat, the OpenRouter model list
// and key test, and dictation.
#pragma once

namespace ravel {

class CommandRegistry;

void register_assistant_chat_commands(CommandRegistry& registry);

}  // namespace ravel
