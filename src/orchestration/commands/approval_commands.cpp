/*
 * Carries out the approval commands, with one path for every decision. To approve,
 * resolve_approval reads the stored subject and the live merge frontier, blocks while the
 * confirmer waits for the user, then reads both afresh and compares them before the store records
 * anything. A rejection goes straight to the store. Events come back from the store calls and are
 * emitted only after those calls succeed.
 */
#include "orchestration/commands/approval_commands.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "git_write/merge.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/commands/run_effects.h"
#include "orchestration/store/approvals.h"
#include "runtime/oneshot.h"
#include "shell/command.h"
#include "storage/database.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;

namespace {

// Comparing the written JSON covers each field the record writes without listing them here, so a
// field added to that record takes part by itself. The project path and source branch sit beside
// the approval in the subject and are compared separately.
bool same_subject(orch::OrchestrationNativeApprovalSubject const& a, orch::OrchestrationNativeApprovalSubject const& b) {
    return json::Writer<orch::OrchestrationApproval>::write(a.approval) ==
               json::Writer<orch::OrchestrationApproval>::write(b.approval) &&
           a.project_path == b.project_path && a.source_branch == b.source_branch;
}

// Two absent frontiers are equal, as for an approval that is no merge; one absent and one present
// differ. If only the target branch gains a commit, target_sha differs and the frontiers no longer
// match.
bool same_frontier(std::optional<OrchestrationNativeMergeSnapshot> const& a,
                   std::optional<OrchestrationNativeMergeSnapshot> const& b) {
    if (!a || !b) return !a && !b;
    return a->source_sha == b->source_sha && a->target_sha == b->target_sha && a->target_branch == b->target_branch;
}

std::expected<orch::OrchestrationNativeApprovalSubject, std::string> read_subject(AppState& state,
                                                                                  std::string const& approval_id) {
    auto subject = orch::orchestration_native_approval_subject(*state.db, approval_id);
    if (!subject) return std::unexpected(subject.error().message());
    return std::move(*subject);
}

}  // namespace

// An empty optional is a success meaning that there is no frontier to bind, which callers must
// keep apart from an error. The preview runs on every call, so a second call sees the branches as
// they are then.
std::expected<std::optional<OrchestrationNativeMergeSnapshot>, std::string> native_approval_merge_snapshot(
    orch::OrchestrationNativeApprovalSubject const& subject) {
    if (subject.approval.kind != "merge") return std::optional<OrchestrationNativeMergeSnapshot>{};
    // Reported as an error, not as an empty frontier: two empty frontiers compare as equal, and
    // the merge would pass with nothing checked.
    if (!subject.source_branch) return std::unexpected(std::string("Native merge approval has no durable source branch"));
    auto preview = git_write::merge_branch_preview(subject.project_path, *subject.source_branch);
    if (!preview) return std::unexpected(preview.error().message);
    return OrchestrationNativeMergeSnapshot{preview->source_sha, preview->target_sha, preview->target_branch};
}

// Turns the dialog's callback into a blocking call: the callback sends the answer through a
// one-shot channel and this thread waits on the other end. Cancelling and closing without an
// answer are both errors, so success means the confirm button.
std::expected<void, std::string> confirm_native_orchestration_approval(Shell& shell,
                                                                       NativeApprovalConfirmation const& confirmation) {
    auto [sender, receiver] = oneshot<bool>();
    // Shared ownership lets the callback be copied while there is still a single sender.
    auto answer = std::make_shared<OneshotSender<bool>>(std::move(sender));
    MessageDialogRequest request{confirmation.title, confirmation.message, true, confirmation.confirm_label,
                                 confirmation.cancel_label};
    shell.show_message_dialog(std::move(request), [answer](bool confirmed) { (void)answer->send(confirmed); });
    answer.reset();  // only the dialog's callback holds the sender now
    // Empty when the callback was destroyed without answering. Had the local pointer been kept,
    // the sender would stay alive and this wait would not end.
    std::optional<bool> confirmed = receiver.recv();
    if (!confirmed) return std::unexpected(std::string("Native orchestration approval dialog closed unexpectedly"));
    if (!*confirmed) return std::unexpected(std::string("Native orchestration approval was cancelled"));
    return {};
}

std::expected<orch::OrchestrationApproval, std::string> resolve_approval(Shell& shell, AppState& state,
                                                                         OrchestrationRunEffects& effects,
                                                                         orch::ResolveOrchestrationApprovalInput const& input,
                                                                         NativeApprovalConfirmer const& confirm) {
    // A rejection needs no dialog and no merge preview, so it can be recorded even when the
    // preview would fail.
    if (input.approved) {
        auto first = read_subject(state, input.approval_id);
        if (!first) return std::unexpected(first.error());
        auto first_snapshot = native_approval_merge_snapshot(*first);
        if (!first_snapshot) return std::unexpected(first_snapshot.error());
        auto confirmation = effects.build_native_approval_confirmation(*first, *first_snapshot);
        if (!confirmation) return std::unexpected(confirmation.error().message());
        // The dialog can stay open for any length of time, so nothing read before this call is
        // relied on afterwards without a second look.
        if (auto confirmed = confirm(*confirmation); !confirmed) return std::unexpected(confirmed.error());
        auto second = read_subject(state, input.approval_id);
        if (!second) return std::unexpected(second.error());
        // Checked before the second preview, so that both frontiers belong to the same project and
        // source branch.
        if (!same_subject(*first, *second))
            return std::unexpected(
                std::string("Orchestration approval changed while the native dialog was open; review it again"));
        auto second_snapshot = native_approval_merge_snapshot(*second);
        if (!second_snapshot) return std::unexpected(second_snapshot.error());
        // The stored approval can be unchanged while a branch has moved, which the subject
        // comparison cannot see.
        if (!same_frontier(*first_snapshot, *second_snapshot))
            return std::unexpected(std::string("Merge frontier changed while the native dialog was open; review it again"));
        // Built again only for its verdict: the text is dropped, but if the builder now refuses,
        // the approval stops here.
        if (auto still = effects.build_native_approval_confirmation(*second, *second_snapshot); !still)
            return std::unexpected(still.error().message());
    }
    auto decided = orch::resolve_orchestration_approval(*state.db, input);
    if (!decided) return std::unexpected(decided.error().message());
    // Emitted after the store accepted the decision, so listeners do not hear of one that failed.
    emit_event(shell, decided->second);
    return std::move(decided->first);
}

void register_approval_commands(CommandRegistry& r) {
    using Approval = std::expected<orch::OrchestrationApproval, std::string>;
    // Shared by the three deciding commands. The confirmer holds the shell by reference, which is
    // enough because resolve_approval calls it before returning.
    auto decide = [](Shell& shell, AppState& state, orch::ResolveOrchestrationApprovalInput const& input) -> Approval {
        return resolve_approval(shell, state, run_effects(shell), input, [&shell](NativeApprovalConfirmation const& c) {
            return confirm_native_orchestration_approval(shell, c);
        });
    };
    // Builds the same input the resolve command receives whole, so the approve command goes
    // through the same confirmation and cannot skip the dialog.
    auto decision = [](std::string approval_id, bool approved, std::optional<std::string> decided_by,
                       std::optional<std::string> note) {
        return orch::ResolveOrchestrationApprovalInput{std::move(approval_id), approved, std::move(decided_by),
                                                       std::move(note)};
    };

    add_command(r, "orchestration_request_approval", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<orch::RequestOrchestrationApprovalInput>("input")),
                [](Shell& shell, AppState& state, orch::RequestOrchestrationApprovalInput const& input) -> Approval {
                    auto requested = orch::request_orchestration_approval(*state.db, input);
                    if (!requested) return std::unexpected(requested.error().message());
                    // The event is optional: when the store returns none, the approval is still
                    // handed back and nothing is announced.
                    if (requested->second) emit_event(shell, *requested->second);
                    return std::move(requested->first);
                });
    add_command(r, "orchestration_list_approvals", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) {
                    return orch::list_orchestration_approvals(*state.db, run_id);
                });
    add_command(r, "orchestration_resolve_approval", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::ResolveOrchestrationApprovalInput>("input")),
                decide);
    // The arguments are listed in the order of the handler's parameters after shell and state. The
    // last two are both optional strings, so swapping them would compile and store the note as the
    // decider.
    add_command(r, "orchestration_approve_decision", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("approvalId"),
                     arg<std::optional<std::string>>("decidedBy"), arg<std::optional<std::string>>("note")),
                [decide, decision](Shell& shell, AppState& state, std::string const& id,
                                   std::optional<std::string> const& by, std::optional<std::string> const& note) {
                    return decide(shell, state, decision(id, true, by, note));
                });
    add_command(r, "orchestration_reject_decision", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("approvalId"),
                     arg<std::optional<std::string>>("decidedBy"), arg<std::optional<std::string>>("note")),
                [decide, decision](Shell& shell, AppState& state, std::string const& id,
                                   std::optional<std::string> const& by, std::optional<std::string> const& note) {
                    // The false flag sends this past the confirmation branch, directly to the
                    // store.
                    return decide(shell, state, decision(id, false, by, note));
                });
}

}  // namespace ravel::commands::orchestration
