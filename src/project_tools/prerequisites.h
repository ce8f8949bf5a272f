// The tools a template needs and the checks before a project is created: the
// prerequisite lookups and installs the front end asks for, the programs a
// template's own commands start, and the name, folder and tool validation
// that opens every creation flow.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project_tools/template_registry.h"

namespace ravel {

class Shell;

/// One check's outcome.
struct PrerequisiteResult {
    std::string command;
    std::string label;
    bool found = false;
    bool required = true;
};

/// What an install printed and whether it succeeded.
struct InstallPrerequisiteResult {
    bool success = false;
    std::string output;
};

/// Looks for each check's tool (or runs its script) on the login-shell PATH,
/// one after another, each within a deadline.
std::vector<PrerequisiteResult> check_template_prerequisites(std::vector<PrerequisiteCheck> const& checks);

/// Runs a tool's install command through the login shell, its group killed
/// when it outlasts its deadline.
std::expected<InstallPrerequisiteResult, std::string> install_prerequisite(std::string const& command);

/// The first word of a command line that is not an assignment.
std::optional<std::string> first_word(std::string_view command);

/// The programs the template's own commands start, and always "git".
std::set<std::string> detect_required_tools(TemplateEntry const& entry);

/// The project-name rules; the refusal text.
std::expected<void, std::string> validate_project_name(std::string_view name);

/// The "validate" step of every creation flow: name, parent folder, free
/// target, required tools (git without a template).
std::expected<void, std::string> validate_prerequisites(Shell& app, std::string const& project_name,
                                                        std::string const& parent_dir,
                                                        std::string const& project_dir,
                                                        std::optional<TemplateEntry> const& entry);

}  // namespace ravel

namespace ravel::json {

template <>
struct RecordSpec<PrerequisiteResult> {
    using S = PrerequisiteResult;
    static constexpr std::string_view name = "PrerequisiteResult";
    static constexpr FieldSpec fields[] = {
        required<&S::command>("command"),
        required<&S::label>("label"),
        required<&S::found>("found"),
        required<&S::required>("required"),
    };
};

template <>
struct RecordSpec<InstallPrerequisiteResult> {
    using S = InstallPrerequisiteResult;
    static constexpr std::string_view name = "InstallPrerequisiteResult";
    static constexpr FieldSpec fields[] = {
        required<&S::success>("success"),
        required<&S::output>("output"),
    };
};

}  // namespace ravel::json
