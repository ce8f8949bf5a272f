/*
 * Builds the paths of the browser-proof store and guards the step from identifier to file name.
 * Identifiers are handled in two ways: refuse_identifier rejects unsuitable ones, while
 * safe_artifact_stem rewrites them into a usable stem. The path builders only join text and do not
 * touch the disk.
 */
#include "browser_proof/store_layout.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

namespace ravel::browser_proof {

fs::path store_root(std::string_view project) { return fs::path(project) / ".ravelthorn" / "browser-proof"; }
fs::path config_path(std::string_view project) { return store_root(project) / "config.json"; }
fs::path catalogue_path(std::string_view project) { return store_root(project) / "catalogue.json"; }
fs::path environments_path(std::string_view project) { return store_root(project) / "environments.json"; }
fs::path schedules_path(std::string_view project) { return store_root(project) / "schedules.json"; }
fs::path runs_dir(std::string_view project) { return store_root(project) / "runs"; }
fs::path findings_dir(std::string_view project) { return store_root(project) / "findings"; }
fs::path runtime_dir(std::string_view project) { return store_root(project) / "runtime"; }

fs::path evidence_dir(std::string_view project, std::string_view run_id) {
    // The id is joined unchanged: an absolute one would replace the whole store root, and ".."
    // would step out of the evidence folder.
    return store_root(project) / "evidence" / fs::path(run_id);
}

fs::path contract_file_path(std::string_view project, std::string_view contract_id) {
    return store_root(project) / "contracts" / (safe_artifact_stem(contract_id) + ".contract.json");
}

// For example "..é.log." is mapped to ".._.log.", as the second byte of "é" is skipped, and
// trimming the dots leaves "_.log".
std::string safe_artifact_stem(std::string_view id) {
    std::string mapped;
    mapped.reserve(id.size());
    for (unsigned char c : id) {
        if ((c & 0xC0) == 0x80) continue;  // the rest of a character already mapped
        bool const keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.';
        mapped.push_back(keep ? static_cast<char>(c) : '_');
    }
    std::size_t begin = mapped.find_first_not_of('.');
    // Covers both an empty id and one made of dots alone.
    if (begin == std::string::npos) return "item";
    std::size_t end = mapped.find_last_not_of('.');
    return mapped.substr(begin, end - begin + 1);
}

std::optional<std::string> refuse_identifier(std::string_view id) {
    // The explicit length 3 keeps the NUL in the search set; a view made from the plain literal
    // would end before it.
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return fmt::format("Invalid Browser Proof identifier '{}': it must be one plain file name", id);
    return std::nullopt;
}

std::expected<std::string, std::string> read_text_file(fs::path const& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error().text());
    if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

bool path_has_metadata(fs::path const& path) {
    struct stat st {};
    // Any failure of stat gives false, so a link whose target is gone counts as absent, and so
    // does a path that may not be searched.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ravel::browser_proof
