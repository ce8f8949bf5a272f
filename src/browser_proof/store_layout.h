// Where a project's browser-proof data lies (".ravelthorn/browser-proof"
// inside the project), the rule by which an identifier may become a file
// name there, and the file reads the readers share. The project path is
// joined as given: never made absolute or canonical.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::browser_proof {

namespace fs = std::filesystem;

fs::path store_root(std::string_view project);
fs::path config_path(std::string_view project);
fs::path catalogue_path(std::string_view project);
fs::path environments_path(std::string_view project);
fs::path schedules_path(std::string_view project);
fs::path runs_dir(std::string_view project);
fs::path findings_dir(std::string_view project);
fs::path runtime_dir(std::string_view project);
/// The run's evidence folder; the caller applies the identifier rule first.
fs::path evidence_dir(std::string_view project, std::string_view run_id);
/// The file of a contract: its identifier made safe, then ".contract.json".
fs::path contract_file_path(std::string_view project, std::string_view contract_id);

/// The identifier as a file-name stem: ASCII letters, digits, "-", "_" and
/// "." kept, every other character one "_", dots at both ends removed,
/// "item" when nothing is left.
std::string safe_artifact_stem(std::string_view id);

/// The refusal of an identifier that is not one plain path component (empty,
/// ".", "..", a slash, a backslash or a NUL byte), or none.
std::optional<std::string> refuse_identifier(std::string_view id);

/// The whole file as UTF-8 text, or the operating system's (or the UTF-8)
/// reason.
std::expected<std::string, std::string> read_text_file(fs::path const& path);

/// Whether the path's metadata can be read (links followed).
bool path_has_metadata(fs::path const& path);

}  // namespace ravel::browser_proof
