/*
 * Keeps two mutex-guarded maps: the current turn of each session and the change epoch of each
 * workspace. Turn events pass through note_event, which lowercases the name, masks and bounds the
 * values, files them in the session's delta and hands out one snapshot when the turn first ends.
 * The ended delta stays readable until new activity replaces it, the session is forgotten or it is
 * evicted. WorkspaceEpochs counts changes and remembers whether the count can be relied on, so
 * that a caller can compare the epochs from before and after some work.
 */
#include "project_context/turn_accounting.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "process/redaction.h"
#include "project_context/evidence/normalize.h"

namespace ravel::project_context {

namespace {

constexpr std::size_t kTurnSessionLimit = 64;
constexpr std::size_t kTurnListLimit = 512;
constexpr std::size_t kIdentityChars = 200;

// Adds cleaned ids that the list lacks. Both the inputs examined and the entries held are capped
// at 512, so a long run of duplicates or blanks cannot keep the linear search going.
void push_ids(std::vector<std::string>& list, std::vector<std::string> const& texts) {
    std::size_t examined = 0;
    for (auto const& text : texts) {
        if (examined++ >= kTurnListLimit || list.size() >= kTurnListLimit) break;
        std::string id = safe_identity(text);
        // The comparison uses the cleaned id, so two texts that differ only in outer blanks or
        // beyond the character limit count as one.
        if (id.empty() || std::find(list.begin(), list.end(), id) != list.end()) continue;
        list.push_back(std::move(id));
    }
}

// Returns a view into the argument, which must therefore outlive the result. "phase:plan" gives
// "plan"; an unlisted phase gives none and thereby makes the event unrecognised.
std::optional<std::string_view> phase_of(std::string_view name) {
    if (!name.starts_with("phase:")) return std::nullopt;
    std::string_view const phase = name.substr(6);
    if (phase == "lookup" || phase == "impact" || phase == "plan" || phase == "verification") return phase;
    return std::nullopt;
}

bool recognised(std::string_view name) {
    // Lower-case names only, since note_event lowercases before asking. A name added here also
    // needs a branch in note_event, or its values are dropped while the event still counts as
    // recorded.
    static constexpr std::string_view kNames[] = {"read",     "edit",     "write",        "touched",
                                                  "plan",     "citation", "activity",     "fingerprint",
                                                  "verification", "turn_complete", "turn_interrupted"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) || phase_of(name).has_value();
}

}  // namespace

std::string normalize_outcome(std::optional<std::string_view> text) {
    if (!text) return "unavailable";
    // Trimming and lowercasing come first, so " Passed " gives "pass". "0" counts as a pass, but
    // "1" is in neither list and gives "unavailable", not "fail".
    std::string const lower = to_lower_ascii(trim(*text));
    for (std::string_view pass : {"pass", "passed", "success", "succeeded", "true", "ok", "0"})
        if (lower == pass) return "pass";
    for (std::string_view fail : {"fail", "failed", "failure", "error", "false"})
        if (lower == fail) return "fail";
    return "unavailable";
}

std::optional<std::string> safe_path(std::string_view text) {
    // An absolute path is refused rather than cut to a relative tail that
    // could name another file of the workspace.
    return evidence::relative_only(redact_secrets(text));
}

std::string safe_identity(std::string_view text) {
    // Masking runs on the whole text before the cut, so a secret lying across the limit is still
    // seen in one piece.
    std::string masked = redact_secrets(trim(text));
    // Cut after kIdentityChars characters, never inside one.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
        if ((static_cast<unsigned char>(masked[i]) & 0xC0) == 0x80) continue;
        // True at the first byte of character 201, and resizing to that index drops it. With 201
        // two-byte characters the cut falls at byte 400, which leaves 200 whole characters.
        if (chars++ == kIdentityChars) {
            masked.resize(i);
            break;
        }
    }
    return masked;
}

void push_paths(std::vector<std::string>& list, std::vector<std::string> const& paths) {
    for (auto const& path : paths) {
        if (list.size() >= kTurnListLimit) return;
        // Duplicates are judged by the masked relative form, the one that is stored. Refused paths
        // take up no room in the list.
        auto safe = safe_path(path);
        if (!safe || std::find(list.begin(), list.end(), *safe) != list.end()) continue;
        list.push_back(std::move(*safe));
    }
}

std::vector<std::string> TurnDelta::all_paths() const {
    std::vector<std::string> paths;
    // The order of the lists decides the order of the result: edits {a}, reads {b, a} and planned
    // {c} give a, b, c. The result has no cap of its own and can exceed 512 entries.
    for (auto const* list : {&edits, &touched, &reads, &planned})
        for (auto const& path : *list)
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    return paths;
}

// The caller must hold mutex_, also while it uses the returned reference, because another call may
// evict the entry.
TurnDelta& TurnAccounting::open(std::string const& session_id) {
    // Room is made only for a session not yet held; an existing one never pushes another out. The
    // victim is the first key in map order, not the oldest turn.
    if (deltas_.size() >= kTurnSessionLimit && !deltas_.contains(session_id)) deltas_.erase(deltas_.begin());
    auto [it, created] = deltas_.try_emplace(session_id);
    if (created) it->second.session_id = session_id;
    return it->second;
}

bool TurnAccounting::note_activity(std::string const& session_id) {
    if (trim(session_id).empty()) return false;
    std::lock_guard lock(mutex_);
    TurnDelta& delta = open(session_id);
    if (delta.outcome) delta = TurnDelta{.session_id = session_id};  // a new turn begins
    return true;
}

TurnEventResult TurnAccounting::note_event(std::string const& session_id, std::string_view raw_name,
                                           std::vector<std::string> const& values,
                                           std::optional<std::string> const& value, std::uint64_t now_ms) {
    TurnEventResult result;
    std::string const name = to_lower_ascii(trim(raw_name));
    if (trim(session_id).empty() || name.empty() || !recognised(name)) return result;
    bool const terminal = name == "turn_complete" || name == "turn_interrupted";

    std::lock_guard lock(mutex_);
    TurnDelta& delta = open(session_id);
    // An ordinary event after the end starts a fresh turn. A repeated terminal event does not, so
    // it meets the finalized flag below and yields no second snapshot.
    if (delta.outcome && !terminal) delta = TurnDelta{.session_id = session_id};
    // Phase events match no branch further down; their values are ignored and only the phase and
    // the event entry are kept.
    if (auto phase = phase_of(name); phase && delta.phases.size() < kTurnListLimit) delta.phases.emplace_back(*phase);
    if (delta.events.size() < kTurnListLimit) delta.events.push_back({name, now_ms});

    if (name == "read")
        push_paths(delta.reads, values);
    else if (name == "edit" || name == "write")
        push_paths(delta.edits, values);
    else if (name == "touched")
        push_paths(delta.touched, values);
    else if (name == "plan")
        push_paths(delta.planned, values);
    else if (name == "citation")
        push_ids(delta.citations, values);
    else if (name == "activity")
        push_ids(delta.activities, values);
    else if (name == "fingerprint") {
        if (!values.empty() && value && delta.path_fingerprints.size() < kTurnListLimit)
            if (auto path = safe_path(values.front())) {
                std::string fingerprint = safe_identity(*value);
                if (!fingerprint.empty()) delta.path_fingerprints.emplace_back(std::move(*path), std::move(fingerprint));
            }
    } else if (name == "verification") {
        if (!values.empty() && delta.verifications.size() < kTurnListLimit) {
            // The first value names the subject and the separate value carries the outcome.
            // Repeats are kept, so a failed run followed by a passing one leaves two entries.
            std::string subject = safe_identity(values.front());
            if (!subject.empty())
                delta.verifications.emplace_back(std::move(subject),
                                                 normalize_outcome(value ? std::optional<std::string_view>(*value)
                                                                         : std::nullopt));
        }
    } else if (terminal) {
        delta.outcome = name == "turn_complete" ? "completed" : "interrupted";
        // Has to precede the snapshot, which would otherwise miss the paths that arrive with the
        // terminal event.
        push_paths(delta.touched, values);
    }

    if (terminal && !delta.finalized) {
        // Set before the copy is made, so the snapshot's delta is marked finalized as well.
        delta.finalized = true;
        result.ended = TurnSnapshot{delta, delta.all_paths()};
    }
    result.recorded = true;
    return result;
}

std::optional<TurnDelta> TurnAccounting::delta(std::string const& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = deltas_.find(session_id);
    if (it == deltas_.end()) return std::nullopt;
    // A copy is returned because the entry may change or vanish once the lock is released.
    return it->second;
}

std::vector<std::string> TurnAccounting::citation_ids(std::string const& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = deltas_.find(session_id);
    return it == deltas_.end() ? std::vector<std::string>{} : it->second.citations;
}

void TurnAccounting::forget(std::string const& session_id) {
    std::lock_guard lock(mutex_);
    deltas_.erase(session_id);
}

void WorkspaceEpochs::track(std::string const& workspace_key) {
    if (trim(workspace_key).empty()) return;
    std::lock_guard lock(mutex_);
    // try_emplace leaves a known workspace alone, so tracking it again resets neither its epoch
    // nor its reliability.
    epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true});
}

void WorkspaceEpochs::bump(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    if (auto it = epochs_.find(workspace_key); it != epochs_.end()) ++it->second.epoch;
}

std::optional<WorkspaceEpoch> WorkspaceEpochs::epoch(std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    auto it = epochs_.find(workspace_key);
    if (it == epochs_.end()) return std::nullopt;
    return it->second;
}

void WorkspaceEpochs::mark_unreliable(std::string const& workspace_key) {
    if (trim(workspace_key).empty()) return;
    std::lock_guard lock(mutex_);
    // A workspace not yet seen is created at epoch 1 and marked at once, so the doubt is not lost
    // when it arrives before track.
    epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true}).first->second.reliable = false;
}

void WorkspaceEpochs::mark_reconciled(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    auto& entry = epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true}).first->second;
    // Epoch 0 is kept out of the map because turn_events.cpp uses 0 for "no reliable epoch".
    if (entry.epoch == 0) entry.epoch = 1;
    entry.reliable = true;
}

void WorkspaceEpochs::advance(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    // A missing entry starts at 1 and is then counted up, so the first batch for an unseen
    // workspace leaves epoch 2. bump, by contrast, ignores unseen workspaces.
    auto& entry = epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true}).first->second;
    if (entry.epoch < std::numeric_limits<std::uint64_t>::max()) ++entry.epoch;
}

void WorkspaceEpochs::forget(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    // Tracking the workspace again later starts over at epoch 1.
    epochs_.erase(workspace_key);
}

void WorkspaceEpochs::clear() {
    std::lock_guard lock(mutex_);
    epochs_.clear();
}

}  // namespace ravel::project_context
