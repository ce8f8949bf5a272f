/*
 * Proves from the ledger's ownership records that no process tied to a session, a workspace or a
 * command gate may still run. The public proofs pass a visitor to scan, which reads the records
 * under the local operation lock. Each visitor filters by kind and binding, then judges the target
 * process and its owner through RecordVerdicts; the first objection ends the scan and becomes the
 * result. Doubt counts against absence, so a record without a binding or of a newer kind is still
 * judged. The session queries reuse scan to collect running agent processes instead.
 */
#include "process/absence_proofs.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "process/family_lock.h"
#include "process/ledger_files.h"
#include "process/ownership_ledger.h"
#include "process/record_scan_cache.h"

namespace ravel::pid_tracker {

namespace fs = std::filesystem;

namespace {

using K = OwnedProcessKind;

// A kind left out here is skipped even when its record names the session, so a new session-bound
// kind has to be added or the proof passes while it runs.
bool session_proof_kind(K k) {
    return k == K::ClaudeSession || k == K::CodexSession || k == K::OpenCodeOrchestration ||
           k == K::OpenCodeSession || k == K::GrokSession || k == K::IntegratedTerminalGroup ||
           k == K::BuildProcessGroup;
}
// Lists the exceptions, so a kind added to the enum counts as a possible writer unless it is
// excluded here.
bool writer_proof_kind(K k) {
    return k != K::ClaudeHandshakeProbe && k != K::ClaudeAuthProbe && k != K::CodexAuthProbe;
}
bool language_server_kind(K k) { return k == K::LanguageServer || k == K::LanguageServerGroup; }
bool agent_session_kind(K k) {
    return k == K::ClaudeSession || k == K::CodexSession || k == K::OpenCodeOrchestration ||
           k == K::OpenCodeSession || k == K::GrokSession;
}

// Lists and reads every record under the local operation lock; visit answers
// an objection (an error) or nothing. Vanished files are skipped; a read
// error ends the scan.
TrackerResult<void> scan(TrackerContext const& context,
                         std::function<TrackerResult<void>(EnumeratedRecordOutcome const&)> const& visit) {
    // Held until scan returns, so the visitors' judgements also run under it.
    std::lock_guard lock(local_operation_lock());
    TRY_VOID(ensure_layout(context.paths));
    // The cache's callback can answer only whether to go on, so the error that stopped it is kept
    // here and returned after the scan.
    std::optional<TrackerError> objection;
    TRY_VOID(record_scan_cache().scan(context.paths, [&](fs::path const&, TrackerResult<RecordReadOutcome> const& read) {
        if (!read) {
            // A file removed since the listing is passed over.
            if (read.error().kind() == TrackerErrorKind::Io && read.error().os_errno() == ENOENT) return true;
            // A record that cannot be read might be the one that names a live process, so the
            // proof fails.
            objection = read.error();
            return false;
        }
        auto visited = visit(std::visit([](auto const& o) -> EnumeratedRecordOutcome { return o; }, *read));
        if (!visited) {
            objection = std::move(visited.error());
            return false;
        }
        return true;
    }));
    if (objection) return std::unexpected(std::move(*objection));
    return {};
}

std::string unverifiable_target_reason(PersistedProcessRecord const& record) {
    return is_group_kind(record.kind) ? "the owned process group could not be proven absent"
                                      : "the exact child birth identity could not be read";
}

// A reason, and where no proof of the end holds at all (the process cannot
// be seen from here), why and what the user may do.
std::string with_unsettled(std::string reason, std::optional<std::string> const& unsettled) {
    if (unsettled) reason += ": " + *unsettled;
    return reason;
}

// The texts in which the session and the workspace proofs differ.
struct SubjectProof {
    std::string_view subject;  // the session id or the workspace text
    std::string_view binding_word;  // "session" or "workspace"
    bool workspace = false;
    TrackerError alive(std::uint32_t pid, std::string_view record_id) const {
        return workspace ? TrackerError::workspace_process_alive(subject, pid, record_id)
                         : TrackerError::session_process_alive(subject, pid, record_id);
    }
    TrackerError unverifiable(std::string_view record_id, std::string_view reason) const {
        return workspace ? TrackerError::workspace_absence_unverifiable(subject, record_id, reason)
                         : TrackerError::session_absence_unverifiable(subject, record_id, reason);
    }
};

// The decision table shared by the session and workspace proofs, for a record
// that passed the proof's filters.
TrackerResult<void> decide_subject(TrackerPaths const& paths, SubjectProof const& proof,
                                   EnumeratedRecordOutcome const& outcome, bool bound) {
    std::string_view const receipt_scope = proof.workspace ? "workspace " : "";
    // A newer kind cannot be matched against the kind filters, so its running process is reported
    // as unverifiable, not as alive. It passes once both target and owner are gone.
    if (auto const* newer = std::get_if<NewerKindRecord>(&outcome)) {
        auto const& r = newer->record;
        RecordVerdicts verdicts(paths, r);
        if (!is_gone(verdicts.target()))
            return std::unexpected(proof.unverifiable(
                r.record_id,
                fmt::format("ownership record holds process kind `{}` written by a newer Ravelthorn build",
                            newer->kind_text)));
        if (!verdicts.owner_gone())
            return std::unexpected(proof.unverifiable(
                r.record_id, fmt::format("the live owning Ravelthorn instance has not retired its `{}` {}process receipt",
                                         newer->kind_text, receipt_scope)));
        return {};
    }
    auto const& r = std::get<KnownRecord>(outcome).record;
    RecordVerdicts verdicts(paths, r);
    auto state = verdicts.target();
    // A bound record names the subject, so the error can report its pid as alive. An unbound one
    // may belong to another subject, so the same live process yields unverifiable.
    if (state == OwnedTargetState::Running) {
        if (bound) return std::unexpected(proof.alive(r.child.pid, r.record_id));
        return std::unexpected(proof.unverifiable(
            r.record_id,
            fmt::format("a live legacy {} process has no {} binding", kind_name(r.kind), proof.binding_word)));
    }
    if (state == OwnedTargetState::Unverifiable)
        return std::unexpected(proof.unverifiable(
            r.record_id, with_unsettled(unverifiable_target_reason(r), verdicts.target_unsettled())));
    // A gone process still blocks the proof while its owner is not known to be gone: with child 40
    // ended and its owner running, the answer is unverifiable until the owner or the record goes.
    if (!verdicts.owner_gone())
        return std::unexpected(proof.unverifiable(
            r.record_id,
            with_unsettled(
                bound ? fmt::format("the live owning Ravelthorn instance has not retired its exact {}process receipt",
                                    receipt_scope)
                      : fmt::format(
                            "the live owning Ravelthorn instance has not retired its legacy unbound {}process receipt",
                            receipt_scope),
                verdicts.owner_unsettled())));
    return {};
}

// Components of a path text: empty and "." components dropped, the root kept.
std::vector<std::string_view> path_components(std::string_view path) {
    // "/a//b/./" gives "/", "a", "b", while "a/b" gives "a", "b", so an absolute and a relative
    // path differ at the first component. ".." is kept as an ordinary name. The results are views
    // into the argument, which must outlive them.
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (!part.empty() && part != ".") out.push_back(part);
        pos = slash + 1;
    }
    return out;
}

bool starts_with_components(std::vector<std::string_view> const& path, std::vector<std::string_view> const& base) {
    // Whole components are compared, so /w/app is no prefix of /w/application. The size test comes
    // first because equal reads path up to base's length. An empty base is a prefix of every path.
    return base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin());
}

}  // namespace

// With proof /w/a, record /w/a/b is in scope for both uses. Record /w is in scope only for a
// writer, since a process working from /w can also write below it; /w/b is out of scope for both.
bool workspace_record_is_in_scope(std::string_view record_workspace, std::string_view proof_workspace, bool writer) {
    auto record = path_components(record_workspace);
    auto proof = path_components(proof_workspace);
    if (starts_with_components(record, proof)) return true;
    return writer && starts_with_components(proof, record);
}

TrackerResult<void> prove_session_process_absent_in(TrackerContext const& context, std::string_view session_id) {
    SubjectProof proof{session_id, "session", false};
    return scan(context, [&](EnumeratedRecordOutcome const& outcome) -> TrackerResult<void> {
        bool const newer = std::holds_alternative<NewerKindRecord>(outcome);
        auto const& r = newer ? std::get<NewerKindRecord>(outcome).record : std::get<KnownRecord>(outcome).record;
        // The kind test applies to known records only; a newer kind might be a session process, so
        // it goes on to the binding test.
        if (!newer && !session_proof_kind(r.kind)) return {};
        // A record without a session id stays in: it could belong to this session, so it can hold
        // up the proof for every session.
        if (r.session_id && *r.session_id != session_id) return {};
        return decide_subject(context.paths, proof, outcome, r.session_id.has_value());
    });
}

TrackerResult<void> prove_workspace_process_absent_in(TrackerContext const& context, std::string_view workspace,
                                                      bool writer) {
    SubjectProof proof{workspace, "workspace", true};
    return scan(context, [&](EnumeratedRecordOutcome const& outcome) -> TrackerResult<void> {
        bool const newer = std::holds_alternative<NewerKindRecord>(outcome);
        auto const& r = newer ? std::get<NewerKindRecord>(outcome).record : std::get<KnownRecord>(outcome).record;
        if (!newer && !(writer ? writer_proof_kind(r.kind) : language_server_kind(r.kind))) return {};
        // Only a workspace path that is present and out of scope excludes a record; a missing one
        // is judged as unbound.
        if (r.workspace_path && !workspace_record_is_in_scope(*r.workspace_path, workspace, writer)) return {};
        return decide_subject(context.paths, proof, outcome, r.workspace_path.has_value());
    });
}

TrackerResult<void> prove_orchestration_command_gate_process_absent_in(TrackerContext const& context,
                                                                       std::string_view execution_id) {
    auto unverifiable = [&](std::string_view record_id, std::string_view reason) {
        return std::unexpected(TrackerError::command_gate_absence_unverifiable(execution_id, record_id, reason));
    };
    return scan(context, [&](EnumeratedRecordOutcome const& outcome) -> TrackerResult<void> {
        if (auto const* newer = std::get_if<NewerKindRecord>(&outcome)) {
            auto const& r = newer->record;
            // Filtered by binding before any verdict is asked for, so another execution's newer
            // record cannot hold up this one.
            if (r.session_id && *r.session_id != execution_id) return {};
            auto text = fmt::format("ownership record holds process kind `{}` written by a newer Ravelthorn build",
                                    newer->kind_text);
            RecordVerdicts verdicts(context.paths, r);
            if (!is_gone(verdicts.target())) return unverifiable(r.record_id, text);
            if (!verdicts.owner_gone())
                return unverifiable(r.record_id,
                                    text + ", and its live or unverifiable owner has not retired the receipt");
            return {};
        }
        auto const& r = std::get<KnownRecord>(outcome).record;
        if (r.kind != K::OrchestrationCommandGateGroup) return {};
        // For a command gate the record's session_id field holds the execution id.
        if (r.session_id && *r.session_id != execution_id) return {};
        bool const bound = r.session_id.has_value();
        RecordVerdicts verdicts(context.paths, r);
        auto state = verdicts.target();
        if (state == OwnedTargetState::Running) {
            if (bound)
                return std::unexpected(
                    TrackerError::command_gate_process_alive(execution_id, r.child.pid, r.record_id));
            return unverifiable(r.record_id, "a live legacy orchestration command-gate group has no execution binding");
        }
        if (state == OwnedTargetState::Unverifiable)
            return unverifiable(r.record_id,
                                with_unsettled("the owned command-gate process group could not be proven absent",
                                               verdicts.target_unsettled()));
        // Here the owner counts for bound records only: an unbound group that is gone passes
        // whatever its owner's state, unlike in decide_subject.
        if (bound && !verdicts.owner_gone())
            return unverifiable(
                r.record_id,
                with_unsettled("the live owning Ravelthorn instance has not retired its exact process receipt",
                               verdicts.owner_unsettled()));
        return {};
    });
}

TrackerResult<void> prove_session_process_absent(std::string_view session_id) {
    TRY_VOID(validate_session_id(session_id));
    auto context = TRY(TrackerContext::global());
    return prove_session_process_absent_in(context, session_id);
}

namespace {

TrackerResult<void> prove_workspace(fs::path const& workspace, bool writer) {
    // Scope is decided on path components as text, so the path is first brought to canonical form;
    // otherwise a symlinked or dotted spelling could miss its records.
    auto canonical = TRY(workspace_path_for_proof(workspace));
    auto context = TRY(TrackerContext::global());
    return prove_workspace_process_absent_in(context, path_text(canonical), writer);
}

}  // namespace

TrackerResult<void> prove_workspace_writer_process_absent(fs::path const& workspace) {
    return prove_workspace(workspace, true);
}

TrackerResult<void> prove_language_server_workspace_absent(fs::path const& workspace) {
    return prove_workspace(workspace, false);
}

TrackerResult<void> prove_orchestration_command_gate_process_absent(std::string_view execution_id) {
    TRY_VOID(validate_session_id(execution_id));
    auto context = TRY(TrackerContext::global());
    return prove_orchestration_command_gate_process_absent_in(context, execution_id);
}

TrackerResult<std::vector<PersistedProcessRecord>> session_process_records(std::string_view session_id) {
    TRY_VOID(validate_session_id(session_id));
    auto context = TRY(TrackerContext::global());
    std::vector<PersistedProcessRecord> out;
    TRY_VOID(scan(context, [&](EnumeratedRecordOutcome const& outcome) -> TrackerResult<void> {
        // Unlike in the proofs, newer kinds are passed over, and a record without a session id
        // does not match below: this lists what is known to run and does not show that nothing
        // else does.
        auto const* known = std::get_if<KnownRecord>(&outcome);
        if (!known) return {};
        auto const& r = known->record;
        if (agent_session_kind(r.kind) && r.session_id == session_id &&
            owned_target_state(r) == OwnedTargetState::Running)
            out.push_back(r);
        return {};
    }));
    // The record id breaks ties, so records sharing a pid stand side by side in a fixed order.
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) {
        return a.child.pid != b.child.pid ? a.child.pid < b.child.pid : a.record_id < b.record_id;
    });
    return out;
}

TrackerResult<std::vector<OsProcessIdentity>> session_processes(std::string_view session_id) {
    auto records = TRY(session_process_records(session_id));
    std::vector<OsProcessIdentity> out;
    out.reserve(records.size());
    // Comparing with the last entry is enough because the records are sorted by pid. Records (40,
    // a), (40, b), (52, c) give the identities of a and c.
    for (auto const& r : records)
        if (out.empty() || out.back().pid != r.child.pid) out.push_back(r.child);
    return out;
}

TrackerResult<std::vector<std::uint32_t>> session_process_pids(std::string_view session_id) {
    auto processes = TRY(session_processes(session_id));
    std::vector<std::uint32_t> pids;
    pids.reserve(processes.size());
    for (auto const& p : processes) pids.push_back(p.pid);
    return pids;
}

TrackerResult<fs::path> workspace_path_for_proof(fs::path const& path) {
    auto invalid = [](std::string reason) { return std::unexpected(TrackerError::invalid_workspace_path(std::move(reason))); };
    auto canonical = canonical_workspace_path(path);
    if (canonical) return fs::path(*canonical);
    std::error_code ec;
    // Only a path found not to exist goes on. One that exists, or whose existence cannot be told,
    // keeps the canonicalisation error instead of getting a constructed path.
    if (fs::exists(path, ec) || ec) return std::unexpected(std::move(canonical.error()));

    // A workspace that no longer exists: where its canonical form would be.
    std::string const given = path_text(path);
    if (!path.is_absolute()) return invalid(fmt::format("{} is not an absolute path", given));
    // ".." is resolved by text alone: /w/a/../b becomes /w/b, and /../b is refused for climbing
    // above the root.
    fs::path normal = "/";
    std::vector<fs::path> parts;
    for (auto const& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return invalid(fmt::format("{} escapes its filesystem root", given));
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    for (auto const& part : parts) normal /= part;

    std::vector<fs::path> missing;
    fs::path ancestor = normal;
    // Climbs to the nearest existing ancestor. For /w/gone/x with only /w present, missing becomes
    // x, gone; the last loop appends them in reverse, giving the canonical form of /w followed by
    // gone/x.
    for (;;) {
        if (fs::exists(ancestor, ec)) break;
        // The root is its own parent, so without this stop the climb could repeat forever.
        if (!ancestor.has_filename() || !ancestor.has_parent_path() || ancestor == ancestor.root_path())
            return invalid(fmt::format("{} has no existing directory ancestor", path_text(normal)));
        missing.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    fs::path base = fs::canonical(ancestor, ec);
    if (ec) return invalid(fmt::format("{} ({})", path_text(ancestor), os_error_text(ec)));
    // A file cannot hold the missing names, so /w/file/x is refused when /w/file is a regular
    // file.
    if (!fs::is_directory(base, ec)) return invalid(fmt::format("{} is not a directory", path_text(base)));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) base /= *it;
    return base;
}

}  // namespace ravel::pid_tracker
