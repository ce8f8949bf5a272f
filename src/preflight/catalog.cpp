/*
 * Reads catalogue files into entries keyed by their reference. load_catalog_at gathers the YAML
 * files of each subfolder, sorts them and hands each text to CatalogEntry::from_yaml, which goes
 * down through read_entry and read_service; the recipe, validation and remediation parts have
 * readers declared elsewhere. Each reader returns at its first error, and the loader then gives up
 * the whole load and adds the file's path to parse errors. Files are inserted in a fixed order,
 * which matters when two carry the same reference.
 */
#include "preflight/catalog.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

namespace ravel::preflight {

namespace {

using yaml::Read;
using yaml::YamlNode;

// Positions match the enumerators of TrustTier, because read_tier casts the index: "ai_generated"
// is at 2 and becomes AiGenerated. Reordering one list without the other would change tiers
// silently.
constexpr std::string_view kTrustTiers[] = {"curated", "community", "ai_generated", "ai_generated_verified"};

Read<TrustTier> read_tier(YamlNode const& node) {
    auto text = yaml::text(node);
    if (!text) return std::unexpected(text.error());
    for (std::size_t i = 0; i < std::size(kTrustTiers); ++i)
        if (kTrustTiers[i] == *text) return static_cast<TrustTier>(i);
    return std::unexpected(yaml::at(
        node, fmt::format("unknown variant `{}`, expected one of `curated`, `community`, `ai_generated`, "
                          "`ai_generated_verified`",
                          *text)));
}

Read<ServiceMeta> read_service(YamlNode const& node) {
    // The fields come back in the order listed here, and the code below picks them by that
    // position, so a field inserted in the middle shifts every later index. Required ones are
    // dereferenced directly; optional ones may be null.
    auto fields = yaml::record_fields(node,
                                      {{"name", true},
                                       {"category", false},
                                       {"homepage", false},
                                       {"icon", false},
                                       {"trust_tier", false},
                                       {"last_verified", false}},
                                      "struct ServiceMeta");
    if (!fields) return std::unexpected(fields.error());
    auto const& f = *fields;
    ServiceMeta out;
    auto name = yaml::text(*f[0]);
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
    // Index 4 is left out because the tier is not free text and is read separately below.
    for (auto [index, into] : {std::pair{1, &out.category}, {2, &out.homepage}, {3, &out.icon}, {5, &out.last_verified}}) {
        auto text = yaml::optional_text(f[static_cast<std::size_t>(index)]);
        if (!text) return std::unexpected(text.error());
        *into = std::move(*text);
    }
    // Without a trust_tier the entry keeps the default, Curated.
    if (f[4]) {
        auto tier = read_tier(*f[4]);
        if (!tier) return std::unexpected(tier.error());
        out.trust_tier = *tier;
    }
    return out;
}

Read<CatalogEntry> read_entry(YamlNode const& node) {
    // Positions 0 to 7 are used below as in read_service: 0 to 2 are the plain texts, 3 is the
    // nested service, and only 4 and 6 may be absent.
    auto fields = yaml::record_fields(node,
                                      {{"schema_version", true},
                                       {"catalog_ref", true},
                                       {"display_name", true},
                                       {"service", true},
                                       {"description", false},
                                       {"verification_recipe", true},
                                       {"value_validation", false},
                                       {"remediation", true}},
                                      "struct CatalogEntry");
    if (!fields) return std::unexpected(fields.error());
    auto const& f = *fields;
    CatalogEntry out;
    for (auto [index, into] : {std::pair{0, &out.schema_version}, {1, &out.catalog_ref}, {2, &out.display_name}}) {
        auto text = yaml::text(*f[static_cast<std::size_t>(index)]);
        if (!text) return std::unexpected(text.error());
        *into = std::move(*text);
    }
    auto service = read_service(*f[3]);
    if (!service) return std::unexpected(service.error());
    out.service = std::move(*service);
    auto description = yaml::optional_text(f[4]);
    if (!description) return std::unexpected(description.error());
    out.description = std::move(*description);
    auto recipe = read_verification(*f[5]);
    if (!recipe) return std::unexpected(recipe.error());
    out.verification_recipe = std::move(*recipe);
    // An absent value_validation leaves the member empty, which differs from one that is present
    // but malformed: that fails the entry.
    if (f[6]) {
        auto validation = read_value_validation(*f[6]);
        if (!validation) return std::unexpected(validation.error());
        out.value_validation = std::move(*validation);
    }
    auto remediation = read_remediation(*f[7]);
    if (!remediation) return std::unexpected(remediation.error());
    out.remediation = std::move(*remediation);
    return out;
}

}  // namespace

std::expected<CatalogEntry, std::string> CatalogEntry::from_yaml(std::string_view text) {
    auto root = documentation::parse_single_yaml_document(text);
    if (!root) return std::unexpected(root.error());
    return read_entry(*root);
}

CatalogEntry const* Catalog::get(std::string_view ref) const {
    // The map is keyed by std::string without a transparent hash, so the lookup needs a string of
    // its own.
    auto it = entries_.find(std::string(ref));
    // The pointer refers into the map and ends with the catalogue. Inserting other entries does
    // not move it, while inserting the same reference overwrites what it points to.
    return it == entries_.end() ? nullptr : &it->second;
}

void Catalog::insert(CatalogEntry entry) {
    // The key is copied first, since the entry itself is moved away in the next call.
    std::string key = entry.catalog_ref;
    entries_.insert_or_assign(std::move(key), std::move(entry));
}

std::expected<Catalog, std::string> load_catalog_at(std::filesystem::path const& resource_dir) {
    namespace fs = std::filesystem;
    fs::path const root = resource_dir / kCatalogDirName;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::unexpected(fmt::format("catalog directory not found: {}", path_text(root)));
    Catalog catalog;
    // System files are read after the services, so a reference found in both ends up with the
    // system entry.
    for (std::string_view sub : {"services", "system"}) {
        fs::path const dir = root / sub;
        // A missing subfolder is skipped; if both are missing the result is an empty catalogue,
        // not an error.
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<fs::path> files;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(fmt::format("io error: {}", os_error_text(ec)));
        // A failed increment makes the iterator equal to the end, so the loop stops and the check
        // after it reports the error.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(fmt::format("io error: {}", os_error_text(ec)));
            std::string const extension = it->path().extension().string();
            // The comparison is case-sensitive, so "x.YAML" is ignored, and folders below this one
            // are not entered.
            if (extension != ".yaml" && extension != ".yml") continue;
            files.push_back(it->path());
        }
        if (ec) return std::unexpected(fmt::format("io error: {}", os_error_text(ec)));
        // The listing order of the file system is not fixed: read by name.
        std::sort(files.begin(), files.end());
        for (auto const& file : files) {
            auto text = read_file(file);
            if (!text) return std::unexpected(fmt::format("io error: {}", text.error().text()));
            // Checked before parsing, so that the YAML reader gets only valid UTF-8.
            if (!is_valid_utf8(*text)) return std::unexpected(std::string("io error: stream did not contain valid UTF-8"));
            auto entry = CatalogEntry::from_yaml(*text);
            if (!entry) return std::unexpected(fmt::format("yaml parse error in {}: {}", path_text(file), entry.error()));
            catalog.insert(std::move(*entry));
        }
    }
    return catalog;
}

}  // namespace ravel::preflight
