// The service catalogue: one YAML entry per outside service or developer
// tool that projects commonly need, under a stable dotted reference, kept in
// `catalog/services` and `catalog/system` of the application's resource
// directory and read afresh by each command that needs it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "preflight/remediation.h"
#include "preflight/verification_spec.h"

namespace ravel::preflight {

/// Where an entry comes from.
enum class TrustTier { Curated, Community, AiGenerated, AiGeneratedVerified };

/// The service or tool an entry belongs to.
struct ServiceMeta {
    std::string name;
    std::optional<std::string> category;
    std::optional<std::string> homepage;
    std::optional<std::string> icon;
    TrustTier trust_tier = TrustTier::Curated;
    std::optional<std::string> last_verified;
};

/// One catalogue entry.
struct CatalogEntry {
    std::string schema_version;
    std::string catalog_ref;
    std::string display_name;
    ServiceMeta service;
    std::optional<std::string> description;
    Verification verification_recipe;
    std::optional<ValueValidation> value_validation;
    Remediation remediation;

    /// Reads one entry file's text; the YAML reader's message on failure.
    static std::expected<CatalogEntry, std::string> from_yaml(std::string_view text);
};

/// The loaded catalogue, by reference.
class Catalog {
public:
    /// The entry whose reference is exactly ref; none otherwise.
    CatalogEntry const* get(std::string_view ref) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    /// Adds entry, replacing one of the same reference.
    void insert(CatalogEntry entry);

private:
    std::unordered_map<std::string, CatalogEntry> entries_;
};

/// The catalogue's folder name inside the resource directory.
inline constexpr std::string_view kCatalogDirName = "catalog";

/// Loads the catalogue under resource_dir: "catalog directory not found: {}",
/// "io error: {}" or "yaml parse error in {}: {}" on failure; no partial
/// catalogue is ever returned.
std::expected<Catalog, std::string> load_catalog_at(std::filesystem::path const& resource_dir);

}  // namespace ravel::preflight
