/*
 * Merges a writer step's frozen source commit into its target branch behind a durable fence, and
 * finishes merges already recorded there. The step command, the reconcile command and the resume
 * of a run meet in one inner function, which hands the fence a completion source, the run's
 * requirements and a git operation. That operation first proves the changed paths lie in the write
 * scope, then merges or reconciles. The inner merge functions return the run's events instead of
 * emitting them; the functions and handlers that hold the shell emit them after success.
 */
#include "orchestration/commands/merge_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git_write/merge.h"
#include "orchestration/commands/merge_reconciliation.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/commands/run_effects.h"
#include "orchestration/commands/run_lifecycle.h"
#include "orchestration/rules/merge_completion.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/store/merge_intents.h"
#include "orchestration/store/runs.h"
#include "orchestration/values.h"
#include "shell/command.h"
#include "storage/database.h"
#include "storage/orchestration_merge_fence.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;
using git::GitErrorKind;
using git::GitOpError;

namespace {

// Far above what the count cap lets through: 64 ids of 64 digits, each with a newline, are 4,160
// bytes.
constexpr std::size_t kMergeBaseOutputCap = 65'536;
constexpr std::size_t kMergeBaseCountCap = 64;
// Bytes of diff output summed over all merge bases of one check, not a limit for each diff.
constexpr std::size_t kNameStatusCap = 2'097'152;

// The message is the fixed sentence for the user, raw the particulars of this refusal. Callers
// match on the kind, so scope, fence and authority refusals all come out as StalePreview.
GitOpError stale(std::string_view message, std::string raw) {
    return GitOpError::make(GitErrorKind::StalePreview, std::string(message), std::move(raw));
}

// 40 hex digits are a SHA-1 id, 64 a SHA-256 id. Branch names and shortened ids fail, so git is
// never asked to resolve something that could come to mean another commit.
bool is_full_object_id(std::string_view sha) {
    return (sha.size() == 40 || sha.size() == 64) &&
           std::all_of(sha.begin(), sha.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// One read of the write-scope proof: exactly these arguments, 10 s; git's
// whole standard output where it answered. A merge-base read of commits
// without a common ancestor exits 1 silently: that is an empty answer,
// refused by the caller as no usable merge base.
std::expected<std::string, GitOpError> orchestration_git_read(std::string const& dir,
                                                              std::vector<std::string> const& args,
                                                              std::string_view description,
                                                              bool silent_one_is_empty = false) {
    git::GitReadOptions options;
    if (silent_one_is_empty) options.answers.push_back({1, {}});
    auto out = git::read_git(dir, args, options);
    if (!out) return std::unexpected(orchestration_write_scope_error(fmt::format("Cannot {}: {}", description, out.error().message())));
    // A nonzero exit passes only with empty output. Exit 1 with nothing written gives an empty
    // string, while exit 1 with text is refused, because a partial answer must not count as proof.
    if (out->code != 0 && !out->out.empty())
        return std::unexpected(orchestration_write_scope_error(
            fmt::format("Cannot {}: git exited with status {} and wrote an answer", description, out->code)));
    return std::move(out->out);
}

orch::OrchestrationEvent to_run_event(ravel::OrchestrationEvent const& e) {
    return orch::OrchestrationEvent{e.run_id, e.seq, e.step_id, e.event_type, e.payload, e.created_at};
}

// The writer's completion from its backend-owned session, as the rules prove
// it inside the fence's transaction.
OrchestrationWriterCompletion session_writer_completion(std::string session_id) {
    // The session id is moved into the closure, so the completion does not depend on the caller's
    // string when the fence runs it later.
    return [session_id = std::move(session_id)](sqlite::Connection& conn,
                                                OrchestrationMergeRequest const& r) -> Result<OrchestrationMergeCompletion> {
        // Joins the transaction the fence already has open instead of starting its own, so the
        // proof reads the same state that transaction works on.
        orch::OrchestrationTx tx = orch::OrchestrationTx::within_open_transaction(conn);
        orch::WriterMergeCompletionRequest request;
        request.run_id = r.run_id;
        request.step_id = r.step_id;
        request.writer_session_id = session_id;
        request.expected_source_sha = r.expected_source_sha;
        request.expected_target_sha = r.expected_target_sha;
        request.expected_target_branch = r.expected_target;
        request.attempt = r.attempt;
        // Output, cost and token counts come from the proven session. On this path the values the
        // caller sent in the step input are not used.
        auto proven = TRY(orch::authoritative_writer_merge_completion_tx(tx, request));
        return OrchestrationMergeCompletion{std::move(proven.output), proven.cost_usd, proven.input_tokens,
                                            proven.output_tokens};
    };
}

// Builds the git half of the fenced merge. The input is captured by copy and serves the commit
// message and the evidence; branches and commits for the git work are taken from the context the
// fence passes in.
OrchestrationMergeOperation merge_operation(orch::OrchestrationMergeStepInput const& input) {
    return [input](OrchestrationMergeContext const& ctx) -> std::expected<OrchestrationMergeOutcome, GitOpError> {
        // Every git read fails in a repository git refuses (another user's,
        // not in safe.directory); whichever step failed first, the answer is
        // git's own words and remedy.
        auto refused_or = [&](GitOpError error) -> std::unexpected<GitOpError> {
            // The repository check runs only after something has failed, so a successful merge
            // does not pay for it. If git accepts the repository, the first error is returned
            // unchanged.
            if (auto const check = git::check_work_tree(ctx.project_path); check.refused)
                return std::unexpected(git::refused_repository_error(*check.refused));
            return std::unexpected(std::move(error));
        };
        // Runs before any merge and also on a resume, so a recorded merge is not reconciled
        // without the same path proof as a new one.
        if (auto scoped = enforce_orchestration_merge_write_scope(ctx); !scoped) return refused_or(scoped.error());
        std::expected<git::GitOpResult, GitOpError> merged;
        // On a resume the merge may already be in the target branch. Merging again could repeat
        // it, so the recorded branches and commits are reconciled instead.
        if (ctx.resume) {
            merged = reconcile_orchestration_merge(
                ctx.project_path, RecordedOrchestrationMerge{ctx.branch, ctx.expected_target,
                                                                       ctx.expected_source_sha, ctx.expected_target_sha});
        } else {
            git_write::MergeRequest request{ctx.branch, ctx.expected_target, ctx.expected_source_sha,
                                            ctx.expected_target_sha,
                                            orchestration_merge_commit_message(ctx.branch, ctx.expected_target, input)};
            merged = git_write::merge_branch(ctx.project_path, request);
        }
        if (!merged) return refused_or(merged.error());
        // A missing sha or branch becomes JSON null, so the evidence has the same keys whatever
        // the merge returned.
        auto optional_text = [](std::optional<std::string> const& v) { return v ? Json(*v) : Json(); };
        Json evidence = {{"expectedTarget", input.expected_target},
                         {"expectedSourceSha", input.expected_source_sha},
                         {"expectedTargetSha", input.expected_target_sha},
                         {"newSha", optional_text(merged->new_sha)},
                         {"targetBranch", optional_text(merged->branch)}};
        // The evidence is complete before this line because the result is moved from here; reading
        // new_sha or branch afterwards would see moved-out values.
        return OrchestrationMergeOutcome{std::move(*merged), std::move(evidence)};
    };
}

}  // namespace

// Only a real scope violation fills files, with the offending paths. Failed reads and malformed
// git output leave it empty and explain themselves in raw.
GitOpError orchestration_write_scope_error(std::string raw, std::vector<std::string> files) {
    GitOpError e = stale(kWriteScopeRefusal, std::move(raw));
    e.files = std::move(files);
    return e;
}

// For source feat, target main, step s1 and attempt 2 the subject is "Merge feat into main:
// orchestration step s1". The last paragraph has git's trailer form, one "Key: value" per line, so
// tools can read the run, step and attempt back; a blank line inside it would cut off the trailers
// above.
std::string orchestration_merge_commit_message(std::string_view source, std::string_view target,
                                               orch::OrchestrationMergeStepInput const& input) {
    return fmt::format(
        "Merge {} into {}: orchestration step {}\n\n"
        "Integrated automatically by the Ravelthorn orchestrator. This commit is\n"
        "the verified output of one writer step, fenced against its durable merge\n"
        "intent so a restart can neither skip nor repeat it.\n\n"
        "Ravelthorn-Orchestration-Run: {}\n"
        "Ravelthorn-Orchestration-Step: {} (attempt {})\n"
        "Ravelthorn-Merge: {} -> {}",
        source, target, input.step_id, input.run_id, input.step_id, input.attempt, source, target);
}

// Accepts a path only if it is already in the form the scope uses. Scope comparison is by exact
// string, so a path that normalizing would change is refused, not quietly rewritten into one that
// might match.
std::expected<std::string, GitOpError> normalize_orchestration_diff_path(std::string_view path) {
    // Checked first because the later refusals print the path into their message.
    if (!is_valid_utf8(path))
        return std::unexpected(
            orchestration_write_scope_error("Git reported a non-UTF-8 path; exact writeScope comparison is unavailable"));
    if (path.find('\\') != std::string_view::npos)
        return std::unexpected(
            orchestration_write_scope_error(fmt::format("Git reported an ambiguous backslash path: {}", path)));
    auto normalized = orch::v2_normalize_scope_path(path);
    if (!normalized)
        return std::unexpected(orchestration_write_scope_error(
            fmt::format("Git reported a path that cannot be represented by V2 writeScope: {}", path)));
    if (*normalized != path)
        return std::unexpected(
            orchestration_write_scope_error(fmt::format("Git reported a non-canonical writeScope path: {}", path)));
    return std::string(path);
}

// Reads the NUL-separated records of git diff --name-status -z. The fields M, a.txt, R100, old,
// new give the set a.txt, new, old. Anything not fully understood is refused, since a skipped
// record could hide a path outside the scope.
std::expected<std::set<std::string>, GitOpError> parse_orchestration_name_status_z(std::string_view output) {
    std::set<std::string> paths;
    // No output means no changed paths, which is a valid answer and not a truncated one.
    if (output.empty()) return paths;
    if (output.back() != '\0')
        return std::unexpected(
            orchestration_write_scope_error("Git writeScope diff was truncated before its final NUL delimiter"));
    // The last NUL ends a field and does not start another. Left in place, it would make the split
    // add an empty field, which would then be refused as an unknown status.
    output.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        std::size_t end = output.find('\0', start);
        fields.push_back(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto add = [&](std::string_view raw) -> std::expected<void, GitOpError> {
        auto path = normalize_orchestration_diff_path(raw);
        if (!path) return std::unexpected(path.error());
        paths.insert(std::move(*path));
        return {};
    };
    for (std::size_t i = 0; i < fields.size();) {
        std::string_view status = fields[i];
        if (!is_valid_utf8(status))
            return std::unexpected(orchestration_write_scope_error("Git writeScope diff contains a non-UTF-8 status"));
        // Added, deleted, modified and type-changed entries carry one path, so the record is two
        // fields long. Unmerged and other letters fall through to the refusal below.
        if (status == "A" || status == "D" || status == "M" || status == "T") {
            if (i + 1 >= fields.size())
                return std::unexpected(orchestration_write_scope_error(
                    fmt::format("Git writeScope diff omitted the path for status {}", status)));
            if (auto added = add(fields[i + 1]); !added) return std::unexpected(added.error());
            i += 2;
            continue;
        }
        // Renames and copies carry a similarity score, such as R087 or C100. The length bounds
        // leave one to three digits, so stoi has a number to read and cannot overflow; R alone and
        // R101 are both refused.
        bool scored = status.size() >= 2 && status.size() <= 4 && (status[0] == 'R' || status[0] == 'C') &&
                      std::all_of(status.begin() + 1, status.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                      std::stoi(std::string(status.substr(1))) <= 100;
        if (!scored)
            return std::unexpected(
                orchestration_write_scope_error(fmt::format("Git writeScope diff contains an unknown status: {}", status)));
        if (i + 1 >= fields.size())
            return std::unexpected(orchestration_write_scope_error(
                fmt::format("Git writeScope diff omitted the source path for status {}", status)));
        if (i + 2 >= fields.size())
            return std::unexpected(orchestration_write_scope_error(
                fmt::format("Git writeScope diff omitted the destination path for status {}", status)));
        // A rename removes its source, so both ends count as changed. A copy leaves its source
        // alone: C075 from a to b adds only b, though a must still be a well-formed path.
        if (status[0] == 'R') {
            if (auto added = add(fields[i + 1]); !added) return std::unexpected(added.error());
        } else if (auto checked = normalize_orchestration_diff_path(fields[i + 1]); !checked) {
            return std::unexpected(checked.error());
        }
        if (auto added = add(fields[i + 2]); !added) return std::unexpected(added.error());
        i += 3;
    }
    return paths;
}

// Proves from the frozen commits, not from branch names, that the writer touched only paths in its
// scope. Each step fails closed: a read that errors, is too large or is malformed refuses the
// merge.
std::expected<void, GitOpError> enforce_orchestration_merge_write_scope(OrchestrationMergeContext const& ctx) {
    // No scope means no restriction. A scope that is present but empty is different: it refuses
    // every changed path.
    if (!ctx.write_scope) return {};
    std::string const& dir = ctx.project_path;
    for (auto [label, sha] : {std::pair{"source SHA", &ctx.expected_source_sha},
                              std::pair{"target SHA", &ctx.expected_target_sha}}) {
        if (!is_full_object_id(*sha))
            return std::unexpected(orchestration_write_scope_error(
                fmt::format("Frozen orchestration {} is not a full hexadecimal Git object id", label)));
        // The ^{commit} suffix makes git check that the object exists and leads to a commit, so
        // the id of a file or tree fails here with a clear label and not later in the diff.
        auto verified = orchestration_git_read(dir, {"cat-file", "-e", *sha + "^{commit}"},
                                               fmt::format("verify frozen orchestration {}", label));
        if (!verified) return std::unexpected(verified.error());
    }
    // With --all git prints every best common ancestor; criss-cross histories have more than one.
    // The final true lets unrelated commits come back as empty text, which the count check below
    // refuses.
    auto bases_out = orchestration_git_read(dir, {"merge-base", "--all", ctx.expected_target_sha, ctx.expected_source_sha},
                                            "resolve the frozen source/target merge base", true);
    if (!bases_out) return std::unexpected(bases_out.error());
    std::string const& text = *bases_out;
    if (text.size() > kMergeBaseOutputCap)
        return std::unexpected(orchestration_write_scope_error("Git returned an oversized merge-base proof"));
    if (!is_valid_utf8(text))
        return std::unexpected(orchestration_write_scope_error("Git returned a non-UTF-8 merge-base proof"));
    std::vector<std::string> bases;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        // False only when the text ends in whitespace, so git's final newline does not produce an
        // empty id.
        if (j > i) bases.emplace_back(text.substr(i, j - i));
        i = j;
    }
    if (bases.empty() || bases.size() > kMergeBaseCountCap)
        return std::unexpected(
            orchestration_write_scope_error("Git returned no usable or too many merge bases for the frozen commits"));
    for (auto const& base : bases)
        if (!is_full_object_id(base))
            return std::unexpected(orchestration_write_scope_error("Git returned an invalid merge-base object id"));
    // The union over all bases: a path that differs from any one of them counts as changed, which
    // can only make the check stricter.
    std::set<std::string> changed;
    std::size_t total = 0;
    for (auto const& base : bases) {
        // Compares a merge base with the source, so commits made on the target since then are not
        // blamed on the writer. -z keeps paths unquoted, the two --no flags keep configured
        // external diff and text conversion programs out, and the closing -- ends the revisions.
        auto diff = orchestration_git_read(dir,
                                           {"diff", "--name-status", "-z", "--find-renames", "--no-ext-diff",
                                            "--no-textconv", base, ctx.expected_source_sha, "--"},
                                           "compute the frozen writer path delta");
        if (!diff) return std::unexpected(diff.error());
        // The sum is checked before parsing. Two diffs of 1,200,000 bytes each pass singly but
        // reach 2,400,000 together, over the cap of 2,097,152.
        total += diff->size();
        if (total > kNameStatusCap)
            return std::unexpected(
                orchestration_write_scope_error("Git writeScope diff exceeded the bounded aggregate capture limit"));
        auto paths = parse_orchestration_name_status_z(*diff);
        if (!paths) return std::unexpected(paths.error());
        changed.insert(paths->begin(), paths->end());
    }
    // The binary search needs the scope sorted by string order; unsorted, it could miss entries
    // that are present. Matches are exact, so an entry src does not cover src/a.cpp. The list
    // comes out sorted and without duplicates because changed is a set.
    std::vector<std::string> outside;
    for (auto const& path : changed)
        if (!std::binary_search(ctx.write_scope->begin(), ctx.write_scope->end(), path)) outside.push_back(path);
    if (!outside.empty())
        return std::unexpected(orchestration_write_scope_error(
            fmt::format("Frozen writer changed paths outside workspace.writeScope: {}", fmt::join(outside, ", ")),
            outside));
    return {};
}

// The one way into the fence for new, repeated and reconciled merges. With a session id the
// completion is proven inside the fence's transaction; without one it is built from the values in
// the input.
std::expected<MergeStepOutcome, GitOpError> orchestration_merge_step_with_authority_inner(
    Database& db, OrchestrationRunEffects& effects, orch::OrchestrationMergeStepInput const& input,
    std::optional<std::string> const& session_id) {
    OrchestrationMergeRequest request{input.run_id,          input.step_id,          input.attempt,
                                      input.branch,          input.expected_target, input.expected_source_sha,
                                      input.expected_target_sha};
    OrchestrationMergeCompletionSource completion =
        session_id ? OrchestrationMergeCompletionSource{session_writer_completion(*session_id)}
                   : OrchestrationMergeCompletionSource{
                         OrchestrationMergeCompletion{input.output, input.cost_usd, input.input_tokens, input.output_tokens}};
    // Holds effects by reference, so the caller must keep it alive until the fence returns.
    OrchestrationMergeRequirements requirements = [&effects](sqlite::Connection& conn,
                                                             OrchestrationMergeRequest const& r) {
        return effects.merge_requirements(conn, r);
    };
    auto fenced = with_orchestration_merge_fence_inner(db, request, completion, requirements, merge_operation(input));
    if (!fenced) {
        // A git error reaches the user as it is. An application error from the fence itself is
        // wrapped in the fence refusal, with its message kept as raw.
        if (auto const* git_error = std::get_if<GitOpError>(&fenced.error())) return std::unexpected(*git_error);
        return std::unexpected(stale(kMergeFenceRefusal, std::get<AppError>(fenced.error()).message()));
    }
    // Events are converted and handed back, not emitted, because this function has no shell; a
    // caller that drops them leaves listeners unaware of the merge.
    MergeStepOutcome outcome{std::move(fenced->result), {}};
    for (auto const& e : fenced->events) outcome.events.push_back(to_run_event(e));
    return outcome;
}

// Decides whose authority a merge runs on. An attempt with a recorded operation goes straight to
// the fence; a first try must be the writer's latest durable attempt and have a session on record.
std::expected<git::GitOpResult, GitOpError> orchestration_merge_step(Shell& shell, AppState& state,
                                                                     orch::OrchestrationMergeStepInput const& input) {
    OrchestrationRunEffects& effects = run_effects(shell);
    auto authority = [](std::string raw) { return std::unexpected(stale(kMergeAuthorityRefusal, std::move(raw))); };
    auto exists = orch::orchestration_merge_operation_exists(*state.db, input.run_id, input.step_id, input.attempt);
    if (!exists) return authority(exists.error().message());
    std::expected<MergeStepOutcome, GitOpError> merged;
    if (*exists) {
        merged = orchestration_merge_step_with_authority_inner(*state.db, effects, input, std::nullopt);
    } else {
        auto detail = orch::get_orchestration_run(*state.db, input.run_id);
        if (!detail) return authority(detail.error().message());
        orch::OrchestrationStepAttempt const* latest = nullptr;
        // Keeps the highest attempt of this step and skips other nodes; on a tie the later entry
        // wins. The pointer refers into detail, so it is valid only inside this block.
        for (auto const& step : detail->steps)
            if (step.node_id == input.step_id && (!latest || step.attempt >= latest->attempt)) latest = &step;
        if (!latest) return authority(fmt::format("Orchestration writer {} has no durable attempt", input.step_id));
        // Must be equal, not merely recent: with latest attempt 3, a request for 2 is refused and
        // so is one for 4.
        if (latest->attempt != input.attempt)
            return authority(fmt::format("Orchestration writer attempt {} is stale; latest attempt is {}", input.attempt,
                                         latest->attempt));
        if (!latest->session_id)
            return authority(fmt::format("Orchestration writer {} attempt {} has no backend-owned session",
                                         input.step_id, input.attempt));
        // The session id is the one stored with the attempt, not something the caller supplied.
        merged = orchestration_merge_step_with_authority_inner(*state.db, effects, input, latest->session_id);
    }
    if (!merged) return std::unexpected(merged.error());
    emit_events(shell, merged->events);
    return std::move(merged->result);
}

// Rebuilds the step input from the stored intent, so the caller chooses only the operation key and
// cannot change branches, commits or attempt.
std::expected<MergeStepOutcome, GitOpError> orchestration_reconcile_merge_intent_inner(Database& db,
                                                                                    OrchestrationRunEffects& effects,
                                                                                    std::string const& operation_key) {
    auto intent = orch::get_orchestration_merge_intent(db, operation_key);
    if (!intent)
        return std::unexpected(
            stale("The durable orchestration merge intent no longer exists. Refresh the run.", intent.error().message()));
    orch::OrchestrationMergeStepInput input;
    input.run_id = intent->run_id;
    input.step_id = intent->step_id;
    input.attempt = intent->attempt;
    input.branch = intent->source_branch;
    input.expected_target = intent->target_branch;
    input.expected_source_sha = intent->source_sha;
    input.expected_target_sha = intent->target_sha;
    // Null output and zero cost fill the completion fields, since nothing here reads a writer's
    // result and no session is passed on to prove one.
    input.output = Json();
    input.cost_usd = 0.0;
    return orchestration_merge_step_with_authority_inner(db, effects, input, std::nullopt);
}

std::expected<std::vector<orch::OrchestrationMergeIntent>, std::string> orchestration_list_pending_merge_intents_inner(
    Database& db, std::string const& run_id) {
    auto intents = orch::list_pending_orchestration_merge_intents(db, run_id);
    if (!intents) return std::unexpected(intents.error().message());
    return std::move(*intents);
}

// Settles every pending merge before the run is queued again. Queueing first could let new work
// start while a recorded merge is still undecided.
std::expected<orch::OrchestrationRun, std::string> orchestration_resume_run(Shell& shell, AppState& state,
                                                                            std::string const& run_id) {
    // Entered before the intents are listed, and kept in scope until the function returns; its
    // claim also names the run to queue.
    auto section = enter_run_write_section(state, run_id);
    if (!section) return std::unexpected(section.error());
    auto pending = orchestration_list_pending_merge_intents_inner(*state.db, run_id);
    if (!pending) return std::unexpected(pending.error());
    OrchestrationRunEffects& effects = run_effects(shell);
    // Stops at the first failure and leaves the run unqueued. If the second of three intents
    // fails, the first stays settled, the third is not tried, and another resume lists what is
    // still pending.
    for (auto const& intent : *pending) {
        auto reconciled = orchestration_reconcile_merge_intent_inner(*state.db, effects, intent.operation_key);
        if (!reconciled)
            return std::unexpected(fmt::format("Run {} remains paused for merge recovery: {} ({})", run_id,
                                               reconciled.error().message, reconciled.error().raw));
        // Emitted for each intent at once, since a later failure returns early and would lose the
        // events of those already settled.
        emit_events(shell, reconciled->events);
    }
    orch::TransitionOrchestrationRunInput queued;
    queued.run_id = section->claim.run_id();
    queued.status = orch::OrchestrationRunStatus::Queued;
    auto moved = transition_run_inner(*state.db, std::move(queued));
    if (!moved) return std::unexpected(moved.error());
    emit_events(shell, moved->events);
    return std::move(moved->run);
}

// Binds the command names to the functions above. Each handler takes its parameters in the order
// given to args, and the strings in arg are the names under which the values are sent, so changing
// either breaks callers or the binding.
void register_merge_commands(CommandRegistry& r) {
    add_command(r, "orchestration_merge_step", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::OrchestrationMergeStepInput>("input")),
                [](Shell& shell, AppState& state, orch::OrchestrationMergeStepInput const& input) {
                    return orchestration_merge_step(shell, state, input);
                });
    add_command(r, "orchestration_reconcile_merge_intent", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<std::string>("operationKey")),
                [](Shell& shell, AppState& state, std::string const& key) -> std::expected<git::GitOpResult, GitOpError> {
                    auto reconciled = orchestration_reconcile_merge_intent_inner(*state.db, run_effects(shell), key);
                    if (!reconciled) return std::unexpected(reconciled.error());
                    // The inner function only returns its events, so the handler emits them here,
                    // as the resume does for its own intents.
                    emit_events(shell, reconciled->events);
                    return std::move(reconciled->result);
                });
    add_command(r, "orchestration_list_pending_merge_intents", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) {
                    return orchestration_list_pending_merge_intents_inner(*state.db, run_id);
                });
    add_command(r, "orchestration_resume_run", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId")),
                [](Shell& shell, AppState& state, std::string const& run_id) {
                    return orchestration_resume_run(shell, state, run_id);
                });
}

}  // namespace ravel::commands::orchestration
