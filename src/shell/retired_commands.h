// The retired browser-proof commands: they keep their names and arguments
// and always refuse with one fixed message.
#pragma once

#include <string_view>

namespace ravel {

class CommandRegistry;

/// The refusal every retired browser-proof command answers.
inline constexpr std::string_view kBrowserProofRetiredMessage =
    "BROWSER_PROOF_RETIRED: Browser Proof editing and execution are unavailable while the feature is being "
    "rebuilt. Existing Browser Proof data remains preserved and read-only.";

/// Registers the 24 retired commands.
void register_retired_commands(CommandRegistry& registry);

}  // namespace ravel
