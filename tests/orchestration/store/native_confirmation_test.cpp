/*
 * Checks the text a person is shown before confirming a tool, step or merge approval, and the
 * refusals given when an approval no longer matches what it was bound to. Quoting of single values
 * is tested first, then whole dialogs built from an approval and, for merges, a snapshot of the
 * commits. Most tests make a pending approval with bound() and then call rehash(); any later
 * change to a hashed field needs another rehash(), or the builder refuses the approval as wrongly
 * bound.
 */
#include <gtest/gtest.h>

#include <functional>

#include "orchestration/rules/digests.h"
#include "orchestration/rules/native_confirmation.h"
#include "store_fixture.h"

namespace ravel::orchestration::test {
namespace {

TEST(NativeApprovalQuoting, JsonLiteralThatHidesNothing) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The case with an embedded NUL passes its length, 6, because a string built from the bare
    // literal would stop after "nul". Some literals are split in two since a hex escape swallows
    // every hex digit after it: "\x8b" followed directly by b would be read as one escape. DEL and
    // U+0085 are escaped although JSON would allow them raw, while accented letters and the euro
    // sign stay readable.
    std::vector<Case> const cases = {
        {"make test", R"("make test")"},
        {"a\nb", R"("a\nb")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // other non-ASCII unchanged
        {"del\x7f", R"("del\u007f")"},
        {"c1\xc2\x85", R"("c1\u0085")"},
        {"rm \xe2\x80\xae" "txt.exe", R"("rm \u202etxt.exe")"},  // right-to-left override
        {"a\xe2\x80\x8b" "b", R"("a\u200bb")"},                   // zero-width space
        {"a\xe2\x81\xa6" "b\xe2\x81\xa9", R"("a\u2066b\u2069")"}, // isolates
        {"\xef\xbb\xbf" "x", R"("\ufeffx")"},
        {"\xd8\x9c", R"("\u061c")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xe2\x80\xaf", "\"\xe2\x80\xaf\""},  // narrow no-break space is visible
    };
    for (auto const& c : cases) {
        auto quoted = native_approval_quoted(c.in);
        ASSERT_TRUE(quoted) << c.in;
        EXPECT_EQ(*quoted, c.out);
    }
    // The byte 0xff cannot occur in UTF-8, so quoting fails outright and does not show a
    // replacement character. Only the start of the message is compared.
    auto bad = native_approval_quoted("\xff");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("Database error: Encode native approval field failed: "));
}

// The two commits differ so that a dialog with source and target swapped would fail the
// comparison.
std::string const kDialogSource(40, 'a');
std::string const kDialogTarget(40, 'b');

// Makes a pending approval with the fields its kind needs: a tool gets a commit, command,
// directory and timeout, a merge gets a snapshot binding, and other kinds get neither. The request
// hash is left unset, so callers run rehash() before building a dialog.
OrchestrationApproval bound(std::string kind) {
    OrchestrationApproval a;
    a.id = "ap-1";
    a.run_id = "run-1";
    a.step_id = "build";
    a.attempt = 2;
    a.binding_key = "check";
    a.kind = std::move(kind);
    a.prompt = "p";
    a.status = "pending";
    if (a.kind == "tool") {
        a.snapshot_sha = kDialogSource;
        // The quotes and the line break are deliberate: the dialog must show them escaped on one
        // line, so that the second line of a command cannot look like text of the dialog itself.
        a.command = "make \"test\"\nrm -rf /";
        a.cwd = "/repo/wt";
        a.timeout_ms = 600000;
    }
    if (a.kind == "merge") a.snapshot_sha = *merge_approval_snapshot_binding(kDialogSource, kDialogTarget, "main");
    return a;
}

// Recomputes the hash from the approval's present fields. The binding key is dereferenced, so it
// must be set.
void rehash(OrchestrationApproval& a) {
    // Takes the optional by reference because the view points into the approval's own string; a
    // copy would leave it dangling.
    auto v = [](std::optional<std::string> const& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    // Id, status and prompt are not part of the hash, so changing the status alone does not break
    // the binding.
    a.request_hash = approval_binding_request_hash(
        {a.kind, a.run_id, v(a.step_id), a.attempt, *a.binding_key, v(a.snapshot_sha), v(a.command), v(a.cwd), a.timeout_ms});
}

TEST(NativeApprovalConfirmation, DialogNamesEveryBoundValue) {
    OrchestrationNativeApprovalSubject tool{bound("tool"), "/repo", std::nullopt};
    rehash(tool.approval);
    auto dialog = build_orchestration_native_approval_confirmation(tool, std::nullopt);
    ASSERT_TRUE(dialog) << dialog.error().message();
    EXPECT_EQ(dialog->title, "Confirm orchestration command");
    EXPECT_EQ(dialog->confirm_label, "Allow command once");
    EXPECT_EQ(dialog->cancel_label, "Cancel");
    // The whole message is compared, so a dropped, added or reordered line fails the test.
    EXPECT_EQ(dialog->message,
              "Ravelthorn is requesting a one-shot authorization for this exact command.\n\n"
              "Approval ID: \"ap-1\"\nRun: \"run-1\"\nStep: \"build\"\nAttempt: 2\nGate: \"check\"\n"
              "Binding SHA-256: " + *tool.approval.request_hash + "\n"
              "Snapshot commit: " + kDialogSource + "\nWorking directory: \"/repo/wt\"\nTimeout: 600000 ms\n"
              "Command: \"make \\\"test\\\"\\nrm -rf /\"\n\n"
              "Approve only if every value above matches your intent.");

    OrchestrationNativeApprovalSubject step{bound("step"), "/repo", std::nullopt};
    rehash(step.approval);
    dialog = build_orchestration_native_approval_confirmation(step, std::nullopt);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "Confirm orchestration step");
    // A step has no commit, directory or command to show, so the closing sentence follows directly
    // after the hash.
    EXPECT_TRUE(dialog->message.ends_with("Binding SHA-256: " + *step.approval.request_hash +
                                          "\n\nApprove only if every value above matches your intent."));

    OrchestrationNativeApprovalSubject merge{bound("merge"), "/repo \"main\"", "feat"};
    rehash(merge.approval);
    // The snapshot must give the same binding that bound() stored, so it uses the same two commits
    // and the same branch.
    dialog = build_orchestration_native_approval_confirmation(merge, OrchestrationNativeMergeSnapshot{kDialogSource, kDialogTarget, "main"});
    ASSERT_TRUE(dialog) << dialog.error().message();
    EXPECT_EQ(dialog->confirm_label, "Approve merge");
    EXPECT_NE(dialog->message.find("Source branch: \"feat\"\nSource commit: " + kDialogSource + "\nTarget branch: \"main\"\n"
                                   "Target commit: " + kDialogTarget + "\nProject: \"/repo \\\"main\\\"\"\n\n"),
              std::string::npos);
}

TEST(NativeApprovalConfirmation, ASnapshotThatIsNoCommitIdIsQuoted) {
    struct Case {
        std::string snapshot, shown;
    };
    // Simple values such as a commit id or HEAD are shown bare. A space, line break or direction
    // mark forces quoting: the third value would otherwise add a false Command line to the dialog.
    for (Case const& c : std::vector<Case>{
             {kDialogSource, kDialogSource},
             {"HEAD", "HEAD"},
             {"abc\nCommand: \"make test\"", R"("abc\nCommand: \"make test\"")"},
             {"abc def", R"("abc def")"},
             {"abc\xe2\x80\xae", R"("abc\u202e")"},
         }) {
        OrchestrationNativeApprovalSubject tool{bound("tool"), "/repo", std::nullopt};
        tool.approval.snapshot_sha = c.snapshot;
        // The snapshot is part of the hash, so it has to be recomputed after the edit for the
        // dialog to be built at all.
        rehash(tool.approval);
        auto dialog = build_orchestration_native_approval_confirmation(tool, std::nullopt);
        ASSERT_TRUE(dialog) << dialog.error().message();
        // The search includes the label before and the label after the value, so a value that
        // spilled over onto another line would not match.
        EXPECT_NE(dialog->message.find("\nSnapshot commit: " + c.shown + "\nWorking directory: "), std::string::npos)
            << c.snapshot;
    }
    // The frontier's commits are held to the same form.
    OrchestrationNativeApprovalSubject merge{bound("merge"), "/repo", "feat"};
    std::string const odd = "t\r1";
    // The binding is made from the odd target too, so the merge still matches its snapshot and
    // only the display of the commit is under test.
    merge.approval.snapshot_sha = *merge_approval_snapshot_binding(kDialogSource, odd, "main");
    rehash(merge.approval);
    auto dialog = build_orchestration_native_approval_confirmation(
        merge, OrchestrationNativeMergeSnapshot{kDialogSource, odd, "main"});
    ASSERT_TRUE(dialog) << dialog.error().message();
    EXPECT_NE(dialog->message.find(R"(Target commit: "t\r1")"), std::string::npos);
}

TEST(NativeApprovalConfirmation, RefusesWhatNoLongerBinds) {
    using Edit = std::function<void(OrchestrationNativeApprovalSubject&, std::optional<OrchestrationNativeMergeSnapshot>&)>;
    // The same triple that bound() uses for a merge, so unedited it binds correctly.
    std::optional<OrchestrationNativeMergeSnapshot> const frontier = OrchestrationNativeMergeSnapshot{kDialogSource, kDialogTarget, "main"};
    struct Case {
        std::string kind;
        // An edit can change the approval subject, the merge snapshot or both, and runs after the
        // first hash has been taken.
        Edit edit;
        std::string refusal;
    };
    // The timeout case changes 600000 to 1 under the old hash, and a missing hash gives the same
    // refusal. Tool and step approvals are refused when a snapshot is present, a merge when it is
    // absent.
    std::vector<Case> const cases = {
        {"tool", [](auto& s, auto&) { s.approval.status = "approved"; }, "approval ap-1 is approved, not pending"},
        {"tool", [](auto& s, auto&) { s.approval.step_id.reset(); }, "native approval is missing stepId"},
        {"tool", [](auto& s, auto&) { s.approval.binding_key.reset(); }, "native approval is missing bindingKey"},
        {"tool", [](auto& s, auto&) { s.approval.timeout_ms = 1; }, "approval ap-1 has an invalid durable request binding"},
        {"tool", [](auto& s, auto&) { s.approval.request_hash.reset(); },
         "approval ap-1 has an invalid durable request binding"},
        {"tool", [&](auto&, auto& m) { m = frontier; }, "tool approval must not include a merge snapshot"},
        {"step", [&](auto&, auto& m) { m = frontier; }, "step approval must not include a merge snapshot"},
        {"merge", [](auto&, auto& m) { m.reset(); }, "merge approval requires a backend-derived merge snapshot"},
        {"merge", [](auto&, auto& m) { m->target_sha = std::string(40, 'c'); },
         "approval ap-1 does not bind the current merge frontier"},
        {"merge", [](auto&, auto& m) { m->target_branch = "  "; }, "targetBranch must not be empty"},
        {"merge", [](auto& s, auto&) { s.source_branch.reset(); }, "merge approval writer has no durable source branch"},
        {"merge", [](auto& s, auto&) { s.source_branch = " "; }, "sourceBranch must not be empty"},
        {"gate", [](auto&, auto&) {}, "unsupported native approval kind gate"},
    };
    for (auto const& c : cases) {
        OrchestrationNativeApprovalSubject subject{bound(c.kind), "/repo", "feat"};
        std::optional<OrchestrationNativeMergeSnapshot> merge;
        // Only merges start with a snapshot; the other kinds get one solely from an edit that
        // expects to be refused for it.
        if (c.kind == "merge") merge = frontier;
        // Cases that expect the binding refusal must keep the stale or missing hash their edit
        // left behind.
        bool const keep_hash = c.refusal.find("request binding") != std::string::npos;
        rehash(subject.approval);
        c.edit(subject, merge);
        // The rest are hashed again so that the intended refusal is reached and not the one about
        // the binding. Without a binding key there is nothing to dereference, and the case without
        // a step id is left alone as well.
        if (!keep_hash && subject.approval.binding_key && subject.approval.step_id) rehash(subject.approval);
        auto dialog = build_orchestration_native_approval_confirmation(subject, merge);
        ASSERT_FALSE(dialog) << c.refusal;
        EXPECT_EQ(dialog.error().message(), std::string(kRefused) + c.refusal);
    }
}

}  // namespace
}  // namespace ravel::orchestration::test
