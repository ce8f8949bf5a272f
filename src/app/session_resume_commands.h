// The commands that stop and restart a session's agent while the session
// stays: resume, pause, and a handover source's reservation and restore.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the session resume and pause commands.
void register_session_resume_commands(CommandRegistry& registry);

}  // namespace ravel
