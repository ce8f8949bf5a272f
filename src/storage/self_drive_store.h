// Vezu-Virov states (table self_drive_runs): one opaque JSON document per
// project, stamped with the time of its last save.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// The self_drive_runs statements; each holds the database lock for its one
/// statement.
class SelfDriveStore {
public:
    explicit SelfDriveStore(Database& db) : db_(db) {}

    /// The project's document, if any.
    Result<std::optional<std::string>> get_self_drive_run(std::string_view project_path);
    /// Every (project path, document), most recently saved first.
    Result<std::vector<std::pair<std::string, std::string>>> list_self_drive_runs();
    /// Stores the document with the current time (taken under the lock).
    Result<void> upsert_self_drive_run(std::string_view project_path, std::string_view data_json);
    Result<void> delete_self_drive_run(std::string_view project_path);

private:
    Database& db_;
};

}  // namespace ravel
