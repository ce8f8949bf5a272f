// The verification commands agents run (test runners, checking runner
// subcommands, package verification scripts), recognised from a shell
// command text, and the content hash that project context keys texts with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "project_context/evidence/fingerprint.h"  // text_hash, the hash of command and file fingerprints

namespace ravel::project_context {

/// A recognised verification command: its normalised text (one space between
/// words, secrets masked) and that text's hash.
struct VerificationCommand {
    std::string normalized;
    std::string hash;

    bool operator==(VerificationCommand const&) const = default;
};

/// The command when it is a recognised verification command: a test runner,
/// an allowed runner subcommand or an allowed package script, optionally
/// after "VAR=value" assignments; none for anything else and for any text
/// with shell control characters (";", "&", "|", "<", ">", "`", "$(", line
/// breaks).
std::optional<VerificationCommand> verification_command(std::string_view command);

}  // namespace ravel::project_context
