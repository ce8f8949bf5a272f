// The verification commands agents run, recognised from the command line of
// a shell tool call: a bare runner from a fixed list, with an allowed
// subcommand or package script and options only. Anything a shell could
// expand, chain or redirect, and anything that names a path, is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "project_context/evidence/fingerprint.h"  // text_hash, the hash of command and file fingerprints

namespace ravel::project_context {

/// A recognised verification command.
struct VerificationCommand {
    std::string kind;          ///< the runner, or the runner and its subcommand ("cargo test", "npm run")
    std::string command_hash;  ///< text hash of the whole trimmed command line
    bool scoped = false;       ///< further options narrowed the invocation

    /// kind, or "{kind} (scoped invocation)" when scoped.
    std::string display_text() const;

    bool operator==(VerificationCommand const&) const = default;
};

/// The command when the text is a verification command; none otherwise.
std::optional<VerificationCommand> verification_command(std::string_view command);

/// Whether word is an allowed second word of the runner.
bool runner_subcommand_allowed(std::string_view runner, std::string_view word);

/// Whether name is a package script that verifies ("test", "lint:ci", ...).
bool package_verification_script_allowed(std::string_view name);

}  // namespace ravel::project_context
