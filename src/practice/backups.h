// Daily copies of a cabinet's vault under a backup folder, their listing and
// restore, and the ZIP export of one client's folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/records.h"

namespace ravel::practice {

/// One backup folder.
struct BackupEntry {
    std::string id;
    std::string path;
    std::string created_at;
};

/// Copies a folder tree; a symbolic link is copied as a link, never followed.
Outcome<void> copy_dir(std::filesystem::path const& source, std::filesystem::path const& target);
/// Copies the vault into <backupRoot>/<local date> and prunes copies older
/// than seven days.
Outcome<BackupEntry> run_backup(std::filesystem::path const& root, std::filesystem::path const& backup_root);
/// As run_backup with a chosen clock (local date text and UTC now).
Outcome<BackupEntry> run_backup_at(std::filesystem::path const& root, std::filesystem::path const& backup_root,
                                   std::string const& local_date, std::chrono::system_clock::time_point now);
Outcome<std::vector<BackupEntry>> list_backups(std::filesystem::path const& backup_root);
/// Replaces the vault by the backup's content, whole or not at all.
Outcome<CabinetLoad> restore_backup(std::filesystem::path const& root, std::filesystem::path const& backup);
/// Writes the client's folder (reserved names and client.json left out) as a
/// ZIP archive at destination.
Outcome<std::string> export_client_zip(std::filesystem::path const& root, std::string_view folder_name,
                                       std::filesystem::path const& destination);

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::BackupEntry)
