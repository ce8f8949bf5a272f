/*
 * Reads the manifest from YAML into a Manifest and writes it back as YAML or JSON. Loading goes
 * from the project's file through Manifest::from_yaml to read_manifest, which calls
 * read_capability for each list item, and that in turn reads the nested parts. The mapping readers
 * share one pattern: check the node's kind, let yaml::Fields hand over the known keys, then check
 * that the required ones were seen. The first error ends the read and travels up as text. Both
 * writers and the readers spell enumeration values through the same two tables.
 */
#include "preflight/manifest.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::preflight {

namespace {

using yaml::Read;
using yaml::YamlNode;

// Indexed by the enumerator's value, so the order must match Category in the header:
// "guided_human" is entry 1, as is Category::GuidedHuman. Reordering one without the other would
// silently change the meaning of existing files.
constexpr std::string_view kCategoryTexts[] = {"auto_resolvable", "guided_human", "pre_existing_detection"};
// Follows the order of StorageKind in the same way; "project_env_file" at index 2 is
// ProjectEnvFile.
constexpr std::string_view kStorageKindTexts[] = {"secret_box", "env_var", "project_env_file", "deskshell_store"};

// An enumeration value named by a plain or quoted text.
template <class E, std::size_t N>
Read<E> read_enum(YamlNode const& node, std::string_view const (&names)[N]) {
    // The match is exact, case included, and the position of the matching name becomes the
    // enumeration value. N comes from the table itself, so a longer table needs no change here.
    auto value = yaml::text(node);
    if (!value) return std::unexpected(value.error());
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *value) return static_cast<E>(i);
    // Lists the accepted names for the message, for example: unknown variant `vault`, expected one
    // of `secret_box`, `env_var`, `project_env_file`, `deskshell_store`.
    std::string expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return std::unexpected(yaml::at(node, fmt::format("unknown variant `{}`, expected {}", *value, expected)));
}

// Rewraps a message as Read<void>, the return type of the field callbacks, since a failed Read of
// another type can't be returned from them directly.
Read<void> fail(std::string message) { return std::unexpected(std::move(message)); }

Read<Storage> read_storage(YamlNode const& node) {
    if (node.kind != YamlNode::Kind::Mapping) return std::unexpected(yaml::invalid_type(node, "struct Storage"));
    Storage out;
    yaml::Fields fields(node);
    auto read = fields.each({"kind", "key"}, [&](std::string_view key, YamlNode const& value) -> Read<void> {
        if (key == "kind") {
            auto kind = read_enum<StorageKind>(value, kStorageKindTexts);
            if (!kind) return fail(kind.error());
            out.kind = *kind;
        } else {
            auto text = yaml::text(value);
            if (!text) return fail(text.error());
            out.key = std::move(*text);
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    // Both keys are required once a storage mapping is present; "kind" is checked first, so it is
    // the one reported when both are absent.
    for (auto key : {"kind", "key"})
        if (!fields.seen(key)) return std::unexpected(fields.missing(key));
    return out;
}

Read<DetectionHints> read_detection_hints(YamlNode const& node) {
    // An empty value counts as no hints, and a mapping without env_vars is accepted too, leaving
    // the list empty.
    if (yaml::is_empty_value(node)) return DetectionHints{};
    if (node.kind != YamlNode::Kind::Mapping)
        return std::unexpected(yaml::invalid_type(node, "struct DetectionHints"));
    DetectionHints out;
    yaml::Fields fields(node);
    auto read = fields.each({"env_vars"}, [&](std::string_view, YamlNode const& value) -> Read<void> {
        auto names = yaml::text_list(value);
        if (!names) return fail(names.error());
        out.env_vars = std::move(*names);
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

Read<Capability> read_capability(YamlNode const& node) {
    if (node.kind != YamlNode::Kind::Mapping) return std::unexpected(yaml::invalid_type(node, "struct Capability"));
    Capability out;
    yaml::Fields fields(node);
    auto read = fields.each(
        {"id", "catalog_ref", "name", "category", "purpose", "sessions_requiring", "storage", "verification",
         "value_validation", "required", "blocks_self_drive", "detection_hints"},
        [&](std::string_view key, YamlNode const& value) -> Read<void> {
            // The two helpers write to the target after the value has been read successfully, so a
            // failed read leaves the field at its default.
            auto text_into = [&](std::string& into) -> Read<void> {
                auto text = yaml::text(value);
                if (!text) return fail(text.error());
                into = std::move(*text);
                return {};
            };
            auto bool_into = [&](bool& into) -> Read<void> {
                auto flag = yaml::boolean(value);
                if (!flag) return fail(flag.error());
                into = *flag;
                return {};
            };
            if (key == "id") return text_into(out.id);
            if (key == "catalog_ref") return text_into(out.catalog_ref);
            if (key == "name") return text_into(out.name);
            if (key == "category") {
                auto category = read_enum<Category>(value, kCategoryTexts);
                if (!category) return fail(category.error());
                out.category = *category;
                return {};
            }
            if (key == "purpose") {
                auto purpose = yaml::optional_text(value);
                if (!purpose) return fail(purpose.error());
                out.purpose = std::move(*purpose);
                return {};
            }
            if (key == "sessions_requiring") {
                auto sessions = yaml::text_list(value);
                if (!sessions) return fail(sessions.error());
                out.sessions_requiring = std::move(*sessions);
                return {};
            }
            if (key == "storage") {
                // A null storage leaves the field unset. storage_yaml writes null for an unset
                // storage, so a manifest without one survives being written and read again.
                if (yaml::is_null(value)) return {};
                auto storage = read_storage(value);
                if (!storage) return fail(storage.error());
                out.storage = std::move(*storage);
                return {};
            }
            if (key == "verification") {
                auto verification = read_verification(value);
                if (!verification) return fail(verification.error());
                out.verification = std::move(*verification);
                return {};
            }
            if (key == "value_validation") {
                auto validation = read_value_validation(value);
                if (!validation) return fail(validation.error());
                out.value_validation = std::move(*validation);
                return {};
            }
            if (key == "required") return bool_into(out.required);
            if (key == "blocks_self_drive") return bool_into(out.blocks_self_drive);
            // What remains here is detection_hints. A key added to the list above needs its own
            // branch before this point, or its value would be read as hints.
            auto hints = read_detection_hints(value);
            if (!hints) return fail(hints.error());
            out.detection_hints = std::move(*hints);
            return {};
        });
    if (!read) return std::unexpected(read.error());
    // Keys outside this list may be absent and then keep the struct's defaults: required and
    // blocks_self_drive stay true, storage and purpose stay unset. The category must be given,
    // although its field has a default.
    for (auto key : {"id", "catalog_ref", "name", "category", "verification"})
        if (!fields.seen(key)) return std::unexpected(fields.missing(key));
    return out;
}

Read<Manifest> read_manifest(YamlNode const& node) {
    if (node.kind != YamlNode::Kind::Mapping) return std::unexpected(yaml::invalid_type(node, "struct Manifest"));
    Manifest out;
    yaml::Fields fields(node);
    auto read = fields.each(
        {"schema_version", "project", "generated_by", "generated_at", "capabilities"},
        [&](std::string_view key, YamlNode const& value) -> Read<void> {
            if (key == "schema_version" || key == "project") {
                auto text = yaml::text(value);
                if (!text) return fail(text.error());
                (key == "project" ? out.project : out.schema_version) = std::move(*text);
                return {};
            }
            if (key == "generated_by" || key == "generated_at") {
                auto text = yaml::optional_text(value);
                if (!text) return fail(text.error());
                (key == "generated_by" ? out.generated_by : out.generated_at) = std::move(*text);
                return {};
            }
            // What remains is capabilities. An empty value gives an empty list, the same as
            // leaving the key out, while a value of another kind than a sequence is an error.
            if (yaml::is_empty_value(value)) return {};
            if (value.kind != YamlNode::Kind::Sequence) return fail(yaml::invalid_type(value, "a sequence"));
            // One bad capability fails the whole manifest; no partial list is returned. Ids are
            // not compared with each other, so duplicates are kept in file order.
            for (auto const& item : value.items) {
                auto capability = read_capability(item);
                if (!capability) return fail(capability.error());
                out.capabilities.push_back(std::move(*capability));
            }
            return {};
        });
    if (!read) return std::unexpected(read.error());
    for (auto key : {"schema_version", "project"})
        if (!fields.seen(key)) return std::unexpected(fields.missing(key));
    return out;
}

// Returns a null node rather than nothing, so the key still appears in the file.
YamlNode storage_yaml(std::optional<Storage> const& storage) {
    if (!storage) return yaml::null_node();
    YamlNode map = yaml::mapping_node();
    yaml::put(map, "kind", yaml::text_node(storage_kind_text(storage->kind)));
    yaml::put(map, "key", yaml::text_node(storage->key));
    return map;
}

// The order of the calls sets the order of the keys. Their spelling must agree with the list in
// read_capability and with capability_json, so a renamed or added key has to be changed in all
// three.
YamlNode capability_yaml(Capability const& c) {
    YamlNode map = yaml::mapping_node();
    yaml::put(map, "id", yaml::text_node(c.id));
    yaml::put(map, "catalog_ref", yaml::text_node(c.catalog_ref));
    yaml::put(map, "name", yaml::text_node(c.name));
    yaml::put(map, "category", yaml::text_node(category_text(c.category)));
    yaml::put(map, "purpose", yaml::optional_text_node(c.purpose));
    yaml::put(map, "sessions_requiring", yaml::list_node(c.sessions_requiring));
    yaml::put(map, "storage", storage_yaml(c.storage));
    yaml::put(map, "verification", verification_yaml(c.verification));
    yaml::put(map, "value_validation", value_validation_yaml(c.value_validation));
    yaml::put(map, "required", yaml::bool_node(c.required));
    yaml::put(map, "blocks_self_drive", yaml::bool_node(c.blocks_self_drive));
    YamlNode hints = yaml::mapping_node();
    yaml::put(hints, "env_vars", yaml::list_node(c.detection_hints.env_vars));
    yaml::put(map, "detection_hints", std::move(hints));
    return map;
}

}  // namespace

// The value is used as an index without a range check, so it must be one of the declared
// enumerators. The view points into a static table and stays valid.
std::string_view category_text(Category category) { return kCategoryTexts[static_cast<int>(category)]; }
std::string_view storage_kind_text(StorageKind kind) { return kStorageKindTexts[static_cast<int>(kind)]; }

std::expected<Manifest, std::string> Manifest::from_yaml(std::string_view text) {
    auto root = documentation::parse_single_yaml_document(text);
    if (!root) return std::unexpected(root.error());
    return read_manifest(*root);
}

std::expected<std::string, std::string> manifest_to_yaml(Manifest const& manifest) {
    YamlNode root = yaml::mapping_node();
    yaml::put(root, "schema_version", yaml::text_node(manifest.schema_version));
    yaml::put(root, "project", yaml::text_node(manifest.project));
    yaml::put(root, "generated_by", yaml::optional_text_node(manifest.generated_by));
    yaml::put(root, "generated_at", yaml::optional_text_node(manifest.generated_at));
    // The kind is set before any item is added, so a manifest without capabilities still writes a
    // sequence.
    YamlNode capabilities;
    capabilities.kind = YamlNode::Kind::Sequence;
    for (auto const& c : manifest.capabilities) capabilities.items.push_back(capability_yaml(c));
    yaml::put(root, "capabilities", std::move(capabilities));
    return documentation::emit_yaml(root);
}

// The same keys as capability_yaml, built separately; a change to one needs the other. The
// enumeration texts are copied into strings because the tables hold views.
Json capability_json(Capability const& c) {
    Json out = Json::object();
    out["id"] = c.id;
    out["catalog_ref"] = c.catalog_ref;
    out["name"] = c.name;
    out["category"] = std::string(category_text(c.category));
    out["purpose"] = optional_text_json(c.purpose);
    out["sessions_requiring"] = c.sessions_requiring;
    if (c.storage) {
        Json storage = Json::object();
        storage["kind"] = std::string(storage_kind_text(c.storage->kind));
        storage["key"] = c.storage->key;
        out["storage"] = std::move(storage);
    } else {
        // Null is assigned explicitly so that readers find the key even without a storage.
        out["storage"] = nullptr;
    }
    out["verification"] = verification_json(c.verification);
    out["value_validation"] = value_validation_json(c.value_validation);
    out["required"] = c.required;
    out["blocks_self_drive"] = c.blocks_self_drive;
    Json hints = Json::object();
    hints["env_vars"] = c.detection_hints.env_vars;
    out["detection_hints"] = std::move(hints);
    return out;
}

// The JSON counterpart of manifest_to_yaml. It returns the value directly, whereas the YAML form
// can report an emitter error.
Json manifest_json(Manifest const& manifest) {
    Json out = Json::object();
    out["schema_version"] = manifest.schema_version;
    out["project"] = manifest.project;
    out["generated_by"] = optional_text_json(manifest.generated_by);
    out["generated_at"] = optional_text_json(manifest.generated_at);
    Json capabilities = Json::array();
    for (auto const& c : manifest.capabilities) capabilities.push_back(capability_json(c));
    out["capabilities"] = std::move(capabilities);
    return out;
}

std::expected<Manifest, std::string> load_manifest_from_project(std::string const& project_path) {
    std::filesystem::path const file = std::filesystem::path(project_path) / kManifestFileName;
    struct stat st{};
    // Tested before reading so that an absent file gets its own message. Any failure of stat ends
    // here, including a folder that can't be searched.
    if (::stat(file.c_str(), &st) != 0) return std::unexpected(fmt::format("No preflight.yaml at {}", path_text(file)));
    auto text = read_file(file);
    if (!text) return std::unexpected(text.error().text());
    // Checked on the whole text before parsing, so bad bytes give this message without the
    // "invalid manifest" prefix.
    if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto manifest = Manifest::from_yaml(*text);
    if (!manifest) return std::unexpected(fmt::format("invalid manifest: {}", manifest.error()));
    return std::move(*manifest);
}

// The pointer refers to an element of the manifest's own vector: it is valid while the manifest
// lives and its capabilities are not added to, removed or reassigned. The search is linear, and
// with duplicate ids the later ones are not reached.
Capability const* find_capability(Manifest const& manifest, std::string_view id) {
    for (auto const& c : manifest.capabilities)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace ravel::preflight
