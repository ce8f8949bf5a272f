/*
 * Parses the text of a Cargo.toml and picks out a few members, treating absent or oddly typed ones
 * as not given.
 */
#include "agent_config/cargo_manifest.h"

#include <toml++/toml.h>

namespace ravel::agent_config {

std::optional<CargoManifest> read_cargo_manifest(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (toml::parse_error const&) {
        return std::nullopt;
    }
    CargoManifest manifest;
    // Null when "package" is missing or not a table, as in a manifest that holds just a workspace;
    // the two optionals then stay empty.
    if (toml::table const* package = root["package"].as_table()) {
        if (auto description = (*package)["description"].value<std::string>()) manifest.package_description = *description;
        if (auto edition = (*package)["edition"].value<std::string>()) manifest.edition = *edition;
    }
    manifest.has_workspace = root.contains("workspace");
    return manifest;
}

}  // namespace ravel::agent_config
