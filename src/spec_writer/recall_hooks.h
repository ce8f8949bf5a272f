// What the spec writer adds to the project's recall vault while recall is on:
// the harvest of a saved spec, the recall section of the brief and the
// landmine notes of failed parity checks. None of them ever fails a command;
// failures are logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spec_writer/action_parity.h"

namespace ravel {
class Database;
class TaskPool;
}  // namespace ravel

namespace ravel::spec_writer {

/// Turns a saved spec into its decision note and logs the outcome.
void harvest_saved_spec(Database& db, std::string_view project_path, std::string_view filename,
                        std::string_view content);
/// The brief with the recall section about the paths it names; the brief
/// alone when the section fails.
std::string append_recall_section(Database& db, std::string_view project_path, std::string context);
/// The landmine block of a session plan repair for the paths the spec names;
/// none when there is nothing to say or the block fails (logged).
std::optional<std::string> recovery_landmine_block(Database& db, std::string_view project_path,
                                                   std::string_view spec_markdown);
/// Starts one detached task that writes a landmine note for every failed verdict.
void record_parity_failures(TaskPool& pool, std::shared_ptr<Database> db, std::string project_root,
                            std::vector<ActionParityRequest> const& requests,
                            std::vector<ActionParityResult> const& results);

}  // namespace ravel::spec_writer
