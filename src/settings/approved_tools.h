// Project approved tools: the per-project lists of tool names the user
// approved for a whole project, changed one mutation at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_store.h"

namespace ravel {

/// One change of a project's list: "grant", "removeTool", "replace" or "clear".
struct ProjectApprovedToolsMutation {
    std::string action;
    std::optional<std::string> tool_name;
    std::optional<std::vector<std::string>> tools;
};

/// Refuses a blank name or one longer than 1024 bytes.
SettingsResult<void> validate_approved_tool_name(std::string_view name);

/// Applies mutation to the project's list in settings_file under both
/// settings locks and answers the whole map as it now stands.
SettingsResult<StringListMap> mutate_project_approved_tools_at_path(std::filesystem::path const& settings_file,
                                                                    std::string const& project_path,
                                                                    ProjectApprovedToolsMutation const& mutation);

/// mutate_project_approved_tools_at_path on settings_path().
SettingsResult<StringListMap> mutate_project_approved_tools(std::string const& project_path,
                                                            ProjectApprovedToolsMutation const& mutation);

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::ProjectApprovedToolsMutation)
