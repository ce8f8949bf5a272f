/*
 * Connects the low-disk recovery to the command registry: it gives the answer records their JSON
 * field names and registers the commands for checking space, previewing, executing and cancelling.
 * The handlers hold little logic. They pack flat arguments into request structs and pass them to
 * the inner functions. Preview, execute and cancel share one CleanupPreviewRegistry, which is how
 * the token stored by a preview can be found by a later execution. A caller therefore previews
 * first, then executes with that token and its picks.
 */
#include "disk_cleanup/disk_cleanup_commands.h"

#include "app_state/app_state.h"
#include "disk_cleanup/cleanup_execution.h"
#include "disk_cleanup/cleanup_preview.h"
#include "disk_cleanup/preview_registry.h"
#include "runtime/own_task.h"
#include "shell/command.h"
#include "terminal/terminal_pool.h"

namespace ravel::json {

using namespace ravel::disk_cleanup;

// Each entry ties a member pointer to its key. Renaming the C++ member without updating the entry
// fails to compile, but changing the string compiles quietly and alters what callers see.
template <>
struct RecordSpec<SessionDiskSpaceCheck> {
    static constexpr std::string_view name = "SessionDiskSpaceCheck";
    static constexpr FieldSpec fields[] = {
        required<&SessionDiskSpaceCheck::debug_session_id>("debugSessionId"),
        required<&SessionDiskSpaceCheck::destination_path>("destinationPath"),
        required<&SessionDiskSpaceCheck::available_bytes>("availableBytes"),
        required<&SessionDiskSpaceCheck::required_bytes>("requiredBytes"),
        required<&SessionDiskSpaceCheck::has_enough_space>("hasEnoughSpace"),
    };
};
// This record is nested in the preview's candidate list. An explicit specialisation has to be
// declared before anything instantiates it, so it stands ahead of the preview's.
template <>
struct RecordSpec<SessionDiskCleanupCandidate> {
    static constexpr std::string_view name = "SessionDiskCleanupCandidate";
    static constexpr FieldSpec fields[] = {
        required<&SessionDiskCleanupCandidate::session_id>("sessionId"),
        required<&SessionDiskCleanupCandidate::name>("name"),
        required<&SessionDiskCleanupCandidate::project_path>("projectPath"),
        required<&SessionDiskCleanupCandidate::worktree_path>("worktreePath"),
        required<&SessionDiskCleanupCandidate::branch>("branch"),
        required<&SessionDiskCleanupCandidate::estimated_bytes>("estimatedBytes"),
    };
};
// The support session is the one optional field, matching its std::optional member. The token
// listed here is what the execute command expects back as previewToken.
template <>
struct RecordSpec<SessionDiskCleanupPreview> {
    static constexpr std::string_view name = "SessionDiskCleanupPreview";
    static constexpr FieldSpec fields[] = {
        required<&SessionDiskCleanupPreview::debug_session_id>("debugSessionId"),
        optional<&SessionDiskCleanupPreview::support_session_id>("supportSessionId"),
        required<&SessionDiskCleanupPreview::preview_token>("previewToken"),
        required<&SessionDiskCleanupPreview::destination_path>("destinationPath"),
        required<&SessionDiskCleanupPreview::available_bytes>("availableBytes"),
        required<&SessionDiskCleanupPreview::required_bytes>("requiredBytes"),
        required<&SessionDiskCleanupPreview::reclaimable_bytes>("reclaimableBytes"),
        required<&SessionDiskCleanupPreview::would_have_enough_space>("wouldHaveEnoughSpace"),
        required<&SessionDiskCleanupPreview::candidates>("candidates"),
    };
};
// Stands before the result record, which holds a list of these, for the same reason as the
// candidate above.
template <>
struct RecordSpec<SessionDiskCleanupSkip> {
    static constexpr std::string_view name = "SessionDiskCleanupSkip";
    static constexpr FieldSpec fields[] = {
        required<&SessionDiskCleanupSkip::session_id>("sessionId"),
        required<&SessionDiskCleanupSkip::code>("code"),
        required<&SessionDiskCleanupSkip::reason>("reason"),
    };
};
// Carries the free space both before and after the removals, next to the reclaimed bytes, so a
// caller can tell a measured change of the volume from the sum attributed to the picks.
template <>
struct RecordSpec<SessionDiskCleanupResult> {
    static constexpr std::string_view name = "SessionDiskCleanupResult";
    static constexpr FieldSpec fields[] = {
        required<&SessionDiskCleanupResult::debug_session_id>("debugSessionId"),
        optional<&SessionDiskCleanupResult::support_session_id>("supportSessionId"),
        required<&SessionDiskCleanupResult::destination_path>("destinationPath"),
        required<&SessionDiskCleanupResult::required_bytes>("requiredBytes"),
        required<&SessionDiskCleanupResult::available_bytes_before>("availableBytesBefore"),
        required<&SessionDiskCleanupResult::available_bytes_after>("availableBytesAfter"),
        required<&SessionDiskCleanupResult::reclaimed_bytes>("reclaimedBytes"),
        required<&SessionDiskCleanupResult::has_enough_space>("hasEnoughSpace"),
        required<&SessionDiskCleanupResult::removed_session_ids>("removedSessionIds"),
        required<&SessionDiskCleanupResult::skipped>("skipped"),
    };
};
template <>
struct RecordSpec<SessionDiskCleanupCancelResult> {
    static constexpr std::string_view name = "SessionDiskCleanupCancelResult";
    static constexpr FieldSpec fields[] = {
        required<&SessionDiskCleanupCancelResult::debug_session_id>("debugSessionId"),
        required<&SessionDiskCleanupCancelResult::revoked_capabilities>("revokedCapabilities"),
        required<&SessionDiskCleanupCancelResult::cancelled>("cancelled"),
    };
};

}  // namespace ravel::json

namespace ravel {

namespace {

using disk_cleanup::DiskCleanupRequest;
using OptionalText = std::optional<std::string>;

}  // namespace

// Within each command, the args list and the handler's parameters correspond by position. Several
// neighbours share a type, such as the reattach path, the reattach branch and the support session,
// so swapping two of them in one place alone would still compile and feed the wrong value through.
// Change both lists together.
void register_disk_cleanup_commands(CommandRegistry& r) {
    using namespace disk_cleanup;
    // Needs neither the terminals nor the preview registry: this command only measures, and leaves
    // no token behind.
    add_command(r, "check_session_disk_space", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("debugSessionId"),
                     arg<std::string>("projectPath"), arg<std::string>("isolation"),
                     arg<OptionalText>("reattachWorktreePath"), arg<OptionalText>("reattachBranch"),
                     arg<std::optional<std::uint64_t>>("requiredBytes")),
                [](CommandContext const& app, AppState& s, std::string const& id, std::string const& project,
                   std::string const& isolation, OptionalText const& reattach_path, OptionalText const& reattach_branch,
                   std::optional<std::uint64_t> required) -> std::expected<SessionDiskSpaceCheck, std::string> {
                    // The session gate comes first, so a refused caller gets its error before any
                    // task is started or any path is looked at.
                    auto canonical = ensure_renderer_only_debug_session(s, id);
                    if (!canonical) return std::unexpected(canonical.error());
                    // The disk check runs as a pool task and its answer is collected right here.
                    // The lambda captures by reference, so it relies on this handler's arguments
                    // and locals staying alive while it runs.
                    auto checked = run_on_own_task(app.pool, [&] {
                        return check_disk_space(id, DiskSpaceRequest{project, isolation, reattach_path,
                                                                     reattach_branch, required});
                    });
                    // This prefix marks a failure of the task itself. What check_disk_space
                    // answers is passed on below without it, so the two kinds of failure stay
                    // distinguishable to the caller.
                    if (!checked) return std::unexpected("Disk-space preflight task failed: " + checked.error());
                    return *checked;
                });

    // Takes the ids of the sessions the caller has open, because the preview leaves those out and
    // remembers them with the capability. The required bytes may be omitted.
    add_command(r, "preview_session_disk_cleanup", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), state<TerminalPool>("terminalPool"),
                     state<CleanupPreviewRegistry>("previews"), arg<std::string>("debugSessionId"),
                     arg<std::string>("projectPath"), arg<std::string>("isolation"),
                     arg<OptionalText>("reattachWorktreePath"), arg<OptionalText>("reattachBranch"),
                     arg<OptionalText>("supportSessionId"), arg<std::vector<std::string>>("openSessionIds"),
                     arg<std::optional<std::uint64_t>>("requiredBytes")),
                [](CommandContext const& app, AppState& s, TerminalPool& terminals, CleanupPreviewRegistry& previews,
                   std::string const& id, std::string const& project, std::string const& isolation,
                   OptionalText const& reattach_path, OptionalText const& reattach_branch,
                   OptionalText const& support, std::vector<std::string> const& open,
                   std::optional<std::uint64_t> required) {
                    // No gate or task is set up here, unlike in the space check: the inner
                    // function admits the request itself and moves its slow part to the pool. The
                    // request is filled by position, so its order must follow the struct.
                    return preview_session_disk_cleanup_inner(
                        DiskCleanupServices{app.pool, s, terminals, previews},
                        DiskCleanupRequest{id, project, isolation, reattach_path, reattach_branch, support, open,
                                           required});
                });

    // Repeats all the arguments of the preview and adds the token and the picks. The repetition is
    // deliberate input, since the execution requires the same request that the preview answered; a
    // caller should send the preview's values again unchanged.
    add_command(r, "execute_session_disk_cleanup", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), state<TerminalPool>("terminalPool"),
                     state<CleanupPreviewRegistry>("previews"), arg<std::string>("debugSessionId"),
                     arg<std::string>("projectPath"), arg<std::string>("isolation"),
                     arg<OptionalText>("reattachWorktreePath"), arg<OptionalText>("reattachBranch"),
                     arg<OptionalText>("supportSessionId"), arg<std::vector<std::string>>("openSessionIds"),
                     arg<std::string>("previewToken"), arg<std::vector<std::string>>("candidateIds"),
                     arg<std::optional<std::uint64_t>>("requiredBytes")),
                [](CommandContext const& app, AppState& s, TerminalPool& terminals, CleanupPreviewRegistry& previews,
                   std::string const& id, std::string const& project, std::string const& isolation,
                   OptionalText const& reattach_path, OptionalText const& reattach_branch,
                   OptionalText const& support, std::vector<std::string> const& open, std::string const& token,
                   std::vector<std::string> const& picks, std::optional<std::uint64_t> required) {
                    // The required bytes arrive last in the argument list but belong inside the
                    // nested request, after the open ids. The token and picks sit outside it,
                    // because they are not part of what the preview was asked.
                    return execute_session_disk_cleanup_inner(
                        DiskCleanupServices{app.pool, s, terminals, previews},
                        DiskCleanupExecution{DiskCleanupRequest{id, project, isolation, reattach_path, reattach_branch,
                                                                support, open, required},
                                             token, picks});
                });

    // The only synchronous command of the group. It works on the preview registry alone, with no
    // pool, session state or terminals, and needs just the debug session's id rather than a token,
    // so a caller can cancel without having kept one.
    add_command(r, "cancel_session_disk_recovery", CommandMode::Sync,
                args(state<CleanupPreviewRegistry>("previews"), arg<std::string>("debugSessionId")),
                [](CleanupPreviewRegistry& previews, std::string const& id) {
                    return previews.cancel_session_disk_recovery(id);
                });
}

}  // namespace ravel
