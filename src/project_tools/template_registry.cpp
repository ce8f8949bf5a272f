#include "project_tools/template_registry.h"

#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel {

std::expected<TemplateRegistry, std::string> parse_template_registry(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Reject);
    if (!parsed) return std::unexpected("Failed to parse templates.json: " + parsed.error().message);
    auto registry = json::read<TemplateRegistry>(*parsed);
    if (!registry) return std::unexpected("Failed to parse templates.json: " + registry.error());
    for (auto& entry : registry->templates)
        if (entry.prerequisite_checks)
            for (auto& check : *entry.prerequisite_checks) check.required = check.required.value_or(true);
    return std::move(*registry);
}

std::expected<TemplateRegistry, std::string> load_bundled_registry(
    std::expected<std::filesystem::path, std::string> const& resource_dir) {
    if (!resource_dir) return std::unexpected("Failed to resolve templates.json: " + resource_dir.error());
    auto text = read_file(*resource_dir / "resources" / "templates.json");
    if (!text) return std::unexpected("Failed to read templates.json: " + text.error().text());
    if (!is_valid_utf8(*text))
        return std::unexpected(std::string("Failed to read templates.json: stream did not contain valid UTF-8"));
    return parse_template_registry(*text);
}

std::expected<TemplateEntry, std::string> find_template(TemplateRegistry const& registry, std::string const& id) {
    for (auto const& entry : registry.templates)
        if (entry.id == id) return entry;
    return std::unexpected("Template not found: " + id);
}

}  // namespace ravel
