/*
 * Runs helper sessions that live outside the ordinary session records, from start to close.
 * create_dederevoro_session frees the id, checks repository, adapter and CLI, makes folders and
 * marks, spawns the agent, parks the process under a recovery authority and from there moves it
 * into process_handles. close_dederevoro_session stops the process and takes the marks back. Both
 * hold the worktree lifecycle guard while they change a session. When the absence proof after a
 * failed spawn or during a close fails, marks and folders stay, so a later close can still
 * recognise the session and try again.
 */
#include "session/dederevoro_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/dir_handle.h"
#include "core/private_folders.h"
#include "core/random.h"
#include "core/temp_folder.h"
#include "core/temp_directory.h"
#include "core/text.h"
#include "core/uuid_text.h"
#include "project_context/hidden_turn_sessions.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/checkout_identity.h"
#include "session/orchestration_guard.h"
#include "session/recovery_processes.h"
#include "session/runtime_state.h"
#include "session/session_lifecycle.h"
#include "session/workspace_naming.h"
#include "settings/worktree_roots.h"
#include "shell/command_registry.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::session {

namespace fs = std::filesystem;

namespace {

// Shared by the ownership, record and handle checks, so a caller sees the same text whichever of
// them finds the id in use.
constexpr std::string_view kIdTaken = "A session with the requested id already exists";

fs::path isolated_dederevoro_root() { return system_temp_folder() / std::string(kIsolatedDederevoroRoot); }

// The shared parent of the isolated workspaces, held: its name is one any
// local user can predict, so it is made exclusively, 0700, where nothing
// stands there, and what stands there is used only where it is a folder of
// this user's that nobody else may write. Anything else (a link, a file, a
// pipe, another user's folder) is refused and left as it is, so no other
// local user can swap a helper's workspace underneath it, and nothing is
// made or removed where a link leads. The temporary folder itself is made
// with its missing ancestors (0700) where missing, and reached as the system
// resolves it. With Missing::Fail, none where there is no root.
std::expected<std::optional<DirHandle>, std::string> open_private_isolated_root(Missing missing) {
    fs::path const temp_dir = system_temp_folder();
    std::optional<DirHandle> temp;
    // Creating builds the temporary folder where it is missing, while the other branch just opens
    // it, so a cleanup does not leave a new folder behind.
    if (missing == Missing::Create) {
        auto made = open_private_root(temp_dir);
        if (!made) return std::unexpected(made.error().cause());
        temp.emplace(std::move(*made));
    } else {
        auto opened = DirHandle::open(temp_dir);
        if (!opened) {
            // Without a temporary folder there can be no root either. The empty optional tells
            // that apart from a failure, and the cleanup then ends without a warning.
            if (opened.error().is(ENOENT)) return std::optional<DirHandle>();
            return std::unexpected(opened.error().text());
        }
        temp.emplace(std::move(*opened));
    }
    // Looked up through the held temporary folder instead of by full path, so both steps concern
    // the same folder even if the path is changed in between.
    auto root = open_private_folder_in(*temp, kIsolatedDederevoroRoot, missing);
    if (!root) {
        if (missing == Missing::Fail && root.error().missing()) return std::optional<DirHandle>();
        return std::unexpected(root.error().cause());
    }
    return std::optional<DirHandle>(std::move(*root));
}

// Proves on the pool that no ledger process of the session runs; the outer
// error is a failed task, the inner one the proof's.
std::expected<std::expected<void, std::string>, std::string> prove_absent_on_pool(TaskPool& pool,
                                                                                  std::string const& session_id) {
    // The id is copied into the task, so the proof does not depend on the caller's string. Callers
    // have to test both layers: the outer value says the task ran, the inner one that no process
    // was found.
    return run_on_own_task(pool, [session_id] { return prove_session_process_absent(session_id); });
}

bool helper_is_published(AppState& state, std::string const& session_id) {
    return state.process_handles.lock()->contains(session_id);
}

// Publication adds a helper to process_handles and not to sessions, so a record under the id means
// that it belongs to an ordinary session.
bool helper_has_record(AppState& state, std::string const& session_id) {
    return state.sessions.lock()->contains(session_id);
}

// The entry is written at publication for a helper that works in the project's own folder. Erasing
// an id that has none changes nothing.
void forget_hidden_writer(AppState& state, std::string const& session_id) {
    state.hidden_session_workspaces.lock()->erase(session_id);
}

// Clears the sidecars and the hidden-turn mark: done only once the
// session's processes are proven absent.
void release_helper_marks(AppState& state, std::string const& session_id) {
    clear_dederevoro_sidecars(state, session_id);
    project_context::unmark_hidden_turn_session(state, session_id);
}

// Tears a staged helper down through its authority; the refusal text on
// success, else the refusal with the teardown's failure.
std::string reject_staged_dederevoro_process(TaskPool& pool, AppState& state, std::string refusal,
                                             std::string const& authority) {
    // The refusal stays in front in both outcomes. For example, "DedeRevoro process exited during
    // startup" with a teardown error "busy" becomes "DedeRevoro process exited during startup;
    // exact DedeRevoro teardown remains recoverable: busy".
    auto settled = shutdown_recovery_process_and_prove_absent(pool, state, authority);
    if (settled) return refusal;
    return fmt::format("{}; exact DedeRevoro teardown remains recoverable: {}", refusal, settled.error());
}

// Codex and OpenCode helpers in an isolated workspace are locked read-only.
std::expected<void, std::string> enforce_isolated_dederevoro_mode(AppState& state, agents::AgentId agent,
                                                                  std::string const& authority) {
    // The lease lasts until this function returns and then puts the process back under its
    // authority, where the caller finds it again, either to publish it or to tear it down.
    auto lease = checkout_recovery_process(state, authority);
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto handle = lease->process();
    if (!handle) return std::unexpected(std::move(handle.error()));
    // Claude Code and Grok pass without a call to the process. For the other two, a refused lock
    // is an error, and the caller ends the helper before it is published.
    switch (agent) {
    case agents::AgentId::ClaudeCode:
    case agents::AgentId::Grok: return {};
    case agents::AgentId::Codex: {
        auto locked = (*handle)->set_codex_policy(
            agents::CodexSessionPolicy{agents::CodexSandbox::ReadOnly, agents::CodexApproval::Never, false});
        if (!locked)
            return std::unexpected(fmt::format("Could not lock the Codex helper read-only: {}", locked.error().message()));
        return {};
    }
    case agents::AgentId::OpenCode: {
        auto locked = (*handle)->apply_mode(agents::SessionMode::Plan);
        if (!locked)
            return std::unexpected(
                fmt::format("Could not lock the OpenCode helper read-only: {}", locked.error().message()));
        return {};
    }
    }
    // Reached just for a value outside the four named agents, since each case above returns.
    return {};
}

// Asks the orchestration-ownership check again; a refusal text or nothing.
std::optional<std::string> ownership_refusal(AppState& state, std::string const& session_id,
                                             std::string_view failure_label) {
    auto owned = is_orchestration_managed_session(state, session_id);
    // An unanswered check refuses as well: when the owner cannot be determined, the id counts as
    // taken, and the label says which of the two checks failed.
    if (!owned) return fmt::format("{}; {}: {}", kIdTaken, failure_label, owned.error());
    if (*owned) return std::string(kIdTaken);
    return std::nullopt;
}

// Publishes a staged helper: every ownership check again, then the process
// moves from its recovery authority into the live agent handles.
std::expected<void, std::string> register_dederevoro_process_under_lifecycle_guard(
    TaskPool& pool, AppState& state, std::string const& session_id, std::string const& authority,
    std::optional<std::string> const& repository_path) {
    // For refusals while the process still stands under its authority: the teardown goes through
    // that authority. It must run after a lease has ended and after both map locks are released.
    auto reject = [&](std::string refusal) {
        return std::unexpected(reject_staged_dederevoro_process(pool, state, std::move(refusal), authority));
    };
    if (auto refusal = ownership_refusal(state, session_id, "ownership check failed")) return reject(*refusal);
    bool running = false;
    {
        // A missing lease is returned without reject, because reject would have to reach the
        // process through the same authority.
        auto lease = checkout_recovery_process(state, authority);
        if (!lease) return std::unexpected(std::move(lease.error()));
        auto handle = lease->process();
        running = handle && (*handle)->is_running();
    }  // the lease puts the process back under its authority
    // Tested after the block above, so the lease has ended and reject can take the process from
    // its authority.
    if (!running) {
        spdlog::warn("[create_dederevoro_session] process exited during startup for {}", session_id);
        return reject("DedeRevoro process exited during startup");
    }
    if (helper_has_record(state, session_id)) return reject(std::string(kIdTaken));
    // Asked a second time because the liveness check took time, during which an orchestration may
    // have claimed the id.
    if (auto refusal = ownership_refusal(state, session_id, "publication ownership check failed"))
        return reject(*refusal);

    // The writer map is locked before the handle map, and both stay locked until both entries
    // stand. Code that finds the new handle and then locks the writer map therefore also finds the
    // repository entry. Without a repository path the writer map is left alone.
    std::optional<AsyncLocked<SessionMap<fs::path>>::Guard> writers;
    if (repository_path) writers.emplace(state.hidden_session_workspaces.lock());
    auto handles = state.process_handles.lock();
    // Used on each way out below. It lets go of the handles first and then of the writers, the
    // reverse of the order in which they were taken.
    auto release_both = [&] {
        handles.unlock();
        if (writers) writers->unlock();
    };
    // The decisive test for a duplicate: the lock is kept from here to the insertion, so no other
    // helper can slip in under the same id. The earlier record check cannot see a published
    // helper.
    if (handles->contains(session_id)) {
        release_both();
        return reject(std::string(kIdTaken));
    }
    auto lease = checkout_recovery_process(state, authority);
    if (!lease) {
        release_both();
        return std::unexpected(std::move(lease.error()));
    }
    // Returned without reject, since a teardown through this authority would end a process that
    // belongs to a different session.
    if (lease->session_id() != session_id) {
        release_both();
        return std::unexpected(fmt::format("DedeRevoro recovery authority {} belongs to another session", authority));
    }
    auto handle = lease->process();
    // The process may have died since the first check. Moving the lease into a block of its own
    // ends it there, which returns the process to its authority before the locks go and before
    // reject tears it down.
    if (!handle || !(*handle)->is_running()) {
        { auto returned = std::move(*lease); }
        release_both();
        return reject("DedeRevoro process exited during startup");
    }
    // From here the process no longer belongs to the recovery authority. It goes into the live
    // handles while the lock is still held, so others do not find the id unpublished in between.
    auto process = std::move(*lease).into_process();
    if (!process) {
        release_both();
        return std::unexpected(std::move(process.error()));
    }
    (*handles)[session_id] = std::move(*process);
    if (writers) (**writers)[session_id] = fs::path(*repository_path);
    release_both();
    return {};
}

}  // namespace

std::expected<std::string, std::string> resolve_dederevoro_session_id(std::optional<std::string> const& requested) {
    // Without a request the id is a new random UUID. A requested one is taken in canonical form,
    // so the maps and the folder name use a single spelling.
    if (!requested) return uuid_v4();
    auto canonical = ravel::canonical_uuid(*requested);
    if (!canonical) return std::unexpected(std::string("requestedSessionId must be a valid UUID"));
    return *canonical;
}

std::optional<std::string> dederevoro_model_override(std::string const& model) {
    // A model of blanks counts as none and leaves the choice to the CLI; " m1 " becomes "m1".
    std::string_view const trimmed = trim(model);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Makes an id usable for a new helper, or refuses it. The order matters: leftover recovery
// processes are settled first, then owners, records and live handles are ruled out, then the
// absence of a process is proven, and just then the leftovers of an earlier helper are deleted.
std::expected<void, std::string> reconcile_dederevoro_session_id_for_creation(TaskPool& pool, AppState& state,
                                                                              std::string const& session_id) {
    if (auto settled = retry_recovery_processes_for_session(pool, state, session_id); !settled) return settled;
    auto owned = is_orchestration_managed_session(state, session_id);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (*owned) return std::unexpected(std::string(kIdTaken));
    if (helper_has_record(state, session_id) || helper_is_published(state, session_id))
        return std::unexpected(std::string(kIdTaken));
    // The maps above know this application's sessions, while a process started by another instance
    // would be missing from them, hence the separate proof.
    auto proven = prove_absent_on_pool(pool, session_id);
    if (!proven) return std::unexpected(fmt::format("DedeRevoro process-absence proof task failed: {}", proven.error()));
    if (!*proven)
        return std::unexpected(fmt::format(
            "Requested DedeRevoro session id {} has a live or unverifiable cross-instance process: {}", session_id,
            proven->error()));
    // Deletes folders too, so it has to follow the proof: a process still running under this id
    // could be working in them.
    clear_dederevoro_sidecars(state, session_id);
    forget_hidden_writer(state, session_id);
    project_context::unmark_hidden_turn_session(state, session_id);
    return {};
}

std::expected<fs::path, std::string> create_isolated_dederevoro_workspace(std::string const& session_id) {
    // The id becomes a folder name below, so something like "../x" has to be refused before it
    // reaches a path.
    if (!ravel::canonical_uuid(session_id))
        return std::unexpected(std::string("isolated DedeRevoro session id must be a valid UUID"));
    auto root = open_private_isolated_root(Missing::Create);
    if (!root) return std::unexpected(fmt::format("Could not create isolated helper root: {}", root.error()));
    // With Missing::Create the root is either an error or present, as the empty optional is
    // returned for Missing::Fail alone. The second dereference relies on that.
    DirHandle const& held = **root;
    // Made in the held root, where nothing may stand yet.
    if (::mkdirat(held.fd(), session_id.c_str(), 0777) != 0)
        return std::unexpected(fmt::format("Could not create isolated helper workspace: {}", os_error_text(errno)));
    return held.path() / session_id;
}

void cleanup_isolated_dederevoro_workspace(std::string const& session_id) {
    // The id names the tree to delete, so anything but a UUID ends the cleanup before a path is
    // used.
    if (!ravel::canonical_uuid(session_id)) return;
    fs::path const workspace = isolated_dederevoro_root() / session_id;
    // The root is proven this user's before anything goes, and the workspace
    // goes through it, never through a link: a root that is none of this
    // user's is left with all it leads to.
    auto root = open_private_isolated_root(Missing::Fail);
    // Cleanup returns nothing to its caller. Failures end up in the log, so a folder that cannot
    // be removed does not stop the rest of a close.
    if (!root) {
        spdlog::warn("[dederevoro] failed to clean isolated workspace {}: {}", workspace.string(), root.error());
        return;
    }
    if (!*root) return;  // no root: nothing to clean
    // ENOENT is the usual case and not worth a warning, since this also runs for helpers that had
    // no isolated workspace.
    if (auto removed = (*root)->remove_tree(session_id); !removed && !removed.error().is(ENOENT))
        spdlog::warn("[dederevoro] failed to clean isolated workspace {}: {}", workspace.string(),
                     removed.error().text());
}

// Clears a helper's state without asking which kind it was, so steps may find nothing to do. The
// hidden-turn mark and the writer entry are not touched here; the callers remove those themselves.
void clear_dederevoro_sidecars(AppState& state, std::string const& session_id) {
    state.session_modes.lock()->erase(session_id);
    if (state.approval_state) state.approval_state->set_response_only(session_id, false);
    remove_dederevoro_sidecar(state, session_id);  // deletes the response-only folder with its contents
    drop_session_control_requests(state, session_id);
    cleanup_isolated_dederevoro_workspace(session_id);
}

std::expected<std::string, std::string> create_dederevoro_session(agents::AppHandle const& app, AppState& state,
                                                                  DederevoroRequest const& request,
                                                                  agents::AdapterRegistry const& adapters) {
    // The id, the worktree lifecycle lock for the whole command, and
    //      the id made free for a new helper.
    auto resolved = resolve_dederevoro_session_id(request.requested_session_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::string const session_id = std::move(*resolved);
    // Held until the function returns, so the id check, the spawn and the publication happen under
    // one guard. The publishing function below expects its caller to hold it.
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto reconciled = reconcile_dederevoro_session_id_for_creation(app.pool, state, session_id); !reconciled)
        return std::unexpected(std::move(reconciled.error()));

    // The agent, the model and the helper's own repository.
    agents::AgentId const agent = request.agent_id.value_or(agents::AgentId::ClaudeCode);
    std::optional<std::string> const model = dederevoro_model_override(request.model);
    bool const isolated = request.isolated_workspace.value_or(false);
    bool const response_only = request.response_only.value_or(false);
    std::optional<std::string> repository_path;
    // A repository path is set when the helper works in the project's own folder. Its presence
    // later decides whether publication records a hidden writer; with either flag set there is no
    // entry.
    if (!isolated && !response_only) {
        auto canonical = canonical_existing_directory(request.project_path);
        if (!canonical) return std::unexpected(std::move(canonical.error()));
        repository_path = utf8_lossy(canonical->native());
        // The supervised check needs the database, so a missing one refuses the start instead of
        // skipping the check.
        if (supervised_git_integration_enabled()) {
            if (!state.db) return std::unexpected(std::string("Database error: the database is unavailable"));
            if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, request.project_path); !allowed)
                return std::unexpected(std::move(allowed.error()));
        }
    }

    // An adapter that takes developer instructions, and its CLI.
    auto adapter = adapters.get(agent);
    // Adapter, capability and CLI are settled before folders are made, so these refusals leave no
    // new folder or mark to undo.
    if (!adapter) return std::unexpected(fmt::format("{} adapter not registered", agents::agent_id_debug_name(agent)));
    if (!adapter->capabilities().supports_developer_instructions)
        return std::unexpected(fmt::format(
            "{} cannot host a DedeRevoro session \u2014 developer instructions are not supported",
            agents::agent_id_debug_name(agent)));
    auto binary = adapter->detect_binary();
    if (!binary) return std::unexpected(binary.error().message());

    // The helper's folders.
    std::optional<TempDirectory> response_folder;
    // Until it is handed to the shared state, the folder belongs to this local, and an early
    // return deletes it.
    if (response_only) {
        auto folder = create_response_only_session_dir(agent);
        if (!folder) return std::unexpected(std::move(folder.error()));
        response_folder.emplace(std::move(*folder));
    }
    std::string helper_project = request.project_path;
    if (isolated) {
        auto workspace = create_isolated_dederevoro_workspace(session_id);
        if (!workspace) return std::unexpected(std::move(workspace.error()));  // the response folder goes with it
        helper_project = utf8_lossy(workspace->native());
    }
    // The path is read now because response_folder is moved into the shared state below, before
    // the spawn needs it.
    std::optional<std::string> const working_folder =
        response_folder ? std::optional<std::string>(utf8_lossy(response_folder->path().native())) : std::nullopt;

    // The hidden-turn mark (kept until a proven teardown or close),
    //        the approval port, the response-only folder and mark.
    project_context::HiddenTurnSessionGuard::mark(state, session_id).keep();
    std::optional<std::uint16_t> const approval_port = *state.approval_server_port.lock();
    if (response_folder) {
        auto shared = std::make_shared<TempDirectory>(std::move(*response_folder));
        // The old folder is swapped out under the lock and released after it, so deleting its
        // contents does not keep other users of the map waiting.
        std::shared_ptr<TempDirectory> replaced;
        {
            auto folders = state.dederevoro_sidecars.lock();
            auto& slot = (*folders)[session_id];
            replaced = std::move(slot);
            slot = std::move(shared);
        }
        replaced.reset();
    }
    // Set before the spawn, so the restriction already stands when the agent's first approval
    // request arrives.
    if (response_only && state.approval_state) state.approval_state->set_response_only(session_id, true);

    // The spawn.
    agents::SessionConfig config;
    config.session_id = session_id;
    // The isolated workspace when there is one, else the path as sent. With both flags set, this
    // is the isolated workspace and workspace_path below is the response-only folder.
    config.project_path = helper_project;
    config.session_name = std::string("DedeRevoro");
    config.model = model;
    config.instructions = request.system_prompt;
    config.effort = request.effort;
    config.workspace_path = working_folder;
    config.exact_resume = false;
    config.no_internal_tools = true;
    config.isolated_workspace = isolated;
    config.response_only = response_only;
    auto spawned = adapter->spawn_session(app, *binary, approval_port, std::move(config));
    if (!spawned) {
        std::string const failure = spawned.error().message();
        // A failed spawn does not prove that no process was started. The marks and folders are
        // released after the proof alone; with either kind of failure they stay, and the error
        // says so next to the spawn's own.
        auto proven = prove_absent_on_pool(app.pool, session_id);
        if (!proven)
            return std::unexpected(fmt::format(
                "{}; process-absence proof task failed, so DedeRevoro security sidecars were retained: {}", failure,
                proven.error()));
        if (!*proven)
            return std::unexpected(fmt::format(
                "{}; process absence could not be proven, so DedeRevoro security sidecars were retained: {}", failure,
                proven->error()));
        release_helper_marks(state, session_id);
        return std::unexpected(failure);
    }

    // Staged under a recovery authority; an isolated Codex or
    //        OpenCode helper is locked read-only first.
    std::string const authority = stage_process_for_exact_teardown(state, session_id, std::move(*spawned));
    if (isolated) {
        if (auto locked = enforce_isolated_dederevoro_mode(state, agent, authority); !locked) {
            // The helper could not be locked, so it is ended before it is published. If the
            // teardown fails as well, its marks are kept and both errors are reported together.
            auto settled = shutdown_recovery_process_and_prove_absent(app.pool, state, authority);
            if (!settled)
                return std::unexpected(
                    fmt::format("{}; exact DedeRevoro teardown and its security sidecars remain recoverable: {}",
                                locked.error(), settled.error()));
            release_helper_marks(state, session_id);
            return std::unexpected(std::move(locked.error()));
        }
    }

    // Plan mode, then publication.
    state.session_modes.lock()->insert_or_assign(session_id, agents::SessionMode::Plan);
    // The mode is stored before this call, so a helper found in process_handles already has its
    // Plan entry.
    if (auto published =
            register_dederevoro_process_under_lifecycle_guard(app.pool, state, session_id, authority, repository_path);
        !published) {
        // Marks are released when no process is left to need them. A recovery process still
        // waiting for its teardown keeps them, and so does a helper already published under this
        // id, whose marks they would be.
        if (!has_recovery_process_for_session(state, session_id) && !helper_is_published(state, session_id))
            release_helper_marks(state, session_id);
        return std::unexpected(std::move(published.error()));
    }

    // Done.
    spdlog::info("DedeRevoro session created: id={}, model={}, agent={}, project={}, isolated={}, response_only={}",
                 session_id, model.value_or("<cli-default>"), agents::agent_id_debug_name(agent), request.project_path,
                 isolated, response_only);
    return session_id;
}

std::expected<void, std::string> close_dederevoro_session(agents::AppHandle const& app, AppState& state,
                                                          std::string const& session_id) {
    // Claimed before the checks, so what they find still holds while the session is being closed.
    auto claim = claim_session_lifecycle(state, session_id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    auto owned = is_orchestration_managed_session(state, session_id);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (*owned) return std::unexpected(orchestration_owned_refusal("closed as DedeRevoro"));
    if (helper_has_record(state, session_id))
        return std::unexpected(
            fmt::format("Session {} is an ordinary application session, not a DedeRevoro session", session_id));
    // Positive evidence is required: the hidden-turn mark, or a process left for recovery. An
    // unknown id is refused here, before something is stopped or deleted on its behalf.
    if (!project_context::is_hidden_turn_session(state, session_id) && !has_recovery_process_for_session(state, session_id))
        return std::unexpected(fmt::format("Session {} is not positively owned by DedeRevoro", session_id));

    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Earlier teardowns that did not finish are retried first. If one still fails, the close ends
    // with that error and the marks remain for another attempt.
    if (auto settled = retry_recovery_processes_for_session(app.pool, state, session_id); !settled) return settled;
    bool const had_writer = state.hidden_session_workspaces.lock()->contains(session_id);

    // A published helper is stopped and proven absent in one step. Otherwise there is no handle to
    // stop, for instance after the retry above settled the process, and the proof alone has to
    // show that nothing runs.
    if (helper_is_published(state, session_id)) {
        auto stopped =
            shutdown_published_process_with_absence_proof(app.pool, state, session_id, prove_session_process_absent);
        // Returning here leaves the hidden-turn mark in place, so a repeated close still passes
        // the ownership test above.
        if (!stopped) return stopped;
    } else {
        auto proven = prove_absent_on_pool(app.pool, session_id);
        if (!proven) return std::unexpected(fmt::format("DedeRevoro process proof task failed: {}", proven.error()));
        if (!*proven)
            return std::unexpected(fmt::format("DedeRevoro process could not be proven absent: {}", proven->error()));
    }

    // Reached after the proven stop, so the repository does not lose its writer entry while the
    // helper could still be changing files in it.
    if (had_writer) forget_hidden_writer(state, session_id);
    release_helper_marks(state, session_id);
    spdlog::info("DedeRevoro session closed: id={}", session_id);
    return {};
}

}  // namespace ravel::session
