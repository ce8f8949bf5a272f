/*
 * Changes one project's list of approved tools inside the settings file. A mutation arrives as a
 * JSON record, its path is checked, and then the settings are read, changed in memory and written
 * back while the settings locks are held. The caller gets the map for all projects, not just the
 * one it changed. An error at any step before the write leaves the file as it was.
 */
#include "settings/approved_tools.h"

#include <algorithm>

#include "core/text.h"
#include "json/record.h"

namespace ravel::json {

// Only action is required here, because which other member is needed depends on it. apply() checks
// that pairing and also refuses unknown actions, since action is read as a plain string.
template <>
struct RecordSpec<ProjectApprovedToolsMutation> {
    static constexpr std::string_view name = "ProjectApprovedToolsMutation";
    static constexpr FieldSpec fields[] = {
        required<&ProjectApprovedToolsMutation::action>("action"),
        optional<&ProjectApprovedToolsMutation::tool_name>("toolName"),
        optional<&ProjectApprovedToolsMutation::tools>("tools"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::ProjectApprovedToolsMutation)

namespace ravel {

namespace {

// The path and name limits count bytes, so a name with non-ASCII characters reaches its limit with
// fewer characters.
constexpr std::size_t kMaxProjectPathBytes = 32768;
constexpr std::size_t kMaxToolNameBytes = 1024;
constexpr std::size_t kMaxToolsPerProject = 1024;

std::unexpected<std::string> fail(char const* text) { return std::unexpected(std::string(text)); }

// Keeps two rules: a refused mutation leaves the map unchanged, and a successful one never leaves
// the project with an empty list.
SettingsResult<void> apply(StringListMap& map, std::string const& project, ProjectApprovedToolsMutation const& m) {
    if (m.action == "grant") {
        if (!m.tool_name) return fail("Grant requires a tool name");
        if (auto ok = validate_approved_tool_name(*m.tool_name); !ok) return ok;
        auto& list = map[project];
        // Checked before the limit, so granting a name already present succeeds even when the list
        // holds 1024 entries.
        if (std::find(list.begin(), list.end(), *m.tool_name) != list.end()) return {};
        if (list.size() >= kMaxToolsPerProject) return fail("Too many approved tools for one project");
        list.push_back(*m.tool_name);
        return {};
    }
    if (m.action == "removeTool") {
        if (!m.tool_name) return fail("Remove-tool requires a tool name");
        if (auto ok = validate_approved_tool_name(*m.tool_name); !ok) return ok;
        auto it = map.find(project);
        // Removing from a project without a list counts as success, so the request can be
        // repeated.
        if (it == map.end()) return {};
        std::erase(it->second, *m.tool_name);
        if (it->second.empty()) map.erase(it);
        return {};
    }
    if (m.action == "replace") {
        if (!m.tools) return fail("Replace requires a tool list");
        // Counts the names as sent, before repeats are dropped: 1025 copies of one name are
        // refused.
        if (m.tools->size() > kMaxToolsPerProject) return fail("Too many approved tools for one project");
        std::vector<std::string> taken;
        // Builds the new list aside, so one bad name rejects the whole replacement. The first
        // occurrence sets the order: Bash, Read, Bash becomes Bash, Read.
        for (auto const& name : *m.tools) {
            if (auto ok = validate_approved_tool_name(name); !ok) return ok;
            if (std::find(taken.begin(), taken.end(), name) == taken.end()) taken.push_back(name);
        }
        if (taken.empty())
            map.erase(project);
        else
            map[project] = std::move(taken);
        return {};
    }
    if (m.action == "clear") {
        map.erase(project);
        return {};
    }
    return fail("Unknown project approval mutation");
}

}  // namespace

// Trimming serves the blank test only. The name is stored and compared as given, so "Bash" and
// "Bash " are two different tools.
SettingsResult<void> validate_approved_tool_name(std::string_view name) {
    if (trim(name).empty()) return fail("Approved tool name must not be empty");
    if (name.size() > kMaxToolNameBytes) return fail("Approved tool name is too long");
    return {};
}

SettingsResult<StringListMap> mutate_project_approved_tools_at_path(std::filesystem::path const& settings_file,
                                                                    std::string const& project_path,
                                                                    ProjectApprovedToolsMutation const& mutation) {
    if (trim(project_path).empty()) return fail("Project approval path must not be empty");
    if (project_path.size() > kMaxProjectPathBytes) return fail("Project approval path is too long");
    // Held until the function returns. Reading and writing must share one hold, or a change saved
    // by another writer in between would be overwritten.
    auto locks = SettingsLocks::acquire(settings_file);
    if (!locks) return std::unexpected(std::move(locks.error()));
    auto settings = get_settings_from_path(settings_file);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (auto applied = apply(settings->approved_tools_by_project, project_path, mutation); !applied)
        return std::unexpected(std::move(applied.error()));
    // Copied before the settings are moved into the write below.
    StringListMap reply = settings->approved_tools_by_project;
    if (auto written = persist_wire_settings_at_path(settings_file, std::move(*settings)); !written)
        return std::unexpected(std::move(written.error()));
    return reply;
}

SettingsResult<StringListMap> mutate_project_approved_tools(std::string const& project_path,
                                                            ProjectApprovedToolsMutation const& mutation) {
    return mutate_project_approved_tools_at_path(settings_path(), project_path, mutation);
}

}  // namespace ravel
