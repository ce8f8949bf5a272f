/*
 * Registers the commands that expose spec documents, project context, stored task plans, plan
 * recovery and the parity check. The record specs fix the JSON keys of the types that cross this
 * border; the handlers pass their arguments to the spec writer and storage functions and turn
 * results into JSON and failures into error text. Commands that change project files run their
 * work through guarded_project_write, while the task plan commands go straight to the database in
 * AppState. Recall settings are asked for on each call that uses them, not once at registration.
 */
#include "spec_writer/commands/spec_writer_commands.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/record.h"
#include "providers/service_endpoints.h"
#include "settings/settings_store.h"
#include "shell/command.h"
#include "spec_writer/action_parity.h"
#include "spec_writer/recall_hooks.h"
#include "spec_writer/session_plan_recovery.h"
#include "spec_writer/spec_context.h"
#include "spec_writer/spec_documents.h"
#include "spec_writer/verification_workflow.h"
#include "storage/task_plan_store.h"
#include "worktree/integration_guard.h"

// These are the same five types as in the define lines after the specs; a type added to one list
// belongs in the other too.
RAVEL_JSON_DECLARE(ravel::spec_writer::SpecDocumentInfo)
RAVEL_JSON_DECLARE(ravel::spec_writer::FileReadResult)
RAVEL_JSON_DECLARE(ravel::spec_writer::ActionParityRequest)
RAVEL_JSON_DECLARE(ravel::spec_writer::ActionParityResult)
RAVEL_JSON_DECLARE(ravel::spec_writer::RecoverSessionPlanResponse)

namespace ravel::json {

// The quoted names are the keys of the list_spec_documents reply, so changing one changes what its
// readers must look for, while a member can be renamed freely.
template <>
struct RecordSpec<spec_writer::SpecDocumentInfo> {
    using T = spec_writer::SpecDocumentInfo;
    static constexpr std::string_view name = "SpecDocumentInfo";
    static constexpr FieldSpec fields[] = {
        required<&T::filename>("filename"),      required<&T::title>("title"),
        required<&T::modified_at>("modifiedAt"), required<&T::size_bytes>("sizeBytes"),
        required<&T::path>("path"),
    };
};

// content is the only key not required here, so code that reads these records has to allow for its
// absence.
template <>
struct RecordSpec<spec_writer::FileReadResult> {
    using T = spec_writer::FileReadResult;
    static constexpr std::string_view name = "FileReadResult";
    static constexpr FieldSpec fields[] = {
        required<&T::path>("path"),
        required<&T::found>("found"),
        optional<&T::content>("content"),
        required<&T::total_lines>("totalLines"),
        required<&T::truncated>("truncated"),
    };
};

// Only action and handlerPath must be sent. With {"action": "save", "handlerPath": "src/h.py"}
// both caller fields stay empty, and check_one_action then looks for "save" in the whole project.
template <>
struct RecordSpec<spec_writer::ActionParityRequest> {
    using T = spec_writer::ActionParityRequest;
    static constexpr std::string_view name = "ActionParityRequest";
    static constexpr FieldSpec fields[] = {
        required<&T::action>("action"),
        optional<&T::caller_path>("callerPath"),
        optional<&T::caller_paths>("callerPaths"),
        required<&T::handler_path>("handlerPath"),
        optional<&T::wire>("wire"),
    };
};

// The three flags travel beside status because detail names only the first failed check; a reader
// who wants all of them needs the flags.
template <>
struct RecordSpec<spec_writer::ActionParityResult> {
    using T = spec_writer::ActionParityResult;
    static constexpr std::string_view name = "ActionParityResult";
    static constexpr FieldSpec fields[] = {
        required<&T::action>("action"),
        required<&T::caller_present>("callerPresent"),
        required<&T::handler_present>("handlerPresent"),
        required<&T::handler_stub_free>("handlerStubFree"),
        required<&T::status>("status"),
        required<&T::detail>("detail"),
    };
};

template <>
struct RecordSpec<spec_writer::RecoverSessionPlanResponse> {
    using T = spec_writer::RecoverSessionPlanResponse;
    static constexpr std::string_view name = "RecoverSessionPlanResponse";
    static constexpr FieldSpec fields[] = {
        required<&T::recovered_markdown>("recoveredMarkdown"),
        required<&T::provider>("provider"),
        required<&T::model>("model"),
    };
};

}  // namespace ravel::json

// These lines stay below the specs: a template specialization has to be declared before the first
// use that would instantiate it.
RAVEL_JSON_DEFINE_RECORD(ravel::spec_writer::RecoverSessionPlanResponse)
RAVEL_JSON_DEFINE_RECORD(ravel::spec_writer::SpecDocumentInfo)
RAVEL_JSON_DEFINE_RECORD(ravel::spec_writer::FileReadResult)
RAVEL_JSON_DEFINE_RECORD(ravel::spec_writer::ActionParityRequest)
RAVEL_JSON_DEFINE_RECORD(ravel::spec_writer::ActionParityResult)

namespace ravel {

namespace {

using namespace spec_writer;
using Reply = std::expected<Json, std::string>;

// Recall material is added only while recall is enabled and not "off"; a
// settings file that cannot be read counts as off.
bool recall_is_on() {
    auto settings = get_settings();
    // settings is tested first because the other two conditions dereference it.
    return settings && settings->recall.enabled && settings->recall.mode != RecallMode::Off;
}

// Holds the repository guard for the project while work runs.
template <class F>
Reply guarded_project_write(AppState& state, std::string const& project, F&& work) {
    // The guard is a local, so it is held until work has returned and its reply is built. When it
    // cannot be had, work is never called and the project is left untouched.
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, {project});
    if (!guard) return std::unexpected(guard.error());
    return std::forward<F>(work)();
}

// The prefix is joined as it stands, so it must bring its own separator, as "Failed to delete: "
// does.
std::string prefixed(std::string_view prefix, AppError const& error) { return std::string(prefix) + error.message(); }

}  // namespace

// The descriptors in args line up by position with the parameters of the handler, so both must be
// changed together. The quoted command and argument names are what callers send.
void register_spec_writer_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    // A file name holding a NUL byte is refused as the file-name rule refuses it.
    constexpr NulAnswer kBadSpecName = nul_answer("Invalid spec filename");

    // Reading commands such as this one take no repository guard, since they write nothing to the
    // project.
    add_command(r, "list_spec_documents", async, args(arg<std::string>("projectPath")),
                [](std::string const& project) -> Reply {
                    auto specs = list_spec_documents(project);
                    if (!specs) return std::unexpected(specs.error());
                    return json::write(*specs);
                });
    add_command(r, "read_spec_document", async, args(arg<std::string>("projectPath"), arg<std::string>("filename", kBadSpecName)),
                [](std::string const& project, std::string const& filename) -> Reply {
                    auto text = read_spec_document(project, filename);
                    if (!text) return std::unexpected(text.error());
                    return Json(*text);
                });
    add_command(r, "save_spec_document", async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("filename", kBadSpecName),
                     arg<std::string>("content"), arg<bool>("overwrite")),
                [](AppState& s, std::string const& project, std::string const& filename, std::string const& content,
                   bool overwrite) {
                    // Capturing by reference is sound here because guarded_project_write runs the
                    // work before it returns.
                    return guarded_project_write(s, project, [&]() -> Reply {
                        auto path = write_spec_document(project, filename, content, overwrite);
                        if (!path) return std::unexpected(path.error());
                        // Harvesting comes after the write has succeeded, so a refused or failed
                        // save leaves no recall material. Its outcome is not consulted: the reply
                        // is the written path either way.
                        if (recall_is_on()) harvest_saved_spec(*s.db, project, filename, content);
                        return Json(*path);
                    });
                });
    add_command(r, "delete_spec_document", async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("filename", kBadSpecName)),
                [](AppState& s, std::string const& project, std::string const& filename) {
                    return guarded_project_write(s, project, [&]() -> Reply {
                        if (auto deleted = delete_spec_document(project, filename); !deleted)
                            return std::unexpected(deleted.error());
                        // Success has nothing to report, so the reply is a JSON null; failure is
                        // told apart by the error side of Reply.
                        return Json(nullptr);
                    });
                });
    add_command(r, "add_verification_workflow_to_claude_md", async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) {
                    // This edits a file of the project, so it takes the same guard as saving and
                    // deleting a spec.
                    return guarded_project_write(s, project, [&]() -> Reply {
                        auto outcome = add_verification_workflow(project);
                        if (!outcome) return std::unexpected(outcome.error());
                        return Json(*outcome);
                    });
                });
    add_command(r, "read_project_files", async,
                args(arg<std::string>("projectPath"), arg<std::vector<std::string>>("filePaths"),
                     arg<std::optional<std::uint64_t>>("maxLines")),
                [](std::string const& project, std::vector<std::string> const& paths,
                   std::optional<std::uint64_t> max_lines) {
                    // 150 stands in only for a missing maxLines; an explicit 0 is passed on as 0.
                    // There is no error branch, so anything wrong with a single file can only show
                    // in its own record.
                    return json::write(read_project_files(project, paths, max_lines.value_or(150)));
                });
    add_command(r, "gather_spec_context", async, args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) {
                    // The context is built without the database; with recall off it is returned
                    // just as gathered, and with recall on it is moved into the call that adds the
                    // section.
                    std::string context = gather_spec_context_impl(project);
                    if (!recall_is_on()) return context;
                    return append_recall_section(*s.db, project, std::move(context));
                });

    add_command(r, "load_task_board_state", async, args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) -> Reply {
                    auto plan = get_task_plan(*s.db, project);
                    if (!plan) return std::unexpected(prefixed("Failed to load spec writer state: ", plan.error()));
                    // Two layers are unwrapped: the outer one failed or not, handled above, and
                    // the inner one holds a plan or none. A project without a plan answers null,
                    // not an error.
                    return *plan ? Json(**plan) : Json(nullptr);
                });
    add_command(r, "save_task_board_state", async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("stateJson")),
                [](AppState& s, std::string const& project, std::string const& state_json) -> Reply {
                    // The id is the prefix plus the current Unix time in milliseconds, for example
                    // "spec-1700000000000". It is made on every save, before the store has looked
                    // for an existing plan.
                    std::string const id = "spec-" + std::to_string(unix_millis());
                    auto saved = save_active_task_plan(*s.db, project, state_json, id);
                    if (!saved) {
                        // The step tells which part of the save failed. Any step other than Lookup
                        // and Update gets the last text, so a new step needs its own branch here
                        // to be told apart.
                        std::string_view const prefix =
                            saved.error().step == TaskPlanSaveStep::Lookup   ? "Failed to check existing state: "
                            : saved.error().step == TaskPlanSaveStep::Update ? "Failed to update spec writer state: "
                                                                             : "Failed to save spec writer state: ";
                        return std::unexpected(prefixed(prefix, saved.error().error));
                    }
                    return Json(nullptr);
                });
    // Archiving and deleting address a plan by its id, whereas loading and saving go by project
    // path.
    add_command(r, "archive_task_plan_cmd", async, args(state<AppState>("state"), arg<std::string>("planId")),
                [](AppState& s, std::string const& id) -> Reply {
                    if (auto archived = archive_task_plan(*s.db, id); !archived)
                        return std::unexpected(prefixed("Failed to archive: ", archived.error()));
                    // Reached only when the store reported success, so the log never claims an
                    // archive that failed.
                    spdlog::info("Archived spec state {}", id);
                    return Json(nullptr);
                });
    add_command(r, "delete_task_plan_cmd", async, args(state<AppState>("state"), arg<std::string>("planId")),
                [](AppState& s, std::string const& id) -> Reply {
                    if (auto deleted = delete_task_plan_by_id(*s.db, id); !deleted)
                        return std::unexpected(prefixed("Failed to delete: ", deleted.error()));
                    spdlog::info("Deleted spec state {}", id);
                    return Json(nullptr);
                });

    add_command(r, "recover_session_plan", async,
                args(state<AppState>("state"), arg<std::string>("specMarkdown"), arg<std::string>("diagnosis"),
                     arg<std::string>("provider"), arg<std::string>("apiKey"), arg<std::string>("model"),
                     arg<std::string>("filename"), arg<std::optional<std::string>>("projectPath")),
                [](AppState& s, std::string const& spec, std::string const& diagnosis, std::string const& provider,
                   std::string const& api_key, std::string const& model, std::string const& filename,
                   std::optional<std::string> const& project) -> Reply {
                    // The fields are filled by position and the first six are all strings, so
                    // swapping two of them would still compile.
                    RecoverSessionPlanRequest const request{spec, diagnosis, provider, api_key, model, filename, project};
                    // The settings are read here instead of through recall_is_on because the
                    // endpoints below need them too; both decisions then rest on one read.
                    auto settings = get_settings();
                    bool const recall_on =
                        settings && settings->recall.enabled && settings->recall.mode != RecallMode::Off;
                    std::optional<std::string> block;
                    // project is tested before it is dereferenced. Without a project, with a blank
                    // path or with recall off, block stays empty and the recovery still runs.
                    if (project && !trim(*project).empty() && recall_on)
                        block = recovery_landmine_block(*s.db, *project, spec);
                    // Settings that cannot be read do not stop the recovery; it goes on with
                    // default endpoints.
                    auto const endpoints =
                        settings ? providers::ServiceEndpoints::from_settings(*settings) : providers::ServiceEndpoints();
                    auto recovered = recover_session_plan_impl(request, block, endpoints);
                    if (!recovered) return std::unexpected(recovered.error());
                    return json::write(*recovered);
                });
    add_command(r, "verify_action_parity", async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectRoot"),
                     arg<std::vector<ActionParityRequest>>("actions")),
                [](CommandContext const& app, AppState& s, std::string const& root,
                   std::vector<ActionParityRequest> const& actions) -> Reply {
                    // The only error is a root that is no directory. Actions that fail the check
                    // are ordinary results with status "FAIL" and reach the caller as a successful
                    // reply.
                    auto results = verify_action_parity(root, actions);
                    if (!results) return std::unexpected(results.error());
                    // results holds one verdict per action in the same order, so the two lists
                    // passed here can be matched by index.
                    if (recall_is_on()) record_parity_failures(app.pool, s.db, root, actions, *results);
                    return json::write(*results);
                });
}

}  // namespace ravel
