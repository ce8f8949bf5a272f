/*
 * Binds command names and their named arguments to small handlers in the registry passed in. A
 * handler that reads files or records hands its arguments to a browser_proof reader and returns
 * that reader's value or error text unchanged. The two list commands query the database held in
 * AppState instead and put a sentence in front of its error, while the cancel command goes to the
 * native run registry in the same state. The handlers capture nothing, so they stay usable after
 * the registering functions return.
 */
#include "browser_proof/commands/browser_proof_commands.h"

#include "app_state/app_state.h"
#include "browser_proof/catalogue_readers.h"
#include "browser_proof/evidence_files.h"
#include "browser_proof/evidence_report.h"
#include "browser_proof/install_logs.h"
#include "browser_proof/native_run_registry.h"
#include "browser_proof/record_readers.h"
#include "shell/command.h"
#include "storage/browser_proof_index.h"

namespace ravel {

namespace {

using Text = std::string;
using JsonAnswer = std::expected<Json, std::string>;
using TextAnswer = std::expected<std::string, std::string>;

void register_catalogue_reads(CommandRegistry& r) {
    // One descriptor serves the whole group, so these commands all expect the project under the
    // same argument name.
    auto project = arg<Text>("projectPath");
    // The lambda spells out its return type so that whatever the reader returns is converted to
    // the common answer type, either JSON or an error text.
    add_command(r, "read_browser_proof_config", CommandMode::Sync, args(project),
                [](Text const& p) -> JsonAnswer { return browser_proof::read_browser_proof_config(p); });
    add_command(r, "read_bp_catalogue", CommandMode::Sync, args(project),
                [](Text const& p) -> JsonAnswer { return browser_proof::read_bp_catalogue(p); });
    add_command(r, "read_bp_environments", CommandMode::Sync, args(project),
                [](Text const& p) -> JsonAnswer { return browser_proof::read_bp_environments(p); });
    add_command(r, "read_bp_schedules", CommandMode::Sync, args(project),
                [](Text const& p) -> JsonAnswer { return browser_proof::read_bp_schedules(p); });
    // The lambda takes its parameters in the order given to args: the project first, then the
    // contract id. Both are plain texts, so swapping them in one place would still compile.
    add_command(r, "bp_read_journey_contract", CommandMode::Sync, args(project, arg<Text>("contractId")),
                [](Text const& p, Text const& id) -> JsonAnswer { return browser_proof::read_contract(p, id); });
}

void register_run_and_finding_reads(CommandRegistry& r) {
    auto project = arg<Text>("projectPath");
    add_command(r, "read_bp_run", CommandMode::Sync, args(project, arg<Text>("runId")),
                [](Text const& p, Text const& id) -> JsonAnswer { return browser_proof::read_bp_run(p, id); });
    // The finding is passed under the key "id", not "runId" as for a run, and callers have to use
    // that exact name.
    add_command(r, "read_bp_finding", CommandMode::Sync, args(project, arg<Text>("id")),
                [](Text const& p, Text const& id) -> JsonAnswer { return browser_proof::read_bp_finding(p, id); });
    // The list commands are registered Async and also receive the application state, because their
    // rows come from the database and not from a reader that is given only the project path.
    add_command(r, "list_bp_runs", CommandMode::Async, args(project, state<AppState>("state")),
                [](Text const& p, AppState& app) -> JsonAnswer {
                    // The database pointer is dereferenced without a test, so it has to be set
                    // before this command can run.
                    auto rows = list_bp_runs(*app.db, p);
                    if (!rows) return std::unexpected(fmt::format("Failed to list Browser Proof runs: {}", rows.error().message()));
                    return json::write(*rows);
                });
    add_command(r, "list_bp_findings", CommandMode::Async, args(project, state<AppState>("state")),
                [](Text const& p, AppState& app) -> JsonAnswer {
                    auto rows = list_bp_findings(*app.db, p);
                    if (!rows)
                        return std::unexpected(
                            fmt::format("Failed to list Browser Proof findings: {}", rows.error().message()));
                    return json::write(*rows);
                });
}

void register_evidence_reads(CommandRegistry& r) {
    auto project = arg<Text>("projectPath");
    add_command(r, "read_bp_evidence_report", CommandMode::Sync, args(project, arg<Text>("runId")),
                [](Text const& p, Text const& id) -> JsonAnswer { return browser_proof::read_bp_evidence_report(p, id); });
    // Answers with text, not JSON: on success it is a data URL holding the image type and the
    // base64 content.
    add_command(r, "bp_read_evidence_image", CommandMode::Sync,
                args(project, arg<Text>("runId"), arg<Text>("relPath")),
                [](Text const& p, Text const& id, Text const& rel) -> TextAnswer {
                    return browser_proof::read_evidence_image(p, id, rel);
                });
    // Takes the same three arguments as the image command but returns the file content itself,
    // which has to be valid UTF-8.
    add_command(r, "read_bp_evidence_artifact", CommandMode::Sync,
                args(project, arg<Text>("runId"), arg<Text>("relPath")),
                [](Text const& p, Text const& id, Text const& rel) -> TextAnswer {
                    return browser_proof::read_evidence_artifact(p, id, rel);
                });
    // The result is an optional and not an expected value, so a project without any report gives
    // an empty answer and no error.
    add_command(r, "bp_find_latest_report_run_id", CommandMode::Sync, args(project),
                [](Text const& p) { return browser_proof::find_latest_report_run_id(p); });
    add_command(r, "bp_read_playwright_install_log", CommandMode::Sync, args(project, arg<Text>("logId")),
                [](Text const& p, Text const& id) -> TextAnswer {
                    return browser_proof::read_playwright_install_log(p, id);
                });
    add_command(r, "bp_cancel_playwright_proof", CommandMode::Sync, args(arg<Text>("runId"), state<AppState>("state")),
                [](Text const& id, AppState& app) -> std::expected<bool, std::string> {
                    // Without a native run registry there is nothing to cancel, which is answered
                    // as false and not as an error. Otherwise the registry's own result is passed
                    // on.
                    if (!app.native_browser_proof_runs) return false;
                    return app.native_browser_proof_runs->cancel(id);
                });
}

}  // namespace

// A group's commands become available only through its call here, so a new group needs a line of
// its own.
void register_browser_proof_commands(CommandRegistry& r) {
    register_catalogue_reads(r);
    register_run_and_finding_reads(r);
    register_evidence_reads(r);
}

}  // namespace ravel
