// What the merged opencode.json of an ordinary session and the isolated
// runtime of a managed session share: the custom provider entry and the
// names of the instructions file under `.ravelthorn`, and the writer of that
// file in an ordinary session's working directory (the isolated runtime
// writes its own through the root it holds).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "json/json.h"
#include "providers/config_error.h"
#include "settings/settings_records.h"

namespace ravel::agents::acp::opencode {

/// The instructions file relative to the working directory, as listed in
/// the configuration's `instructions`.
inline constexpr std::string_view kInstructionsEntry = "./.ravelthorn/opencode-instructions.md";
inline constexpr std::string_view kInstructionsDirName = ".ravelthorn";
inline constexpr std::string_view kInstructionsFileName = "opencode-instructions.md";

/// {"npm": "@ai-sdk/openai-compatible", "options": {"baseURL", "apiKey"}}
/// for an entry with a baseUrl; `apiKey` is "{env:NAME}" and present only
/// when the entry has an apiKeyId and a credential variable name.
Json custom_provider_object(OpenCodeProviderConfig const& entry);

/// Writes text unchanged to base/.ravelthorn/opencode-instructions.md in the
/// user's working directory
/// (creating the directory), refusing a `.ravelthorn` that resolves outside
/// base (InvalidPolicy escaped_message) and an instructions file that is a
/// symbolic link (InvalidPolicy symlink_message). The file is replaced
/// through a temporary sibling, so a link put there meanwhile is replaced,
/// never followed. Returns base/.ravelthorn/opencode-instructions.md.
std::expected<std::filesystem::path, providers::ConfigError> write_instructions_file(
    std::filesystem::path const& base, std::string_view text, std::string_view escaped_message,
    std::string_view symlink_message);

}  // namespace ravel::agents::acp::opencode
