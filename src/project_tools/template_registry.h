// The catalogue of project templates shipped as "resources/templates.json":
// its records (snake_case keys in the file and over IPC) and its loading,
// read afresh on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace ravel {

/// One tool a template needs.
struct PrerequisiteCheck {
    std::string command;  ///< a tool name, or a whole shell command when it holds a space
    std::string label;
    std::optional<bool> required;  ///< absent means true; loading fills it
    std::optional<std::string> install_command;
};

/// One template of the catalogue.
struct TemplateEntry {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> long_description;
    std::string category;
    std::vector<std::string> tags;
    std::string repo_url;
    std::string branch;
    std::optional<std::uint32_t> stars;
    std::string license;
    std::string install_command;
    std::string dev_command;
    std::optional<std::uint16_t> dev_port;
    std::optional<std::vector<std::string>> post_clone_cleanup;
    std::string icon;
    bool verified = false;
    std::string last_verified;
    std::string scaffold_type;  ///< "git-clone" or "cli"
    std::optional<std::string> cli_command;
    std::optional<std::vector<std::string>> post_commands;
    std::optional<std::string> prerequisites;
    std::optional<std::vector<PrerequisiteCheck>> prerequisite_checks;
};

/// The whole catalogue.
struct TemplateRegistry {
    std::uint32_t version = 0;
    std::string updated_at;
    std::vector<TemplateEntry> templates;
};

/// Reads "resources/templates.json" under the resource directory; the error
/// is one of the three loading messages.
std::expected<TemplateRegistry, std::string> load_bundled_registry(
    std::expected<std::filesystem::path, std::string> const& resource_dir);

/// Parses a catalogue text ("Failed to parse templates.json: {}" on error).
std::expected<TemplateRegistry, std::string> parse_template_registry(std::string_view text);

/// The first template with that id, or "Template not found: {}".
std::expected<TemplateEntry, std::string> find_template(TemplateRegistry const& registry, std::string const& id);

}  // namespace ravel

namespace ravel::json {

template <>
struct RecordSpec<PrerequisiteCheck> {
    using S = PrerequisiteCheck;
    static constexpr std::string_view name = "PrerequisiteCheck";
    static constexpr FieldSpec fields[] = {
        required<&S::command>("command"),
        required<&S::label>("label"),
        optional<&S::required>("required"),
        optional<&S::install_command>("install_command"),
    };
};

template <>
struct RecordSpec<TemplateEntry> {
    using S = TemplateEntry;
    static constexpr std::string_view name = "TemplateEntry";
    static constexpr FieldSpec fields[] = {
        required<&S::id>("id"),
        required<&S::name>("name"),
        required<&S::description>("description"),
        optional<&S::long_description>("long_description"),
        required<&S::category>("category"),
        required<&S::tags>("tags"),
        required<&S::repo_url>("repo_url"),
        required<&S::branch>("branch"),
        optional<&S::stars>("stars"),
        required<&S::license>("license"),
        required<&S::install_command>("install_command"),
        required<&S::dev_command>("dev_command"),
        optional<&S::dev_port>("dev_port"),
        optional<&S::post_clone_cleanup>("post_clone_cleanup"),
        required<&S::icon>("icon"),
        required<&S::verified>("verified"),
        required<&S::last_verified>("last_verified"),
        required<&S::scaffold_type>("scaffold_type"),
        optional<&S::cli_command>("cli_command"),
        optional<&S::post_commands>("post_commands"),
        optional<&S::prerequisites>("prerequisites"),
        optional<&S::prerequisite_checks>("prerequisite_checks"),
    };
};

template <>
struct RecordSpec<TemplateRegistry> {
    using S = TemplateRegistry;
    static constexpr std::string_view name = "TemplateRegistry";
    static constexpr FieldSpec fields[] = {
        required<&S::version>("version"),
        required<&S::updated_at>("updated_at"),
        required<&S::templates>("templates"),
    };
};

}  // namespace ravel::json
