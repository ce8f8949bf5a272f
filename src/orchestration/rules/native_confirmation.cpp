/*
 * Builds the confirmation text in stages, where a failed stage returns an error and no partial
 * dialog. The approval's own fields are checked first and its request hash is recomputed from
 * them, then the lines common to all kinds are written, then those of its kind. Free text goes
 * through the quoting function, which keeps a field on its own line and makes invisible characters
 * visible.
 */
#include "orchestration/rules/native_confirmation.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "orchestration/rules/digests.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

std::unexpected<AppError> refuse_dialog(std::string message) { return std::unexpected(invalid_input(message)); }

// Characters a dialog would not show as themselves: DEL and the C1 controls,
// the Arabic letter mark, zero-width and directional marks, the line and
// paragraph separators, the embedding and override controls, the word joiner
// and invisible operators, the isolates, and the byte order mark.
bool hidden_in_dialog(char32_t c) {
    // The controls below 0x20 are not covered here; the quoting function tests for them itself.
    return (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// Decodes one well-formed UTF-8 sequence at i and advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // Needs valid UTF-8 and an index at the start of a sequence, because neither the lead byte nor
    // the length is checked. The lead byte gives the number of following bytes, and each of those
    // adds six bits. For E2 80 AE, extra is 2 and c goes from 0x02 to 0x80 to 0x202E, while i
    // moves on by 3.
    auto const lead = static_cast<unsigned char>(text[i]);
    int const extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += 1 + extra;
    return c;
}

// A commit id as it is; any other text in the quoted form, so a snapshot that
// did not come from the repository cannot add lines or hide characters.
Result<std::string> native_approval_commit(std::string_view sha) {
    // The emptiness test is needed because all_of is true for an empty range; an empty id is
    // therefore shown as a pair of quotes. Only ASCII letters and digits are tested, not the
    // length or whether they are hexadecimal.
    bool const plain = !sha.empty() && std::ranges::all_of(sha, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (plain) return std::string(sha);
    return native_approval_quoted(sha);
}

}  // namespace

Result<std::string> native_approval_quoted(std::string_view text) {
    // This must come before the loop, since the decoder reads following bytes without a bounds
    // check.
    if (!is_valid_utf8(text))
        return std::unexpected(database_error("Encode native approval field failed", "text is not valid UTF-8"));
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const start = i;
        char32_t const c = next_code_point(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || hidden_in_dialog(c))
                    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
                else
                    out.append(text.substr(start, i - start));
        }
    }
    out += '"';
    return out;
}

Result<OrchestrationNativeApprovalConfirmation> build_orchestration_native_approval_confirmation(
    OrchestrationNativeApprovalSubject const& subject, std::optional<OrchestrationNativeMergeSnapshot> const& merge) {
    OrchestrationApproval const& a = subject.approval;
    // These four checks come first because the code below dereferences the step, attempt and
    // binding key without testing them again.
    if (a.status != "pending") return refuse_dialog(fmt::format("approval {} is {}, not pending", a.id, a.status));
    if (!a.step_id) return refuse_dialog("native approval is missing stepId");
    if (!a.attempt) return refuse_dialog("native approval is missing attempt");
    if (!a.binding_key) return refuse_dialog("native approval is missing bindingKey");

    // The views borrow from the approval's strings, which outlive the hash call.
    auto view = [](std::optional<std::string> const& v) -> std::optional<std::string_view> {
        if (!v) return std::nullopt;
        return std::string_view(*v);
    };
    // The hash is computed again from the stored fields, including the command, directory and
    // timeout. If one of them no longer agrees with the stored request hash, the dialog is refused
    // before a value is shown.
    std::string const expected_hash = approval_binding_request_hash(ApprovalBindingRequest{
        a.kind, a.run_id, view(a.step_id), a.attempt, *a.binding_key, view(a.snapshot_sha), view(a.command),
        view(a.cwd), a.timeout_ms});
    if (!a.request_hash || *a.request_hash != expected_hash)
        return refuse_dialog(fmt::format("approval {} has an invalid durable request binding", a.id));

    std::vector<std::string> lines;
    lines.push_back("Approval ID: " + TRY(native_approval_quoted(a.id)));
    lines.push_back("Run: " + TRY(native_approval_quoted(a.run_id)));
    lines.push_back("Step: " + TRY(native_approval_quoted(*a.step_id)));
    lines.push_back(fmt::format("Attempt: {}", *a.attempt));
    lines.push_back("Gate: " + TRY(native_approval_quoted(*a.binding_key)));
    // Shown without quotes because it has just been found equal to the computed hash.
    lines.push_back("Binding SHA-256: " + *a.request_hash);

    std::string_view title, header, confirm;
    if (a.kind == "tool") {
        // A merge snapshot must be present for the merge kind and absent for the two others, so a
        // caller cannot pass one that the dialog would silently leave out.
        if (merge) return refuse_dialog("tool approval must not include a merge snapshot");
        if (!a.snapshot_sha) return refuse_dialog("tool approval is missing snapshotSha");
        if (!a.command) return refuse_dialog("tool approval is missing command");
        if (!a.cwd) return refuse_dialog("tool approval is missing cwd");
        if (!a.timeout_ms) return refuse_dialog("tool approval is missing timeoutMs");
        lines.push_back("Snapshot commit: " + TRY(native_approval_commit(*a.snapshot_sha)));
        lines.push_back("Working directory: " + TRY(native_approval_quoted(*a.cwd)));
        lines.push_back(fmt::format("Timeout: {} ms", *a.timeout_ms));
        // Line breaks in the command appear as \n inside the quotes, so a command of several lines
        // cannot imitate further fields of the dialog.
        lines.push_back("Command: " + TRY(native_approval_quoted(*a.command)));
        title = "Confirm orchestration command";
        header = "Ravelthorn is requesting a one-shot authorization for this exact command.";
        confirm = "Allow command once";
    } else if (a.kind == "step") {
        if (merge) return refuse_dialog("step approval must not include a merge snapshot");
        title = "Confirm orchestration step";
        header = "Ravelthorn is requesting authorization for this exact orchestration step attempt.";
        confirm = "Approve step";
    } else if (a.kind == "merge") {
        if (!merge) return refuse_dialog("merge approval requires a backend-derived merge snapshot");
        TRY_VOID(non_empty(merge->source_sha, "sourceSha"));
        TRY_VOID(non_empty(merge->target_sha, "targetSha"));
        TRY_VOID(non_empty(merge->target_branch, "targetBranch"));
        if (!subject.source_branch) return refuse_dialog("merge approval writer has no durable source branch");
        TRY_VOID(non_empty(*subject.source_branch, "sourceBranch"));
        // For a merge, snapshot_sha holds this digest and not a commit id. It is derived again
        // from the current snapshot: if the approval was requested with the target at commit A and
        // the target is now at B, the digests differ and the approval is refused.
        std::string const binding =
            TRY(merge_approval_snapshot_binding(merge->source_sha, merge->target_sha, merge->target_branch));
        if (!a.snapshot_sha || *a.snapshot_sha != binding)
            return refuse_dialog(fmt::format("approval {} does not bind the current merge frontier", a.id));
        lines.push_back("Source branch: " + TRY(native_approval_quoted(*subject.source_branch)));
        lines.push_back("Source commit: " + TRY(native_approval_commit(merge->source_sha)));
        lines.push_back("Target branch: " + TRY(native_approval_quoted(merge->target_branch)));
        lines.push_back("Target commit: " + TRY(native_approval_commit(merge->target_sha)));
        lines.push_back("Project: " + TRY(native_approval_quoted(subject.project_path)));
        title = "Confirm orchestration merge";
        header = "Ravelthorn is requesting a one-shot authorization for this exact merge frontier.";
        confirm = "Approve merge";
    } else {
        // Without this branch an unknown kind would yield a dialog with an empty title, header and
        // button label.
        return refuse_dialog(fmt::format("unsupported native approval kind {}", a.kind));
    }

    std::string message = fmt::format("{}\n\n{}\n\nApprove only if every value above matches your intent.", header,
                                      join(lines, "\n"));
    return OrchestrationNativeApprovalConfirmation{std::string(title), std::move(message), std::string(confirm),
                                                   "Cancel"};
}

}  // namespace ravel::orchestration
