// How a missing capability is remedied, as each service catalogue entry
// says: an automated program run (the only kind the program executes), guided
// steps for the user, or an informational note. A kind this version does not
// know reads as Unsupported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "preflight/yaml_fields.h"

namespace ravel::preflight {

struct OpenUrlAction {
    std::string url;
    std::optional<std::string> label;
};
struct PasteAndVerifyAction {};
struct ConfirmInstallAction {};
struct ManualConfirmAction {
    std::optional<std::string> label;
};
struct UnsupportedAction {};

/// What a guided step asks the user to do.
using StepAction =
    std::variant<OpenUrlAction, PasteAndVerifyAction, ConfirmInstallAction, ManualConfirmAction, UnsupportedAction>;

/// One step of a guided remediation.
struct RemediationStep {
    std::string id;
    std::string title;
    std::optional<std::string> body;
    std::optional<StepAction> action;
    std::optional<std::string> screenshot;
};

/// A program the installer runs, without a shell.
struct AutomatedRemediation {
    std::uint32_t estimated_minutes = 3;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> success_message;
};
struct GuidedStepsRemediation {
    std::uint32_t estimated_minutes = 3;
    std::vector<RemediationStep> steps;
};
struct ExternalOnlyRemediation {
    std::optional<std::string> info;
};
struct UnsupportedRemediation {};

/// The remedy of one catalogue entry.
using Remediation =
    std::variant<AutomatedRemediation, GuidedStepsRemediation, ExternalOnlyRemediation, UnsupportedRemediation>;

/// Reads a remediation (mapping, or sequence whose first element is the kind).
yaml::Read<Remediation> read_remediation(yaml::YamlNode const& node);

}  // namespace ravel::preflight
