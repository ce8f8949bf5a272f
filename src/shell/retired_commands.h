// The retired browser-proof commands: they keep their names and arguments
// and always refuse with one fixed message.
#pragma once

#include <string_view>

#include "json/json_fwd.h"

namespace ravel {

class CommandRegistry;

/// The refusal every retired browser-proof command answers.
inline constexpr std::string_view kBrowserProofRetiredMessage =
    "BROWSER_PROOF_RETIRED: Browser Proof editing and execution are unavailable while the feature is being "
    "rebuilt. Existing Browser Proof data remains preserved and read-only.";

/// The code the refusal begins with.
inline constexpr std::string_view kBrowserProofRetiredCode = "BROWSER_PROOF_RETIRED";

/// The answer of get_browser_proof_availability: retired, read-only, data
/// preserved, with the code and the refusal.
Json browser_proof_availability();

/// Registers get_browser_proof_availability and the 24 retired commands.
void register_retired_commands(CommandRegistry& registry);

}  // namespace ravel
