// The cabinet's Word templates in "_templates": names, listing, adding,
// deleting, the starter set, placeholder scanning and document generation.
// A starter template, an added one (copied under a temporary name) or a
// generated document is moved into place only where nothing stands: what the
// user put there, or a file that appeared after the name was chosen, is
// never overwritten. Placeholders split over runs are found too.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/records.h"
#include "practice/zip_package.h"

namespace ravel::practice {

/// A template of the cabinet.
struct TemplateInfo {
    std::string name;
    std::string path;
};

/// The placeholders a template uses.
struct PlaceholderScan {
    std::string name;
    std::vector<std::string> placeholders;
};

/// A document generated from a template.
struct GeneratedDocument {
    std::string path;
    std::string file_name;
};

/// Key to value of one generation.
using Replacements = std::map<std::string, std::string>;

Outcome<std::string> normalize_template_name(std::string_view name);
Outcome<std::filesystem::path> template_path(std::filesystem::path const& root, std::string_view name);
Outcome<std::vector<TemplateInfo>> list_templates(std::filesystem::path const& root);
Outcome<TemplateInfo> add_template(std::filesystem::path const& root, std::filesystem::path const& source,
                                   std::string_view name);
Outcome<void> delete_template(std::filesystem::path const& root, std::string_view name);
/// Writes the locale's six starter templates where they are missing.
Outcome<void> ensure_starter_template(std::filesystem::path const& root, std::string_view locale);
/// A minimal Word package whose body is text and whose header shows the date.
Outcome<void> write_minimal_docx(std::filesystem::path const& path, std::string_view text);

/// word/document.xml, word/header*.xml and word/footer*.xml.
bool is_merge_xml(std::string_view name);
Outcome<PlaceholderScan> scan_placeholders(std::filesystem::path const& root, std::string_view name);
Replacements build_replacements(std::map<std::string, std::string> const& extra, ClientDetail const& client,
                                std::optional<CaseRecord> const& case_record, std::string_view date);
std::string apply_replacements(std::string text, Replacements const& map);
std::vector<ZipEntry> rewrite_entries(std::vector<ZipEntry> entries, Replacements const& map);
std::filesystem::path unique_output_path(std::filesystem::path const& folder, std::string_view date,
                                         std::string_view stem);
Outcome<GeneratedDocument> generate_document(std::filesystem::path const& root, std::string_view client,
                                             std::optional<std::string> const& case_slug, std::string_view template_name,
                                             std::map<std::string, std::string> const& extra);
Outcome<GeneratedDocument> generate_document_at(std::filesystem::path const& root, std::string_view client,
                                                std::optional<std::string> const& case_slug,
                                                std::string_view template_name,
                                                std::map<std::string, std::string> const& extra,
                                                std::string_view date);

/// Today's local date, "%Y-%m-%d".
std::string local_date_text();

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::TemplateInfo)
RAVEL_JSON_DECLARE(ravel::practice::PlaceholderScan)
RAVEL_JSON_DECLARE(ravel::practice::GeneratedDocument)
