// Cabinets and their client folders: creating and loading a cabinet, its
// portal URL, the client list, creating and reading clients, and keeping a
// client's record and its vault fiche in step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/records.h"

namespace ravel::practice {

/// A user-typed name made safe as a file or folder name.
Outcome<std::string> sanitize_name(std::string_view name);
/// "{label} does not exist: {path}" / "{label} is not a directory: {path}".
Outcome<void> require_dir(std::filesystem::path const& path, std::string_view label);
/// The trimmed text, or none when it is blank.
std::optional<std::string> empty_to_none(std::string_view text);
/// The current UTC time, RFC 3339 with "+00:00".
std::string now_iso();

Outcome<CabinetLoad> create_cabinet(std::filesystem::path const& parent, std::string_view name,
                                    std::string_view locale);
Outcome<CabinetRecord> load_cabinet_record(std::filesystem::path const& root);
Outcome<CabinetLoad> load_cabinet(std::filesystem::path const& root);
Outcome<CabinetRecord> update_cabinet_portal(std::filesystem::path const& root, std::optional<std::string> const& url);
Outcome<std::vector<ClientSummary>> list_clients(std::filesystem::path const& root);
Outcome<ClientDetail> create_client(std::filesystem::path const& root, std::string_view name);
Outcome<ClientDetail> get_client(std::filesystem::path const& root, std::string_view name);
Outcome<std::string> resolve_client_folder(std::filesystem::path const& root, std::string_view name);
Outcome<ClientRecord> load_client_record(std::filesystem::path const& root, std::string_view folder);
Outcome<void> save_client_record(std::filesystem::path const& root, std::string_view folder,
                                 ClientRecord const& record);

/// Whether the path's metadata can be read (links followed).
bool path_found(std::filesystem::path const& path);

}  // namespace ravel::practice
