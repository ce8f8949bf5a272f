/*
 * Builds the provider entry for a custom endpoint and writes the instructions file below a user's
 * working directory. The writer first creates the folder, then resolves it and the base to real
 * paths, compares them, and writes through the resolved path, so the checks and the write concern
 * the same place.
 */
#include "agents/opencode/managed_files.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "providers/credentials.h"

namespace ravel::agents::acp::opencode {

namespace fs = std::filesystem;
using providers::ConfigError;

Json custom_provider_object(OpenCodeProviderConfig const& entry) {
    Json options = Json::object();
    options["baseURL"] = entry.base_url.value_or("");
    // The doubled braces are fmt escapes, so a variable named ACME_API_KEY gives
    // "{env:ACME_API_KEY}". The file thus holds a reference and not the key.
    if (entry.api_key_id) {
        if (auto name = providers::env_var_for_provider(entry)) options["apiKey"] = fmt::format("{{env:{}}}", *name);
    }
    Json object = Json::object();
    object["npm"] = "@ai-sdk/openai-compatible";
    object["options"] = std::move(options);
    return object;
}

std::expected<fs::path, ConfigError> write_instructions_file(fs::path const& base, std::string_view text,
                                                             std::string_view escaped_message,
                                                             std::string_view symlink_message) {
    auto const dir = base / kInstructionsDirName;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ConfigError::write(os_error_text(ec)));
    // Resolving comes after create_directories because canonical fails on a path that does not
    // exist.
    auto const canonical_base = fs::canonical(base, ec);
    if (ec) return std::unexpected(ConfigError::write(os_error_text(ec)));
    auto const canonical_dir = fs::canonical(dir, ec);
    if (ec) return std::unexpected(ConfigError::write(os_error_text(ec)));
    // Component-wise: the canonical base must be a prefix of the directory.
    auto const inside = std::mismatch(canonical_base.begin(), canonical_base.end(), canonical_dir.begin(),
                                      canonical_dir.end());
    // Comparing components matters: "/w2/x" begins with the text "/w", but its component "w2"
    // differs from "w", so it is refused.
    if (inside.first != canonical_base.end())
        return std::unexpected(ConfigError::invalid_policy(std::string(escaped_message)));

    auto const file_name = std::string(kInstructionsFileName);
    // symlink_status looks at the link itself, where status would report its target.
    auto const status = fs::symlink_status(canonical_dir / file_name, ec);
    if (!ec && fs::is_symlink(status))
        return std::unexpected(ConfigError::invalid_policy(std::string(symlink_message)));

    AtomicWriteOptions options;
    options.temp_prefix = "." + file_name + ".";
    if (auto written = atomic_write_file(canonical_dir / file_name, text, options); !written)
        return std::unexpected(ConfigError::write(written.error().text()));
    return dir / file_name;
}

}  // namespace ravel::agents::acp::opencode
