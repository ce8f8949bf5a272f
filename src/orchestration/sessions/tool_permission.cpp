/*
 * Decides whether a managed session may run a tool call, from its durable marker, its live owner
 * and the runtime frozen for its step. The evaluator checks the marker, takes the session's
 * teardown lock and the run's effect fence, checks the marker again and only then applies the tool
 * rules. For tools that touch files it collects the paths named in the input and tests each
 * against the frozen roots, lexically, for symbolic links and in canonical form. An allowed call
 * carries the locks away in its lease; other outcomes drop them on return.
 */
#include "orchestration/sessions/tool_permission.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/sessions/frozen_runtime.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/sessions/owner_read.h"
#include "session/lock_ranks.h"
#include "storage/orchestration_managed_marker.h"
#include "storage/orchestration_ownership.h"

namespace ravel::orchestration_sessions {

namespace fs = std::filesystem;

namespace {

inline constexpr auto kPolicyAttestationWait = std::chrono::seconds(3);

bool is_write_tool(std::string_view tool) { return tool == "Write" || tool == "Edit" || tool == "NotebookEdit"; }
// These tools may omit a path, in which case the call is accepted without one; other path-checked
// tools are refused when they name none.
bool is_pathless_tool(std::string_view tool) {
    return tool == "LS" || tool == "Glob" || tool == "Grep" || tool == "ListDirectory";
}

// The strings under the given keys, at the top level and inside rawInput and
// locations (objects or arrays, at any depth).
void gather(Json const& value, std::initializer_list<std::string_view> keys, std::vector<std::string>& out, bool nested) {
    // Arrays are walked item by item, while objects are entered only through rawInput and
    // locations. For {"path":"a","rawInput":{"cwd":" b "}} the result is "a", "b"; blank strings
    // are dropped and duplicates are kept.
    if (value.is_array()) {
        for (Json const& item : value) gather(item, keys, out, nested);
        return;
    }
    if (!value.is_object()) return;
    for (std::string_view key : keys)
        if (auto it = value.find(std::string(key)); it != value.end() && it->is_string()) {
            std::string_view const text = trim(it->get_ref<std::string const&>());
            if (!text.empty()) out.emplace_back(text);
        }
    for (std::string_view key : {"rawInput", "locations"})
        if (auto it = value.find(std::string(key)); it != value.end()) gather(*it, keys, out, true);
    (void)nested;
}

// Every "pattern" at the top level and inside rawInput and locations: its
// trimmed text, or none when it is blank or not text.
void gather_patterns(Json const& value, std::vector<std::optional<std::string>>& out) {
    if (value.is_array()) {
        for (Json const& item : value) gather_patterns(item, out);
        return;
    }
    if (!value.is_object()) return;
    if (auto it = value.find("pattern"); it != value.end()) {
        std::string_view const text = it->is_string() ? trim(it->get_ref<std::string const&>()) : std::string_view();
        // A blank or non-text pattern is kept as an empty optional instead of being skipped, so
        // the caller can refuse the call because of it.
        out.push_back(text.empty() ? std::nullopt : std::optional<std::string>(text));
    }
    for (std::string_view key : {"rawInput", "locations"})
        if (auto it = value.find(std::string(key)); it != value.end()) gather_patterns(*it, out);
}

// Compares whole components: "a/../b" matches, while a file named "a..b" does not.
bool has_parent_component(fs::path const& p) {
    for (auto const& part : p)
        if (part == "..") return true;
    return false;
}

// A relative glob pattern (and every alternative of it) that cannot leave
// the workspace.
bool relative_glob(std::string pattern) {
    // Treats backslashes as separators, so that "..\x" and "\\host" are judged like their
    // forward-slash forms.
    for (char& c : pattern)
        if (c == '\\') c = '/';
    // Catches rooted paths, home shortcuts and drive prefixes such as "C:" in the second position.
    auto bad_start = [](std::string_view s) {
        return s.starts_with('/') || s.starts_with('~') || (s.size() >= 2 && s[1] == ':');
    };
    if (bad_start(pattern)) return false;
    // Each alternative can start a path of its own: in "{src,/etc}" the text after the comma
    // begins with a slash, so the whole pattern is refused.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if ((pattern[i] == '{' || pattern[i] == '|' || pattern[i] == '(' || pattern[i] == ',') &&
            bad_start(std::string_view(pattern).substr(i + 1)))
            return false;
    std::size_t start = 0;
    // Runs one step past the last character so that the final segment is checked too. Two dots
    // anywhere in a segment refuse the pattern, so "{..,lib}/x" fails, and so does the harmless
    // "a..b".
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern[i] != '/') continue;
        if (std::string_view(pattern).substr(start, i - start).find("..") != std::string_view::npos) return false;
        start = i + 1;
    }
    return true;
}

// Compares component by component, so /w/app2 is not under /w/app; the root itself counts as
// under. This is text only and resolves no links.
bool lexically_under(fs::path const& path, fs::path const& root) {
    auto p = path.lexically_normal();
    auto r = root.lexically_normal();
    auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    // A root written as "/w/app/" ends in an empty component that "/w/app/src" lacks. That one
    // leftover is tolerated, so a trailing slash makes no difference.
    return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

}  // namespace

// The root itself is not inspected, only what lies below it. Normalizing removes ".." before the
// walk, so callers reject parent components beforehand; otherwise a link passed through and left
// again would go unseen.
std::expected<void, std::string> reject_managed_link_components_below(fs::path const& root, fs::path const& path) {
    if (!lexically_under(path, root))
        return std::unexpected(std::string("managed tool path is not lexically rooted in its frozen workspace"));
    fs::path current = root;
    fs::path const relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    for (auto const& part : relative) {
        if (part.empty() || part == ".") continue;
        current /= part;
        std::error_code ec;
        // symlink_status looks at the component itself instead of following it, which is what
        // makes a link visible here.
        auto status = fs::symlink_status(current, ec);
        if (ec) {
            // Absence can show up as an error code or as a not-found status; both end the walk,
            // since nothing below a missing component can exist.
            if (ec == std::errc::no_such_file_or_directory) return {};
            return std::unexpected(fmt::format("cannot inspect managed tool path component {}: {}", current.string(), ec.message()));
        }
        if (!fs::exists(status)) return {};
        if (fs::is_symlink(status))
            return std::unexpected(fmt::format("managed tool path contains a symlink or reparse component at {}", current.string()));
    }
    return {};
}

// Lets a file that is yet to be created be compared with canonical roots. With only /w existing,
// /w/new/f.txt collects "f.txt" and "new", then appends them in reverse to the canonical form of
// /w.
std::expected<fs::path, std::string> canonicalize_managed_candidate(fs::path const& path) {
    if (has_parent_component(path)) return std::unexpected(std::string("managed tool paths cannot contain parent traversal"));
    std::error_code ec;
    if (fs::exists(path, ec)) {
        auto canonical = fs::canonical(path, ec);
        if (ec) return std::unexpected(fmt::format("cannot canonicalize managed tool path: {}", ec.message()));
        return canonical;
    }
    fs::path ancestor = path;
    std::vector<fs::path> missing;
    while (!ancestor.empty() && !fs::exists(ancestor, ec)) {
        // The parent of a filesystem root is that root again, so without this stop the loop would
        // never end when the root does not exist.
        if (!ancestor.has_relative_path()) break;
        missing.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    if (ancestor.empty() || !fs::exists(ancestor, ec))
        return std::unexpected(std::string("managed tool path has no existing ancestor"));
    auto canonical = fs::canonical(ancestor, ec);
    if (ec) return std::unexpected(fmt::format("cannot canonicalize managed tool ancestor: {}", ec.message()));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
    return canonical;
}

// False means the call is out of bounds and should be denied; an error means the question could
// not be answered. One bad path refuses the whole call.
std::expected<bool, std::string> managed_tool_paths_are_scoped(FrozenManagedRuntime const& runtime,
                                                               std::string_view tool, std::optional<Json> const& input) {
    if (tool == "Glob" && input) {
        std::vector<std::optional<std::string>> patterns;
        gather_patterns(*input, patterns);
        // A Glob input must contain a pattern, and each one found must be relative, because the
        // pattern can reach files that no path field mentions.
        if (patterns.empty()) return false;
        for (auto const& pattern : patterns)
            if (!pattern || !relative_glob(*pattern)) return false;
    }
    std::error_code ec;
    fs::path const project = fs::canonical(runtime.project_root, ec);
    if (ec) return std::unexpected(fmt::format("cannot canonicalize frozen project root: {}", ec.message()));
    std::optional<fs::path> worktree;
    if (runtime.worktree) {
        worktree = fs::canonical(*runtime.worktree, ec);
        if (ec) return std::unexpected(fmt::format("cannot canonicalize frozen worktree root: {}", ec.message()));
    }
    bool const write = is_write_tool(tool);
    std::vector<fs::path> roots;
    std::vector<fs::path> canonical_roots;
    std::optional<std::set<std::string>> scope;
    if (write) {
        if (runtime.isolation == "worktree" && !worktree)
            return std::unexpected(std::string("managed worktree writer has no execution checkout"));
        // With a worktree, writes are confined to it and the project root is off limits; reads may
        // use either.
        fs::path const checkout = worktree ? *worktree : project;
        canonical_roots = {checkout};
        // The checkout as stored and as resolved, so a path written through
        // either form is recognised.
        roots = {fs::path(worktree ? *runtime.worktree : runtime.project_root), checkout};
        // An absent scope allows the whole checkout, while a present but empty one allows no write
        // at all.
        if (runtime.write_scope) {
            scope.emplace();
            for (std::string const& entry : *runtime.write_scope) {
                fs::path const relative(entry);
                if (relative.is_absolute() || has_parent_component(relative))
                    return std::unexpected(std::string("frozen managed writeScope contains an invalid path"));
                fs::path const joined = checkout / relative;
                TRY(reject_managed_link_components_below(checkout, joined));
                // Entries are resolved the same way as the tool's paths below, so the two can be
                // compared as strings. The match is exact: "src/a.cpp" permits that file only, and
                // "src" does not cover the files inside it.
                scope->insert(utf8_lossy(TRY(canonicalize_managed_candidate(joined)).string()));
            }
        }
    } else {
        roots.emplace_back(runtime.project_root);
        canonical_roots.push_back(project);
        if (worktree) {
            roots.emplace_back(*runtime.worktree);
            canonical_roots.push_back(*worktree);
        }
        roots.insert(roots.end(), canonical_roots.begin(), canonical_roots.end());
    }

    std::vector<std::string> paths;
    if (input)
        gather(*input, {"file_path", "filePath", "notebook_path", "notebookPath", "path", "directory", "cwd"}, paths, false);
    if (paths.empty()) return is_pathless_tool(tool);
    for (std::string const& text : paths) {
        fs::path candidate(text);
        if (has_parent_component(candidate)) return false;
        // Relative paths are resolved against the frozen workspace, not against this process's
        // working directory.
        if (candidate.is_relative()) candidate = (worktree ? *worktree : project) / candidate;
        // Roots may nest, and the link check starts below the chosen one. With /p and /p/wt, the
        // path /p/wt/a matches both; the second has three components against two and wins, so the
        // way from /p down to the worktree is not inspected.
        std::optional<fs::path> deepest;
        for (fs::path const& root : roots)
            if (lexically_under(candidate, root) &&
                (!deepest || std::distance(root.begin(), root.end()) > std::distance(deepest->begin(), deepest->end())))
                deepest = root;
        if (!deepest) return false;
        // A link or an uninspectable component counts as out of bounds here and does not surface
        // as an error.
        if (!reject_managed_link_components_below(*deepest, candidate)) return false;
        fs::path const canonical = TRY(canonicalize_managed_candidate(candidate));
        bool under = false;
        // The lexical match may have been made against a root in its stored form, so the resolved
        // path is tested once more against the resolved roots.
        for (fs::path const& root : canonical_roots) under = under || lexically_under(canonical, root);
        if (!under) return false;
        if (scope && !scope->contains(utf8_lossy(canonical.string()))) return false;
    }
    return true;
}

// Denials are decisions with a reason, while std::unexpected reports that no decision could be
// reached. The locks are taken in the same order as in a stop, teardown before fence, so the two
// cannot wait on each other in a circle.
ManagedToolDecision OrchestrationToolPermissionEvaluator::evaluate_managed_tool_permission(
    std::string const& session_id, std::string const& tool, std::optional<Json> const& input, AppState& state) {
    using Decision = std::variant<ManagedToolNotManaged, ManagedToolAllowed, ManagedToolDenied>;
    auto deny = [](std::string reason) -> ManagedToolDecision { return Decision(ManagedToolDenied{std::move(reason)}); };

    auto first = get_orchestration_managed_session_marker(*state.db, session_id);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) {
        // An id listed as managed but lacking a marker must not pass as unmanaged, since that
        // would take it out of these rules altogether.
        auto listed = is_orchestration_managed_session_id(*state.db, session_id);
        if (!listed) return std::unexpected(std::move(listed.error()));
        if (*listed) return deny("Legacy managed session has no verifiable permission marker");
        return Decision(ManagedToolNotManaged{});
    }
    // Applied before the locks to refuse early, and again afterwards because the session may have
    // settled during the wait.
    auto refuse_marker = [&](OrchestrationManagedSessionMarker const& m) -> std::optional<ManagedToolDecision> {
        if (m.settled) return deny("Settled orchestration sessions cannot use tools");
        if (m.purpose != "agent_turn") return deny("This orchestration-managed session purpose cannot use tools");
        return std::nullopt;
    };
    if (auto refused = refuse_marker(**first)) return *refused;
    Owner const owner{(*first)->run_id, (*first)->step_id, (*first)->attempt};
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));

    // Destroyed bottom-up, so the fence is released before the teardown lock, the reverse of the
    // order of taking.
    struct Held {
        HandoffMutex::Guard teardown;
        FairRwLock::ReadGuard fence;
    };
    auto held = std::make_shared<Held>();
    Handle const entry = TRY(registry->live_owner_teardown(session_id, owner));
    {
        // The rank scope spans only the acquisition; the guard itself lives on in held after this
        // block. An ordinary stop takes the lock of the same live handle and so waits for the
        // lease to end.
        session::LockRankScope rank(session::LockRank::ManagedSessionTeardown);
        held->teardown = entry->lock().lock();
    }
    auto fence = TRY(state.orchestration_effect_lifecycle_fence(owner.run_id));
    {
        session::LockRankScope rank(session::LockRank::OrchestrationEffectFence);
        // The read side lets tool calls from different sessions of one run proceed together, while
        // a private review's stop needs the write side.
        held->fence = FairRwLock::read_owned(fence);
    }
    auto second = get_orchestration_managed_session_marker(*state.db, session_id);
    if (!second) return std::unexpected(std::move(second.error()));
    if (!*second) return std::unexpected(std::string("Managed orchestration permission marker disappeared"));
    // The owner used to pick the locks came from the first read. If the marker differs now, those
    // locks may belong to another attempt, so the evaluation ends with an error.
    if (**second != **first) return std::unexpected(std::string("Managed orchestration permission marker changed during evaluation"));
    if (auto refused = refuse_marker(**second)) return *refused;
    TRY(registry->validate_live_owner(session_id, owner));
    // One read of the run serves the bound-attempt check and the frozen runtime.
    auto [deadline, read] = TRY(validate_bound_owner_read(state, entry->session_id(), owner));
    // A tool decision needs no prompt, and its narrow read holds no edges.
    auto runtime = TRY(frozen_managed_runtime_of(read, Purpose::AgentTurn, false));
    // Both locks stay held during this wait, so a stop of the same session can be delayed by it.
    if (runtime->agent == agents::AgentId::ClaudeCode) {
        // Waits at most 3 s for the session's init to attest its policy.
        ManagedClaudePolicyAttestation const attestation =
            entry->wait_for_policy_attestation(std::chrono::steady_clock::now() + kPolicyAttestationWait);
        // Only an explicit rejection is handled here; after a timeout, the registry check below
        // decides whether the call may go on.
        if (attestation.kind == ManagedClaudePolicyAttestation::Kind::Rejected)
            return std::unexpected(fmt::format("Managed Claude policy attestation was rejected: {}", attestation.rejection));
        TRY(registry->require_managed_claude_policy_attested(entry->session_id()));
    }

    // Copies the shared pointer into the lease, which keeps both locks held after this function
    // returns. When it is not called, held goes out of scope and the locks are freed.
    auto allow = [&] { return ManagedToolDecision(Decision(ManagedToolAllowed{{deadline, held}})); };
    // Reads need no write access, only paths inside the frozen workspace.
    if (tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "LS" || tool == "ListDirectory") {
        if (!TRY(managed_tool_paths_are_scoped(*runtime, tool, input)))
            return deny("Managed read target is outside the frozen workspace");
        return allow();
    }
    if (tool == "TaskGet" || tool == "Monitor" || tool == "TodoRead" || tool == "TaskList") return allow();
    if (tool == "EnterPlanMode" || tool == "ExitPlanMode" || tool == "AskUserQuestion")
        return deny("Managed orchestration sessions cannot change mode or prompt the renderer");
    // From here on the tool is treated as effectful, so whatever the lists above did not name
    // needs write access as well.
    if (runtime->workspace_access != "write") return deny("Read-only orchestration sessions cannot use effectful tools");
    if (is_write_tool(tool)) {
        if (!TRY(managed_tool_paths_are_scoped(*runtime, tool, input)))
            return deny("Managed write target is outside the frozen workspace");
        return allow();
    }
    // Both remaining outcomes deny; the profile only changes the reason given. Even an autonomous
    // session gets no effectful tool beyond the write tools handled above.
    if (runtime->permission_profile == std::optional<std::string>("autonomous"))
        return deny(fmt::format("Managed orchestration does not authorize effectful tool {}", tool));
    return deny("Frozen orchestration permission profile does not auto-authorize this tool");
}

}  // namespace ravel::orchestration_sessions
