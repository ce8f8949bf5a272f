// A project's preflight manifest, `preflight.yaml` in the project folder: the
// outside services and tools the project needs, each with how it is
// satisfied, where its value lives and how it is verified. Read afresh by
// every command that needs it; written only by manifest generation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "preflight/verification_spec.h"

namespace ravel::preflight {

/// How a capability gets satisfied.
enum class Category { AutoResolvable, GuidedHuman, PreExistingDetection };
/// Which store holds a capability's value.
enum class StorageKind { SecretBox, EnvVar, ProjectEnvFile, DeskshellStore };

std::string_view category_text(Category category);
std::string_view storage_kind_text(StorageKind kind);

/// Where a capability's value lives.
struct Storage {
    StorageKind kind = StorageKind::SecretBox;
    std::string key;
    bool operator==(Storage const&) const = default;
};

/// Where detection looks for an existing value.
struct DetectionHints {
    std::vector<std::string> env_vars;
    bool operator==(DetectionHints const&) const = default;
};

/// One thing the project needs from outside.
struct Capability {
    std::string id;
    std::string catalog_ref;
    std::string name;
    Category category = Category::GuidedHuman;
    std::optional<std::string> purpose;
    std::vector<std::string> sessions_requiring;
    std::optional<Storage> storage;
    Verification verification;
    std::optional<ValueValidation> value_validation;
    bool required = true;
    bool blocks_self_drive = true;
    DetectionHints detection_hints;
    bool operator==(Capability const&) const = default;
};

/// The whole manifest.
struct Manifest {
    std::string schema_version;
    std::string project;
    std::optional<std::string> generated_by;
    std::optional<std::string> generated_at;
    std::vector<Capability> capabilities;

    /// Reads one manifest; the YAML reader's message with its place on failure.
    static std::expected<Manifest, std::string> from_yaml(std::string_view text);
    bool operator==(Manifest const&) const = default;
};

/// The manifest's file name inside a project folder.
inline constexpr std::string_view kManifestFileName = "preflight.yaml";

/// The manifest as YAML text (every key written, nulls included), through
/// libyaml's emitter (documentation/yaml_tree): a text that would read as
/// another type is quoted.
std::expected<std::string, std::string> manifest_to_yaml(Manifest const& manifest);
/// The manifest's JSON form: the file's keys and order, nulls written.
Json manifest_json(Manifest const& manifest);
Json capability_json(Capability const& capability);

/// Reads `preflight.yaml` of the project folder: "No preflight.yaml at {}",
/// the system's read error, or "invalid manifest: {}".
std::expected<Manifest, std::string> load_manifest_from_project(std::string const& project_path);

/// The first capability whose id equals id exactly; none when absent.
Capability const* find_capability(Manifest const& manifest, std::string_view id);

}  // namespace ravel::preflight
