// Saved versions of a client's documents: ".history/<stem>/" with a manifest.
// A restored version replaces its document whole, through a temporary name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/write_steps.h"

namespace ravel::practice {

/// One saved version of a document.
struct HistoryVersion {
    std::string id;
    std::uint32_t n = 0;
    std::string label;
    std::string file_name;
    std::string created_at;
};

/// manifest.json of a document's history folder.
struct HistoryManifest {
    std::uint32_t schema_version = 1;
    std::string file_name;
    std::vector<HistoryVersion> versions;
};

/// The trimmed name when it is one path component.
Outcome<std::string> validate_working_name(std::string_view name);
/// The label as a version file name part ("version" when unusable).
std::string sanitize_label(std::string_view label);
Outcome<HistoryManifest> read_manifest(std::filesystem::path const& path);
/// Replaces the manifest at path (below the cabinet root) through a temporary
/// sibling renamed over it, never through a link.
Outcome<void> write_manifest(std::filesystem::path const& root, std::filesystem::path const& path,
                             HistoryManifest const& manifest);
Outcome<std::vector<HistoryVersion>> list_history(std::filesystem::path const& root, std::string_view client,
                                                  std::string_view file_name);
Outcome<HistoryVersion> save_version(std::filesystem::path const& root, std::string_view client,
                                     std::string_view file_name, std::string_view label);
/// Saves the working document as a "before-restore" version, then replaces
/// it whole by the chosen version (or leaves it as it was). Step:
/// "version-saved-before-restore".
Outcome<HistoryVersion> restore_version(std::filesystem::path const& root, std::string_view client,
                                        std::string_view file_name, std::string_view version_id,
                                        WriteSteps const& steps = {});

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::HistoryVersion)
RAVEL_JSON_DECLARE(ravel::practice::HistoryManifest)
