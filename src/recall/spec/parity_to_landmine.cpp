/*
 * Turns a failed parity check into a landmine note when its detail text points to a missing or
 * stubbed handler. landmine_from_fail builds the full note first, then lets harvester::decide
 * choose between updating a note that already covers the problem, replacing an older one or adding
 * a new one. In each case the vault file is written before the index row, so the index takes in
 * what the vault already holds. The returned variant tells which case applied, and debug_text
 * prints it.
 */
#include "recall/spec/parity_to_landmine.h"

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/text.h"
#include "recall/harvester/dedupe.h"
#include "recall/index/index_recovery.h"
#include "recall/index/index_store.h"
#include "recall/spec/spec_to_note.h"
#include "recall/vault/calendar.h"
#include "recall/vault/vault.h"

namespace ravel::recall::spec {

namespace {

// "parity-" and the UTC time as fourteen digits, with nine digits of
// nanoseconds when asked.
std::string parity_stamp(std::chrono::system_clock::time_point now, bool nanos) {
    // Cutting to whole seconds keeps a fraction out of the %S field. Rounding down also keeps the
    // remainder between 0 and 999999999, which fits the nine padded digits: 7 ns after 2024-01-02
    // 03:04:05 gives "parity-20240102030405000000007".
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now);
    std::string stamp = fmt::format("parity-{:%Y%m%d%H%M%S}", seconds);
    if (nanos)
        stamp += fmt::format("{:09}", std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count());
    return stamp;
}

fs::path vault_relative(Vault const& vault, fs::path const& written) {
    // Works on the path text alone, without touching the disk. A file outside the root, or one
    // with no relative form, keeps the path it was written under. The test for an empty path must
    // come first, since there is no first element to look at then.
    fs::path relative = written.lexically_relative(vault.root());
    if (relative.empty() || *relative.begin() == "..") return written;
    return relative;
}

}  // namespace

// The markers are matched against lowercased text and so must be lowercase themselves. "stub-free"
// overrules them all, even when another marker is present. "returns 501" needs its own entry
// because "return 501" does not occur in it.
bool is_stub_marker(std::string_view detail) {
    std::string const lower = to_lower_ascii(detail);
    if (lower.find("stub-free") != std::string::npos) return false;
    for (std::string_view marker : {"does not reference", "has not been implemented", "notimplemented", "todo: implement",
                                    "unknown action", "return 501", "returns 501", "has a stub", "is a stub", "# stub",
                                    "missing handler", "no handler"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

RecallResult<LandmineOutcome> landmine_from_fail(Database& db, std::string_view project_root, ParityFail const& fail) {
    // Decided before the vault is opened, so an unrelated failure leaves neither a folder nor an
    // index row behind.
    if (!is_stub_marker(fail.detail)) return LandmineSkipped{};
    fs::path const folder = fs::path(std::string(project_root)) / ".recall";
    auto const vault = TRY(Vault::open_or_create(folder));
    std::int64_t const vault_id = TRY(index::ensure_vault_row(db, project_root, folder, false));
    // Only the word "stub" picks the wording: "has a stub" gives the stub title, while "returns
    // 501" gives the one about no handler. The id is derived from the title, so the two wordings
    // do not share one.
    bool const stub = to_lower_ascii(fail.detail).find("stub") != std::string::npos;
    std::string const title = stub ? fmt::format("Cross-system action `{}` has a stub handler", fail.action)
                                   : fmt::format("Cross-system action `{}` has no handler", fail.action);
    auto const now = std::chrono::system_clock::now();
    Note note;
    note.id = spec_slug("", title);
    note.note_type = NoteType::Landmine;
    note.status = Status::Active;
    note.trust = Trust::High;
    note.discovered = note.last_verified = today_utc();
    for (auto const& caller : fail.caller_paths) {
        std::string const trimmed(trim(caller));
        // Blank and repeated callers are left out of the source paths, though the body below lists
        // the callers as they came.
        if (!trimmed.empty() && std::find(note.source_paths.begin(), note.source_paths.end(), trimmed) == note.source_paths.end())
            note.source_paths.push_back(trimmed);
    }
    std::string const handler(trim(fail.handler_path));
    // A handler that is also a caller is not listed twice.
    if (!handler.empty() && std::find(note.source_paths.begin(), note.source_paths.end(), handler) == note.source_paths.end())
        note.source_paths.push_back(handler);
    // Both stamps come from the same time point, so the one stored here is the one given to decide
    // plus nine more digits.
    note.prior_occurrences = {PriorOccurrence{parity_stamp(now, true), note.discovered, std::string(fail.handler_path)}};
    note.tags = {"parity-fail", "cross-system"};
    note.title = title;
    std::vector<std::string> quoted;
    for (auto const& caller : fail.caller_paths) quoted.push_back(fmt::format("`{}`", caller));
    note.body = fmt::format(
        "## What the parity check found\n\n{}\n\n## Future trigger\n\nAny spec touching the caller or handler path must "
        "verify that action `{}` is wired end-to-end. Caller paths: {}; handler path: `{}`.\n",
        fail.detail, fail.action, quoted.empty() ? std::string("(none)") : join(quoted, ", "), fail.handler_path);

    auto const decision = TRY(harvester::decide(db, vault, vault_id, note, parity_stamp(now, false),
                                                std::string(fail.handler_path)));
    // Lives until the function returns, so the writes and index updates of all three branches fall
    // within its lifetime.
    index::IndexChangeMark const mark(vault);
    // The existing note is updated and indexed again under its own path. The note built above is
    // not written, and the outcome carries the id of the existing one.
    if (auto const* recurrence = std::get_if<harvester::Recurrence>(&decision)) {
        fs::path const path(recurrence->file_path);
        auto const updated = TRY(harvester::apply_recurrence(vault, path, recurrence->occurrence,
                                                             recurrence->escalate_severity));
        TRY(index::ingest_note(db, vault_id, updated, path));
        return LandmineRecurrence{updated.id, recurrence->escalate_severity};
    }
    if (auto const* supersede = std::get_if<harvester::Supersede>(&decision)) {
        fs::path const path(supersede->file_path);
        TRY(harvester::apply_supersede(vault, path));
        // Read back after the change, so that the index receives the old note in its superseded
        // state.
        auto const old_note = TRY(vault.read_note(path));
        TRY(index::ingest_note(db, vault_id, old_note.note, path));
        // The link must be added before the write below, so that both the file and the index carry
        // it.
        note.links.push_back(fmt::format("[[{}]]", supersede->note_id));
        fs::path const written = TRY(vault.write_note(note));
        TRY(index::ingest_note(db, vault_id, note, vault_relative(vault, written)));
        return LandmineSuperseded{supersede->note_id, note.id};
    }
    fs::path const written = TRY(vault.write_note(note));
    TRY(index::ingest_note(db, vault_id, note, vault_relative(vault, written)));
    return LandmineCreated{note.id};
}

std::string debug_text(LandmineOutcome const& outcome) {
    // A doubled brace prints as one, giving for example Created { note_id: "x" }. The final return
    // serves the remaining alternative, so a type added to the variant would print "Skipped" until
    // it gets its own branch.
    return std::visit(
        [](auto const& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, LandmineCreated>) return fmt::format("Created {{ note_id: \"{}\" }}", v.note_id);
            if constexpr (std::is_same_v<V, LandmineRecurrence>)
                return fmt::format("Recurrence {{ note_id: \"{}\", bumped_to_recurring: {} }}", v.note_id,
                                   v.bumped_to_recurring);
            if constexpr (std::is_same_v<V, LandmineSuperseded>)
                return fmt::format("Superseded {{ old_note_id: \"{}\", new_note_id: \"{}\" }}", v.old_note_id,
                                   v.new_note_id);
            return "Skipped";
        },
        outcome);
}

}  // namespace ravel::recall::spec
