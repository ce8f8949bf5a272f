// Template verification: a throw-away project from a template in a temporary
// folder (clone or generator, then install), checked like a new project; and
// the project checks the creation flows run as their "verify" step.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "project_tools/template_registry.h"

namespace ravel {

class Shell;

/// What verify_template answers.
struct VerifyResult {
    std::string template_id;
    bool success = false;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> step_failed;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
};

/// Verifies the template in a temporary folder removed afterwards.
std::expected<VerifyResult, std::string> verify_template(
    Shell& app, std::expected<std::filesystem::path, std::string> const& resource_dir, std::string const& template_id);

/// The findings of a new project's checks (dependencies, environment, compose file).
std::vector<std::string> verify_project(std::string const& project_path, TemplateEntry const& entry);

/// verify_project as the "verify" step of a creation flow.
std::vector<std::string> run_verify(Shell& app, std::string const& project_path, TemplateEntry const& entry);

}  // namespace ravel

namespace ravel::json {

template <>
struct RecordSpec<VerifyResult> {
    using S = VerifyResult;
    static constexpr std::string_view name = "VerifyResult";
    static constexpr FieldSpec fields[] = {
        required<&S::template_id>("template_id"),
        required<&S::success>("success"),
        required<&S::duration_ms>("duration_ms"),
        required<&S::step_failed>("step_failed"),
        required<&S::error>("error"),
        required<&S::warnings>("warnings"),
    };
};

}  // namespace ravel::json
