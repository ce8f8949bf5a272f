// The IPC commands of session listing, transcripts and crash recovery.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the transcript, name/goal/pin, query, Resume-list and crash-list
/// commands.
void register_session_listing_commands(CommandRegistry& registry);

}  // namespace ravel
