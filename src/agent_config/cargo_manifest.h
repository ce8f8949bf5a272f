// What the project analysis and the capability probe read of a Cargo.toml.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::agent_config {

/// The members of a Cargo manifest the analysis uses.
struct CargoManifest {
    std::optional<std::string> package_description;  ///< [package] description, when a string
    std::optional<std::string> edition;              ///< [package] edition, when a string
    bool has_workspace = false;                      ///< a top-level "workspace" key of any kind
};

/// The manifest, or none when the text is not TOML.
std::optional<CargoManifest> read_cargo_manifest(std::string_view text);

}  // namespace ravel::agent_config
