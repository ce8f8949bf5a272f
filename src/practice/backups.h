// Daily copies of a cabinet's vault under a backup folder, their listing and
// restore, and the ZIP export of one client's folder.
//
// A backup builds the day's copy beside the day's folder and swaps it in
// whole; a restore copies beside the vault and swaps it in (folder_swap.h).
// The start-up, the next backup (its backup root) and the next restore (the
// cabinet root) settle what a kill left, and listings of backups leave the
// temporaries out. A client export is built in memory and placed whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/records.h"
#include "practice/write_steps.h"

namespace ravel::practice {

/// One backup folder.
struct BackupEntry {
    std::string id;
    std::string path;
    std::string created_at;
};

/// What a copy does with a symbolic link it meets below its source: it never
/// follows one nor copies it, and either refuses the whole copy or leaves the
/// link out (logged).
enum class LinkInCopy { Refuse, Skip };

/// Copies a folder tree: folders and regular files, each reached without
/// following a link; anything else fails the copy.
Outcome<void> copy_dir(std::filesystem::path const& source, std::filesystem::path const& target,
                       LinkInCopy links = LinkInCopy::Refuse);
/// Copies the vault into <backupRoot>/<local date> (leaving links out) and
/// prunes copies older than seven days. The copy is built beside that folder
/// under a temporary name and swapped in whole once complete, so today's
/// earlier backup stays until the new one has replaced it. Refused when that
/// folder and the vault lie one inside the other. Steps: "backup-copying"
/// (after each file), "backup-copied", then those of the swap ("backup-…").
Outcome<BackupEntry> run_backup(std::filesystem::path const& root, std::filesystem::path const& backup_root);
/// As run_backup with a chosen clock (local date text and UTC now).
Outcome<BackupEntry> run_backup_at(std::filesystem::path const& root, std::filesystem::path const& backup_root,
                                   std::string const& local_date, std::chrono::system_clock::time_point now,
                                   WriteSteps const& steps = {});
/// The folders of the backup root; the application's temporaries (a backup
/// being built, or one a crash cut short) are not backups and are left out.
Outcome<std::vector<BackupEntry>> list_backups(std::filesystem::path const& backup_root);
/// Replaces the vault by the backup's content, whole or not at all: the copy
/// is made beside the vault under a temporary name and swapped in. Refused
/// when the backup holds a symbolic link, and when it lies inside the vault or
/// holds the cabinet. Steps: "restore-copying" (after each file),
/// "restore-copied", then those of the swap ("restore-…").
Outcome<CabinetLoad> restore_backup(std::filesystem::path const& root, std::filesystem::path const& backup,
                                    WriteSteps const& steps = {});
/// Writes the client's folder (reserved names, client.json and symbolic links
/// left out) as a ZIP archive at destination, placed whole: an archive
/// already there is replaced in one step or left as it was.
Outcome<std::string> export_client_zip(std::filesystem::path const& root, std::string_view folder_name,
                                       std::filesystem::path const& destination);

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::BackupEntry)
