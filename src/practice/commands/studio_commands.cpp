/*
 * Binds the studio's command names to the practice functions, with thin handlers that unpack
 * arguments and pass on the Outcome. Each group function adds its commands to the registry, and
 * register_studio_commands runs the groups. Handlers given the shared StudioJobsState lock the
 * cabinet root before they call the practice function, except the job run, which claims the
 * running flag and hands the state on to run_jobs. The handlers without that state take no lock.
 * That job run is also the one asynchronous command; the others are registered as Sync.
 */
#include "practice/commands/studio_commands.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "practice/backups.h"
#include "practice/cabinet.h"
#include "practice/cases.h"
#include "practice/folder_import.h"
#include "practice/inbox.h"
#include "practice/jobs.h"
#include "practice/jobs_scheduler.h"
#include "practice/history.h"
#include "practice/studio_state.h"
#include "practice/templates.h"
#include "practice/updates.h"
#include "practice/vault.h"
#include "json/json.h"
#include "platform/shell.h"
#include "shell/command.h"

namespace ravel::practice {

namespace {

using Text = std::string;
using OptText = std::optional<std::string>;
using stdpath = std::filesystem::path;

// Handler parameters follow the order of args(), not the names in it. Several neighbours share a
// type, such as name and practiceLocale, so swapping two of them in one place still compiles and
// silently passes the wrong values. The quoted names are what callers send and must stay as they
// are.
void register_cabinet_commands(CommandRegistry& r) {
    auto sync = CommandMode::Sync;
    add_command(r, "studio_create_cabinet", sync,
                args(arg<stdpath>("parentPath"), arg<Text>("name"), arg<Text>("practiceLocale")),
                [](stdpath const& parent, Text const& name, Text const& locale) -> Outcome<CabinetLoad> {
                    // Takes no lock: the cabinet's root is known only once create_cabinet has
                    // returned it. The error check must come before load->root is read, as a
                    // failed Outcome holds no value.
                    auto load = create_cabinet(parent, name, locale);
                    if (!load) return load;
                    // A cabinet without its starter templates is still a cabinet.
                    (void)ensure_starter_template(stdpath(load->root), locale);
                    return load;
                });
    add_command(r, "studio_load_cabinet", sync, args(arg<stdpath>("cabinetRoot")),
                [](stdpath const& root) { return load_cabinet(root); });
    add_command(r, "studio_update_cabinet_portal", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<OptText>("portalUrl")),
                [](StudioJobsState& s, stdpath const& root, OptText const& url) {
                    // The guard is a named local so that it lives until the handler returns, after
                    // the result has been built. An unnamed temporary would be gone before the
                    // next statement, and the update would run without it. The other locking
                    // handlers rely on the same pattern.
                    auto guard = s.lock_cabinet(root);
                    // An absent portalUrl arrives as an empty optional and is passed on as such,
                    // so the decision about it rests with update_cabinet_portal.
                    return update_cabinet_portal(root, url);
                });
    add_command(r, "studio_list_clients", sync, args(arg<stdpath>("cabinetRoot")),
                [](stdpath const& root) { return list_clients(root); });
    add_command(r, "studio_create_client", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("name")),
                [](StudioJobsState& s, stdpath const& root, Text const& name) {
                    auto guard = s.lock_cabinet(root);
                    return create_client(root, name);
                });
    add_command(r, "studio_get_client", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName")),
                [](StudioJobsState& s, stdpath const& root, Text const& client) {
                    auto guard = s.lock_cabinet(root);  // a first read writes the fiche
                    return get_client(root, client);
                });
    // The patch is taken by value because update_client consumes it: the handler owns its copy and
    // can move it on. studio_update_case does the same with its CasePatch.
    add_command(r, "studio_update_client", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName"),
                     arg<ClientPatch>("patch")),
                [](StudioJobsState& s, stdpath const& root, Text const& client, ClientPatch patch) {
                    auto guard = s.lock_cabinet(root);
                    return update_client(root, client, std::move(patch));
                });
    add_command(r, "studio_list_cases", sync, args(arg<stdpath>("cabinetRoot"), arg<Text>("clientName")),
                [](stdpath const& root, Text const& client) { return list_cases(root, client); });
    // The number may be missing. create_case treats a missing or blank one alike and makes a
    // draft, so nothing is checked here.
    add_command(r, "studio_create_case", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName"),
                     arg<OptText>("number")),
                [](StudioJobsState& s, stdpath const& root, Text const& client, OptText const& number) {
                    auto guard = s.lock_cabinet(root);
                    return create_case(root, client, number);
                });
    // Takes no lock, unlike studio_get_client: get_case reads the one case.json, which writers
    // replace by a rename.
    add_command(r, "studio_get_case", sync,
                args(arg<stdpath>("cabinetRoot"), arg<Text>("clientName"), arg<Text>("caseSlug")),
                [](stdpath const& root, Text const& client, Text const& slug) {
                    return get_case(root, client, slug);
                });
    add_command(r, "studio_update_case", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName"),
                     arg<Text>("caseSlug"), arg<CasePatch>("patch")),
                [](StudioJobsState& s, stdpath const& root, Text const& client, Text const& slug, CasePatch patch) {
                    auto guard = s.lock_cabinet(root);
                    return update_case(root, client, slug, std::move(patch));
                });
    add_command(r, "studio_list_documents", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName")),
                [](StudioJobsState& s, stdpath const& root, Text const& client) -> Outcome<std::vector<ClientDocument>> {
                    // Needed although the command only lists: get_client may write the client's
                    // fiche on a first read.
                    auto guard = s.lock_cabinet(root);
                    auto detail = get_client(root, client);
                    // The two returns have different types, an unexpected error and a vector, so
                    // the lambda must state its return type for both to convert to it.
                    if (!detail) return std::unexpected(std::move(detail.error()));
                    // Moves the list out of the local detail and drops the rest of the client's
                    // data.
                    return std::move(detail->documents);
                });
}

// Archive, trash and restore take the client's folder name, where the cabinet commands take a
// client name. It goes to the practice function as received; no lookup by client name happens
// here.
void register_vault_commands(CommandRegistry& r) {
    auto sync = CommandMode::Sync;
    add_command(r, "studio_ensure_research", sync, args(arg<stdpath>("cabinetRoot")),
                [](stdpath const& root) { return ensure_research(root); });
    // One command covers both directions: archived true sets the mark and false is passed through
    // the same way to clear it.
    add_command(r, "studio_archive_client", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("folderName"),
                     arg<bool>("archived")),
                [](StudioJobsState& s, stdpath const& root, Text const& folder, bool archived) {
                    auto guard = s.lock_cabinet(root);
                    return set_archived(root, folder, archived);
                });
    // Trashing and restoring are a pair keyed by the same folderName argument, and both hold the
    // guard for the whole call. studio_list_trashed only asks for the list and takes no guard.
    add_command(r, "studio_trash_client", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("folderName")),
                [](StudioJobsState& s, stdpath const& root, Text const& folder) {
                    auto guard = s.lock_cabinet(root);
                    return trash_client(root, folder);
                });
    add_command(r, "studio_list_trashed", sync, args(arg<stdpath>("cabinetRoot")),
                [](stdpath const& root) { return list_trashed(root); });
    add_command(r, "studio_restore_trashed", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("folderName")),
                [](StudioJobsState& s, stdpath const& root, Text const& folder) {
                    auto guard = s.lock_cabinet(root);
                    return restore_trashed(root, folder);
                });
    // folderPath is bound as text, not as a path like cabinetRoot, so ignore_folder receives the
    // string as the caller wrote it.
    add_command(r, "studio_ignore_folder", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("folderPath")),
                [](StudioJobsState& s, stdpath const& root, Text const& folder) {
                    auto guard = s.lock_cabinet(root);
                    return ignore_folder(root, folder);
                });
}

// Document and version commands work on one client and hold the guard. The template commands and
// the zip export are bound without the jobs state and so run without it; one that comes to need
// the lock must have the state added both to its args() and to the front of its handler's
// parameters.
void register_document_commands(CommandRegistry& r) {
    auto sync = CommandMode::Sync;
    using Fields = std::map<std::string, std::string>;
    // caseSlug is optional, so a document can be asked for a client without naming a case.
    // extraFields arrives as a map, hence one value for each key.
    add_command(r, "studio_generate_document", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName"),
                     arg<OptText>("caseSlug"), arg<Text>("templateName"), arg<Fields>("extraFields")),
                [](StudioJobsState& s, stdpath const& root, Text const& client, OptText const& slug, Text const& name,
                   Fields const& extra) {
                    auto guard = s.lock_cabinet(root);
                    // client and name are both text with the optional slug between them;
                    // generate_document takes them in this same order.
                    return generate_document(root, client, slug, name, extra);
                });
    add_command(r, "studio_add_template", sync,
                args(arg<stdpath>("cabinetRoot"), arg<stdpath>("srcPath"), arg<Text>("destName")),
                [](stdpath const& root, stdpath const& src, Text const& name) {
                    return add_template(root, src, name);
                });
    add_command(r, "studio_list_templates", sync, args(arg<stdpath>("cabinetRoot")),
                [](stdpath const& root) { return list_templates(root); });
    add_command(r, "studio_delete_template", sync, args(arg<stdpath>("cabinetRoot"), arg<Text>("name")),
                [](stdpath const& root, Text const& name) { return delete_template(root, name); });
    add_command(r, "studio_scan_placeholders", sync, args(arg<stdpath>("cabinetRoot"), arg<Text>("name")),
                [](stdpath const& root, Text const& name) { return scan_placeholders(root, name); });
    // Listing versions holds the guard just as saving and restoring them does. All three name the
    // document by client and file name.
    add_command(r, "studio_list_history", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName"),
                     arg<Text>("fileName")),
                [](StudioJobsState& s, stdpath const& root, Text const& client, Text const& file) {
                    auto guard = s.lock_cabinet(root);
                    return list_history(root, client, file);
                });
    // The label goes along as plain text, and an empty one is not refused here.
    add_command(r, "studio_save_version", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName"),
                     arg<Text>("fileName"), arg<Text>("label")),
                [](StudioJobsState& s, stdpath const& root, Text const& client, Text const& file, Text const& label) {
                    auto guard = s.lock_cabinet(root);
                    return save_version(root, client, file, label);
                });
    // The version is chosen by its id, not by its label. The guard spans the whole restore, so the
    // file and its history are handled under one lock.
    add_command(r, "studio_restore_version", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("clientName"),
                     arg<Text>("fileName"), arg<Text>("versionId")),
                [](StudioJobsState& s, stdpath const& root, Text const& client, Text const& file, Text const& id) {
                    auto guard = s.lock_cabinet(root);
                    return restore_version(root, client, file, id);
                });
    // destPath lies wherever the user chose and is not tied to the cabinet root; the client is
    // given by folder name, as in the vault commands.
    add_command(r, "studio_export_client_zip", sync,
                args(arg<stdpath>("cabinetRoot"), arg<Text>("folderName"), arg<stdpath>("destPath")),
                [](stdpath const& root, Text const& folder, stdpath const& dest) {
                    return export_client_zip(root, folder, dest);
                });
}

// What gets locked is the cabinet, not the backup location: a backup reads from the cabinet and a
// restore writes into it.
void register_backup_commands(CommandRegistry& r) {
    auto sync = CommandMode::Sync;
    // The guard is kept until run_backup returns, so a long backup holds the cabinet's lock for
    // its whole length.
    add_command(r, "studio_run_backup", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<stdpath>("backupRoot")),
                [](StudioJobsState& s, stdpath const& root, stdpath const& backup_root) {
                    auto guard = s.lock_cabinet(root);
                    return run_backup(root, backup_root);
                });
    // Needs only the backup root. No cabinet is named, so there is none to lock.
    add_command(r, "studio_list_backups", sync, args(arg<stdpath>("backupRoot")),
                [](stdpath const& backup_root) { return list_backups(backup_root); });
    // cabinetRoot is the target and backupPath the source. Both are paths, so exchanging them
    // would compile and restore in the wrong direction.
    add_command(r, "studio_restore_backup", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<stdpath>("backupPath")),
                [](StudioJobsState& s, stdpath const& root, stdpath const& backup) {
                    auto guard = s.lock_cabinet(root);
                    return restore_backup(root, backup);
                });
}

// Imports and the acceptance of a found folder hold the guard, as does studio_watch_cabinet.
// studio_propose_clients takes only the root and runs without it.
void register_import_commands(CommandRegistry& r) {
    auto sync = CommandMode::Sync;
    // folderPath names a single folder, while parentPath in the next command goes to
    // import_parent; the two handlers have the same shape and differ only in the function called.
    add_command(r, "studio_import_folder", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<stdpath>("folderPath")),
                [](StudioJobsState& s, stdpath const& root, stdpath const& folder) {
                    auto guard = s.lock_cabinet(root);
                    return import_folder(root, folder);
                });
    add_command(r, "studio_import_parent", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<stdpath>("parentPath")),
                [](StudioJobsState& s, stdpath const& root, stdpath const& parent) {
                    auto guard = s.lock_cabinet(root);
                    return import_parent(root, parent);
                });
    add_command(r, "studio_propose_clients", sync, args(arg<stdpath>("cabinetRoot")),
                [](stdpath const& root) { return propose_new_folders(root); });
    add_command(r, "studio_watch_cabinet", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot")),
                [](StudioJobsState& s, stdpath const& root) {
                    auto guard = s.lock_cabinet(root);
                    return watch_cabinet(root);
                });
    // Refers to the folder by the id of its entry, so the caller does not send a path again.
    add_command(r, "studio_accept_folder_client", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("id")),
                [](StudioJobsState& s, stdpath const& root, Text const& id) {
                    auto guard = s.lock_cabinet(root);
                    return accept_folder_client(root, id);
                });
}

// Inbox entries and jobs are addressed by id within one cabinet, so each command carries the root
// as well. Reading the inbox takes no lock; changing an entry does, and so does listing the jobs.
void register_inbox_and_job_commands(CommandRegistry& r) {
    auto sync = CommandMode::Sync;
    add_command(r, "studio_list_inbox", sync, args(arg<stdpath>("cabinetRoot")),
                [](stdpath const& root) { return load_inbox(root); });
    add_command(r, "studio_ack_inbox", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("id")),
                [](StudioJobsState& s, stdpath const& root, Text const& id) {
                    auto guard = s.lock_cabinet(root);
                    return ack_inbox(root, id);
                });
    add_command(r, "studio_dismiss_inbox", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("id")),
                [](StudioJobsState& s, stdpath const& root, Text const& id) {
                    auto guard = s.lock_cabinet(root);
                    return dismiss_inbox(root, id);
                });
    // Handled like acknowledging and dismissing, but through accept_new_case; all three identify
    // the entry by the same kind of id.
    add_command(r, "studio_accept_new_case", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("id")),
                [](StudioJobsState& s, stdpath const& root, Text const& id) {
                    auto guard = s.lock_cabinet(root);
                    return accept_new_case(root, id);
                });
    add_command(r, "studio_list_jobs", sync, args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot")),
                [](StudioJobsState& s, stdpath const& root) {
                    auto guard = s.lock_cabinet(root);
                    return list_jobs(root);
                });
    add_command(r, "studio_set_job_enabled", sync,
                args(state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("jobId"), arg<bool>("enabled")),
                [](StudioJobsState& s, stdpath const& root, Text const& id, bool enabled) {
                    auto guard = s.lock_cabinet(root);
                    return set_job_enabled(root, id, enabled);
                });
    // The run itself is the body of a pool task: the portal calls block that
    // worker only. One run at a time, the scheduled one included.
    add_command(r, "studio_run_jobs", CommandMode::Async,
                args(app("app"), state<StudioJobsState>("jobs"), arg<stdpath>("cabinetRoot"), arg<Text>("scope"),
                     arg<OptText>("jobId"), arg<OptText>("clientName"), arg<OptText>("caseSlug")),
                [](Shell& shell, StudioJobsState& s, stdpath const& root, Text const& scope, OptText const& job_id,
                   OptText const& client, OptText const& slug) -> Outcome<std::vector<JobFinishedEvent>> {
                    // Claims the running flag, or refuses at once instead of waiting. This must
                    // come before the release object below: if that existed first, a refused call
                    // would clear the flag of the run still in progress.
                    if (!s.try_start_run()) return std::unexpected(std::string("A job is already running."));
                    // Gives the flag back when the handler ends, whether by a result, an error or
                    // an exception. It stands outside the try block, so the flag is still held
                    // while a failure is turned into its message.
                    RunningFlagRelease release(s);
                    // Holds the shell by reference, so emit and the two emitters built from it may
                    // be used only while this call has a valid shell. They must not be kept beyond
                    // the run.
                    StudioEmitter emit = [&shell](std::string_view event, Json const& payload) {
                        (void)shell.try_emit(event, payload);  // a window that is gone misses the event
                    };
                    try {
                        // No cabinet lock is taken here, unlike in the handlers above; run_jobs
                        // gets the state through &s instead. In the request, job_id, client and
                        // slug are all optional texts filled by position, so a swapped pair would
                        // compile and aim the run at the wrong target.
                        return run_jobs(root, RunJobsRequest{scope, job_id, client, slug}, nullptr,
                                        progress_emitter(emit), finished_emitter(emit), &s);
                    } catch (std::exception const& e) {
                        // Turns a thrown standard exception into an ordinary error, so the caller
                        // gets a message in the same form as for any other failed command.
                        return std::unexpected(fmt::format("Jobs task failed: {}", e.what()));
                    }
                });
}

}  // namespace

// The group functions are local to this file, so a new group has to be called here or its commands
// will not exist. The groups do not depend on one another's order.
void register_studio_commands(CommandRegistry& registry) {
    register_cabinet_commands(registry);
    register_vault_commands(registry);
    register_document_commands(registry);
    register_backup_commands(registry);
    register_import_commands(registry);
    register_inbox_and_job_commands(registry);
}

}  // namespace ravel::practice
