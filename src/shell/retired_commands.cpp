/*
 * Registers commands whose handlers answer without doing any work. Most go through the retired
 * template, which pairs a name and its argument descriptors with a handler that ignores the
 * decoded values and returns the shared refusal. Two are added directly because they take no
 * arguments: one refuses as well, the other succeeds with a status object. The handlers capture
 * nothing, so they depend only on the fixed texts from the header.
 */
#include "shell/retired_commands.h"

#include "shell/command.h"

namespace ravel {

namespace {

using Refusal = std::expected<void, std::string>;

// The constant is only a view, so it is copied into the owned string that the error type holds.
Refusal refuse() { return std::unexpected(std::string(kBrowserProofRetiredMessage)); }

// Retired commands still decode their arguments (a bad argument is answered
// with the argument error, the command name in double quotes).
template <class... D>
void retired(CommandRegistry& r, std::string_view name, std::tuple<D...> descriptors) {
    // The handler accepts any number of values of any type, so this one lambda fits every
    // descriptor list passed in.
    add_command(
        r, name, CommandMode::Sync, descriptors, [](auto const&...) { return refuse(); },
        CommandOptions{.quote_name = true});
}

}  // namespace

// The code has a field of its own, so a caller can test it without taking the message apart, which
// begins with the same word.
Json browser_proof_availability() {
    Json out = Json::object();
    out["status"] = "retired";
    out["readOnly"] = true;
    out["dataPreserved"] = true;
    out["errorCode"] = std::string(kBrowserProofRetiredCode);
    out["message"] = std::string(kBrowserProofRetiredMessage);
    return out;
}

void register_retired_commands(CommandRegistry& r) {
    using Text = std::string;
    using OptText = std::optional<std::string>;
    // The first argument of every command that goes through retired.
    auto project = arg<Text>("projectPath");

    // With no arguments there is nothing to decode, so this refuses without the template and its
    // quote_name option.
    add_command(r, "bp_check_gateway", CommandMode::Sync, args(), [] { return refuse(); });
    // The one command here that succeeds: it returns the object as its value, not as an error.
    add_command(r, "get_browser_proof_availability", CommandMode::Sync, args(), [] { return browser_proof_availability(); });
    retired(r, "bp_run_playwright_proof", args(project, arg<Json>("options")));
    retired(r, "bp_generate_playwright_spec", args(project, arg<Text>("contractId")));
    retired(r, "bp_capture_page_inspection", args(project, arg<Text>("environmentId"), arg<Text>("route")));
    retired(r, "bp_write_journey_contract", args(project, arg<Json>("contract")));
    retired(r, "bp_compile_journey_contract", args(project, arg<Text>("itemId")));
    retired(r, "bp_run_playwright_discovery", args(project, arg<Json>("options")));
    retired(r, "bp_run_playwright_smoke", args(project, arg<Text>("environmentId")));
    retired(r, "bp_repair_playwright_runtime", args(project));
    retired(r, "bp_install_playwright_runtime", args(project, arg<Json>("request")));
    retired(r, "bp_check_playwright_runtime", args(project));
    retired(r, "bp_detect_env_setup", args(project));
    retired(r, "bp_read_env_file_keys", args(project, arg<OptText>("fileName")));
    retired(r, "bp_changed_files_since", args(project, arg<OptText>("commit")));
    retired(r, "allocate_bp_finding_id", args(project));
    retired(r, "write_bp_finding", args(project, arg<Json>("finding")));
    retired(r, "write_bp_run", args(project, arg<Json>("run")));
    retired(r, "write_bp_schedules", args(project, arg<Json>("schedules")));
    retired(r, "write_bp_catalogue", args(project, arg<Json>("catalogue")));
    retired(r, "write_bp_environments", args(project, arg<Json>("environments")));
    retired(r, "write_browser_proof_config", args(project, arg<Json>("config")));
    // Retired commands of the browser-proof evidence area.
    retired(r, "bp_plan_playwright_install", args(project, arg<Json>("mode"), arg<Json>("browser")));
    retired(r, "bp_compute_source_mtimes", args(project, arg<std::vector<Text>>("files")));
    retired(r, "bp_bulk_dismiss_findings",
            args(project, arg<std::vector<Text>>("findingIds"), arg<Text>("reason")));
}

}  // namespace ravel
