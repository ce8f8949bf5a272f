// The attachment commands: saving a pasted image, purging old attachments,
// and describing and reading a file for a preview.
#pragma once

namespace ravel {

class CommandRegistry;

void register_attachment_commands(CommandRegistry& registry);

}  // namespace ravel
