// The changelog commands: capture, summary and one-step generation of turn
// entries, their listings, deletion and per-turn diff, session digests,
// goals and recaps, the API key test and the release content of an update.
#pragma once

namespace ravel {

class CommandRegistry;

void register_changelog_commands(CommandRegistry& registry);

}  // namespace ravel
