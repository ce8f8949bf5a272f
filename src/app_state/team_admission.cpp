/*
 * Decides whether a Team worker session may write a given set of files. The approval first settles
 * which run the session belongs to, comparing the in-memory binding with the stored one, then has
 * the base lease checked, and last tests each path against the workspace and, in strict mode,
 * against the claims. The lease check compares git's state with the recorded plan only when the
 * assignment has no lease yet, and stores the outcome. A failed lookup for a known worker ends in
 * a refusal with a reason.
 */
#include "app_state/team_admission.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/random.h"
#include "core/text.h"
#include "storage/team_events.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/read.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

std::string display(fs::path const& p) { return utf8_lossy(p.native()); }

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// An assignment in one of these states lets its worker write; with any other status the task is
// passed over when the worker's assignment is looked up.
bool is_active_assignment(std::string_view status) {
    return status == "assigned" || status == "in_progress" || status == "awaiting_verification";
}

TeamFileApproval refuse(std::string const& run_id, std::string reason) { return {run_id, std::move(reason), false}; }

// Splits one dirty entry into the names it stands for: both sides of a
// rename "old -> new" (trimmed), else the entry itself.
std::vector<std::string> dirty_entry_names(std::string const& entry) {
    // "src/a.c -> lib/b.c" gives "src/a.c" and "lib/b.c", so a rename is judged at both places.
    // Without an arrow the entry is kept untrimmed, with only its backslashes turned.
    constexpr std::string_view kArrow = " -> ";
    auto at = entry.find(kArrow);
    if (at == std::string::npos) return {slashes(entry)};
    std::string_view const text = entry;
    return {slashes(std::string(trim(text.substr(0, at)))), slashes(std::string(trim(text.substr(at + kArrow.size()))))};
}

}  // namespace

// An empty claim list matches nothing, which the dirty-path check relies on for workers without
// claims.
bool TeamWriteAdmission::any_match(std::vector<TeamClaimRow const*> const& claims, std::string_view path) const {
    return std::any_of(claims.begin(), claims.end(), [&](TeamClaimRow const* c) { return match_glob_(c->path_glob, path); });
}

void TeamWriteAdmission::write_event(std::string const& run_id, std::string const& session_id, std::string const& kind,
                                     std::int64_t assignment_generation, std::int64_t base_generation,
                                     std::optional<std::string> const& reason) {
    Json payload = Json::object();
    payload["assignmentGeneration"] = assignment_generation;
    payload["baseGeneration"] = base_generation;
    if (reason) payload["reason"] = *reason;
    // Best effort: the lease decision stands whether or not the event is kept.
    (void)store_.insert_team_event(storage::new_team_event_id(), run_id, unix_millis(), kind, session_id,
                                   dump_json(payload));
}

// No value means the session is not a Team worker and this check has no say; a returned approval
// carries either the grant or the refusal. Once either source ties the session to a run, every
// failure on the way is a refusal.
std::optional<TeamFileApproval> TeamWriteAdmission::strict_team_file_approval(std::string const& session_id,
                                                                              std::vector<std::string> const& paths) {
    // The run id is copied out inside the read callback, so nothing refers into the shared map
    // afterwards.
    std::optional<std::string> const bound = state_.team_worker_bindings.read(
        [&](auto const& bindings) -> std::optional<std::string> {
            auto it = bindings.find(session_id);
            if (it == bindings.end()) return std::nullopt;
            return it->second;
        });

    auto membership = store_.session_team_info(session_id);
    if (!membership) {
        std::string const error = membership.error().message();
        spdlog::warn("[team approval] cannot inspect session binding: {}", error);
        // With the store unreadable, the in-memory binding alone tells a worker from an ordinary
        // session: a bound one is refused, an unbound one is left to the caller.
        if (!bound) return std::nullopt;
        return refuse(*bound, fmt::format("Team worker binding is unavailable: {}", error));
    }
    std::optional<SessionTeamInfo> const& info = *membership;
    bool const is_worker = info && info->team_run_id && info->team_role && *info->team_role == "worker";
    if (!is_worker) {
        if (!bound) return std::nullopt;
        return refuse(*bound, "The Team worker's durable binding is missing or inconsistent");
    }
    std::string const run_id = *info->team_run_id;
    if (bound && *bound != run_id) {
        return refuse(*bound, fmt::format("The Team worker binding changed from run {} to {}", *bound, run_id));
    }
    // Done only after the two sources are known to agree or memory had no entry; binding earlier
    // would hide a changed run.
    state_.bind_team_worker(session_id, run_id);

    auto run_row = store_.get_team_run(run_id);
    if (!run_row) return refuse(run_id, fmt::format("Team run metadata is unavailable: {}", run_row.error().message()));
    if (!*run_row) return refuse(run_id, "Team run metadata is missing");
    TeamRunRow const& run = **run_row;
    if (run.mode != "strict" && run.mode != "advisory") {
        return refuse(run_id, fmt::format("Team run mode `{}` is invalid; worker writes fail closed", run.mode));
    }
    // Without this an empty list would skip the loops below and come out approved.
    if (paths.empty()) return refuse(run_id, "Codex did not identify a file path for this write");

    // Runs before any path is looked at, so the lease may be validated or invalidated even when a
    // path is refused afterwards.
    if (auto base = validate_team_first_write_base(run, session_id); !base) return refuse(run_id, base.error());

    fs::path const workspace = run.workspace_path;
    // Advisory mode asks only that each path lies in the workspace; who claims it plays no part in
    // this decision.
    if (run.mode == "advisory") {
        for (auto const& path : paths) {
            auto relative = strict_team_workspace_relative_path(workspace, path);
            if (!relative) return refuse(run_id, relative.error());
        }
        return TeamFileApproval{run_id, "Every file is inside the Team workspace and the base lease is current", true};
    }

    auto claims = store_.list_team_claims(run_id, true);
    if (!claims) return refuse(run_id, fmt::format("Team claims are unavailable: {}", claims.error().message()));
    for (auto const& path : paths) {
        auto relative = strict_team_workspace_relative_path(workspace, path);
        if (!relative) return refuse(run_id, relative.error());
        std::string const& p = *relative;
        // The session's own claims are tried first, so where its glob overlaps another member's
        // the write is allowed.
        bool const own = std::any_of(claims->begin(), claims->end(), [&](TeamClaimRow const& c) {
            return c.session_id == session_id && match_glob_(c.path_glob, p);
        });
        if (own) continue;
        // The outcome is a refusal either way; this search only finds the member and task to name
        // in the message.
        auto holder = std::find_if(claims->begin(), claims->end(),
                                   [&](TeamClaimRow const& c) { return match_glob_(c.path_glob, p); });
        if (holder != claims->end()) {
            return refuse(run_id,
                          fmt::format("`{}` belongs to Team member {} (task {})", p, holder->session_id, holder->task_id));
        }
        return refuse(run_id, fmt::format("`{}` is not claimed in STRICT mode", p));
    }
    return TeamFileApproval{run_id, "Every file is inside this worker's active Team claim", true};
}

// Success means the worker holds a validated lease for the current base generation, either from an
// earlier write or gained here. The order matters: admission and base state come first, then the
// active task, because its assignment generation is part of the lease's key.
std::expected<void, std::string> TeamWriteAdmission::validate_team_first_write_base(TeamRunRow const& run,
                                                                                   std::string const& session_id) {
    using Fail = std::unexpected<std::string>;

    auto control_row = store_.get_team_run_control(run.id);
    if (!control_row) return Fail(fmt::format("Team base control is unavailable: {}", control_row.error().message()));
    if (!*control_row) return Fail("Team base control is missing");
    TeamRunControlRow const& control = **control_row;
    if (control.admission_state != "open") {
        return Fail(fmt::format("Team admission is {}; implementation is fenced", control.admission_state));
    }
    if (control.base_state != "valid") {
        return Fail(fmt::format("Team base generation {} is {}; replan before implementation", control.base_generation,
                                control.base_state));
    }

    auto tasks = store_.list_team_tasks(run.id);
    if (!tasks) return Fail(fmt::format("Team tasks are unavailable: {}", tasks.error().message()));
    auto task_it = std::find_if(tasks->begin(), tasks->end(), [&](TeamTaskRow const& t) {
        return t.assigned_session_id == session_id && is_active_assignment(t.status);
    });
    if (task_it == tasks->end()) return Fail("Team worker has no active assignment generation");
    TeamTaskRow const task = *task_it;

    auto lease = store_.get_team_write_lease(run.id, session_id, task.assignment_generation);
    if (!lease) return Fail(fmt::format("Team write lease is unavailable: {}", lease.error().message()));
    // An existing lease settles the matter without asking git again, so changes made by the worker
    // after its first write do not count as a stale base. A lease validated for base generation 3
    // is refused once the control row says 4.
    if (*lease) {
        TeamWriteLeaseRow const& l = **lease;
        if (l.state == "validated" && l.base_generation == control.base_generation) return {};
        return Fail(l.reason.value_or("The Team write lease was invalidated"));
    }

    // The assignment's first write: prove the base now.
    auto stale_reason = [&]() -> std::expected<std::optional<std::string>, std::string> {
        // Three outcomes leave this lambda: an error when the base could not be checked, a text
        // when it is stale, and an empty optional when it still holds. Only the last two touch the
        // lease; after an error the next attempt checks again.
        if (!control.base_head) return std::unexpected(std::string("Team base HEAD is missing; replan before implementation"));
        auto head = git_.run_git(run.workspace_path, {"rev-parse", "HEAD"});
        if (!head) return std::unexpected(fmt::format("Team base HEAD cannot be inspected: {}", head.error()));
        if (*head != *control.base_head) {
            return fmt::format("STALE_BASE: HEAD moved from {} to {} after planning", *control.base_head, *head);
        }
        auto parsed = parse_json(control.base_dirty_paths_json);
        if (!parsed) return std::unexpected(fmt::format("Team dirty-base record is malformed: {}", parsed.error().message));
        auto recorded_list = json::read<std::vector<std::string>>(*parsed);
        if (!recorded_list) return std::unexpected(fmt::format("Team dirty-base record is malformed: {}", recorded_list.error()));
        std::unordered_set<std::string> recorded;
        // Recorded and current names both go through the same slash conversion, since they are
        // compared as exact strings.
        for (auto const& p : *recorded_list) recorded.insert(slashes(p));

        auto dirty = git_.workspace_dirty_paths(run.workspace_path);
        if (!dirty) return std::unexpected(fmt::format("Team dirty tree cannot be inspected: {}", dirty.error()));
        auto claims = store_.list_team_claims(run.id, true);
        if (!claims) return std::unexpected(fmt::format("Team claims are unavailable: {}", claims.error().message()));
        // The pointers lead into the claims list above, which must stay alive and unchanged while
        // they are used.
        std::vector<TeamClaimRow const*> own, others;
        for (auto const& c : *claims) {
            if (c.session_id == session_id) {
                // This session's claims for another task or an older assignment go into neither
                // list, so they neither protect a change nor excuse it.
                if (c.task_id == task.id && c.generation == task.assignment_generation) own.push_back(&c);
            } else {
                others.push_back(&c);
            }
        }
        for (auto const& entry : *dirty) {
            for (auto const& name : dirty_entry_names(entry)) {
                // Paths that were already dirty when the plan was recorded are part of the base.
                // The comparison is by name only, so further edits to such a file are not noticed
                // here.
                if (recorded.contains(name)) continue;
                // A change inside another member's claim is that member's work.
                bool const tolerated = !any_match(own, name) && any_match(others, name);
                if (!tolerated) {
                    return fmt::format("STALE_BASE: `{}` changed after planning and before this worker's first write",
                                       name);
                }
            }
        }
        return std::optional<std::string>{};
    }();
    if (!stale_reason) return Fail(stale_reason.error());

    if (!*stale_reason) {
        // The generation passed is the one read before the git checks, so a false result is
        // reported as the base having changed in the meantime.
        auto validated = store_.validate_team_write_lease(run.id, session_id, task.assignment_generation,
                                                          control.base_generation, unix_millis());
        if (!validated) return Fail(fmt::format("Could not validate Team write lease: {}", validated.error().message()));
        if (!*validated) return Fail("Team base changed while the first-write lease was being validated");
        write_event(run.id, session_id, "first_write_base_validated", task.assignment_generation,
                    control.base_generation, std::nullopt);
        return {};
    }

    std::string const& reason = **stale_reason;
    auto invalidated = store_.invalidate_team_write_lease(run.id, session_id, task.assignment_generation,
                                                          control.base_generation, reason, unix_millis());
    if (!invalidated) {
        return Fail(fmt::format("Could not invalidate stale Team base: {}", invalidated.error().message()));
    }
    // Recorded only after the store call succeeded; the caller gets the same reason text that was
    // stored with the lease.
    write_event(run.id, session_id, "stale_base_detected", task.assignment_generation, control.base_generation, reason);
    return Fail(reason);
}

// Returns the target's path below the workspace with forward slashes, or the reason it is refused.
// The target need not exist: the part that does is resolved on disk and the missing names are
// added back before the containment test.
std::expected<std::string, std::string> strict_team_workspace_relative_path(fs::path const& workspace,
                                                                            std::string const& target) {
    using Fail = std::unexpected<std::string>;

    std::error_code ec;
    // The root must be in resolved form, because it is compared name by name with a resolved
    // target further down.
    fs::path const root = fs::canonical(workspace, ec);
    if (ec) return Fail(fmt::format("Team workspace is unavailable: {}", os_error_text(ec)));
    if (!fs::is_directory(root, ec)) return Fail("Team workspace is not a directory");
    if (target.empty()) return Fail("write target is empty");

    fs::path const target_path = target;
    // A relative target is taken from the workspace root, not from the process's current
    // directory.
    fs::path const candidate = target_path.is_absolute() ? target_path : root / target_path;

    // Lexical normalisation: "." goes, ".." removes the last name.
    fs::path normal = candidate.root_path();
    std::vector<fs::path> names;
    for (auto const& part : candidate.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // More ".." than names is refused instead of stopping at the root: "/a/../../b" fails
            // at the second "..".
            if (names.empty()) return Fail(fmt::format("`{}` escapes its filesystem root", display(candidate)));
            names.pop_back();
            continue;
        }
        names.push_back(part);
    }
    for (auto const& n : names) normal /= n;

    // The deepest path that exists, inspected without following a final link.
    fs::path probe = normal;
    std::vector<fs::path> missing;  // innermost first
    for (;;) {
        struct stat st{};
        if (::lstat(probe.c_str(), &st) != 0) {
            int const err = errno;
            // Only a missing name or a non-directory on the way allows the climb to the parent.
            // Other errors, such as denied permission, leave the path's nature unknown and refuse
            // it.
            if (err != ENOENT && err != ENOTDIR) {
                return Fail(fmt::format("cannot inspect `{}` safely: {}", display(probe), os_error_text(err)));
            }
            // Ends the climb when no parent is left to try, which also keeps the loop finite.
            if (!probe.has_filename() || !probe.has_parent_path() || probe == probe.root_path()) {
                return Fail(fmt::format("`{}` has no existing filesystem ancestor", display(normal)));
            }
            missing.push_back(probe.filename());
            probe = probe.parent_path();
            continue;
        }
        // This sees a link only at the deepest existing path, dangling ones included, as lstat
        // does not follow it. Links higher up are resolved by canonical below, and the containment
        // test then judges the real location.
        if (S_ISLNK(st.st_mode)) return Fail(fmt::format("`{}` traverses a symlink or reparse point", display(probe)));
        // Applies only when the target itself exists. A second hard link means the same content is
        // reachable under another name, which a path test cannot see.
        if (missing.empty() && S_ISREG(st.st_mode) && st.st_nlink >= 2) {
            return Fail(fmt::format("`{}` has multiple hard-link identities", display(normal)));
        }
        break;
    }

    fs::path resolved = fs::canonical(probe, ec);
    if (ec) return Fail(fmt::format("cannot resolve `{}`: {}", display(probe), os_error_text(ec)));
    if (!missing.empty()) {
        // For "notes.txt/x", where notes.txt is a file, the climb stops at notes.txt and the
        // target is refused here.
        if (!fs::is_directory(resolved, ec)) {
            return Fail(fmt::format("`{}` descends through a non-directory path", display(normal)));
        }
        // The names were collected from the innermost outwards, so they are appended in reverse:
        // "b.c" then "new" becomes "new/b.c".
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    }

    // Compares whole path components, so "/w/team2/a" does not pass for "/w/team" as a plain
    // string prefix would. For "/w/team/src/a.c" the root is used up and "src", "a.c" remain.
    auto [root_end, resolved_at] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (root_end != root.end()) return Fail(fmt::format("write target `{}` resolves outside the Team workspace", target));
    // Nothing remains after the root, so the target is the workspace folder itself; the relative
    // path would be empty.
    if (resolved_at == resolved.end()) return Fail("the Team workspace root cannot be a STRICT write target");

    fs::path relative;
    for (auto it = resolved_at; it != resolved.end(); ++it) relative /= *it;
    return slashes(utf8_lossy(relative.generic_string()));
}

}  // namespace ravel
