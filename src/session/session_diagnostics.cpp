/*
 * Gathers a read-only snapshot of one session and writes it as JSON. collect_session_diagnostics
 * copies the session record while holding its lock, then turns to the agent process, git, the
 * database and the application log. Only an unknown session id fails the call; an unreadable
 * source usually adds a line to one shared list of warnings and leaves its facts unset, so the
 * facts should be read together with the warnings. The checkout picked by inspected_checkout
 * decides both where git runs and which ownership rows are kept. The Writer at the end sets the
 * JSON keys.
 */
#include "session/session_diagnostics.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "agents/agent_types.h"
#include "app_state/app_state.h"
#include "core/app_info.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "core/time_format.h"
#include "git/git_read.h"
#include "json/json.h"
#include "process/absence_proofs.h"
#include "process/redaction.h"
#include "storage/handover_store.h"
#include "storage/merge_integration_ledger.h"

namespace ravel::session {

namespace {

// Counted in bytes, not lines or characters, so the cut can fall inside either. app_log_tail steps
// past a split character, but the first line it returns may still be the end of a longer one.
constexpr std::size_t kLogTailBytes = 16384;

#if defined(__x86_64__)
// Chosen from the compiler's target macros, so it names what the binary was built for. Another
// target still builds and reports "unknown".
constexpr std::string_view kBuildArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArchitecture = "aarch64";
#else
constexpr std::string_view kBuildArchitecture = "unknown";
#endif

// The switch has no default, which lets the compiler warn when a new enumerator lacks a name.
std::string_view status_debug_name(SessionStatus status) {
    switch (status) {
    case SessionStatus::Starting: return "Starting";
    case SessionStatus::Connected: return "Connected";
    case SessionStatus::Idle: return "Idle";
    case SessionStatus::HandoverSource: return "HandoverSource";
    case SessionStatus::Closed: return "Closed";
    }
    // Reached only when the value matches none of the cases above.
    return "Closed";
}

// Builds a key for comparison, not a path to open: "C:\Work\App\" becomes "c:/work/app", and "/"
// alone becomes empty.
std::string normalized_path_text(std::string_view path) {
    std::string out(path);
    // Backslashes are turned first, so the loop that drops trailing slashes removes them as well.
    for (auto& c : out)
        if (c == '\\') c = '/';
    while (!out.empty() && out.back() == '/') out.pop_back();
    return to_lower_ascii(out);
}

// The lines of a text split at "\n", each without a trailing "\r".
std::vector<std::string_view> diagnostic_lines(std::string_view text) {
    // The lines are views into the caller's text and must not outlive it.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The test is <= so that the piece after the last newline is kept even when empty: "a\r\nb\n"
    // gives "a", "b" and "", and an empty text gives one empty line. Callers skip blank lines
    // themselves.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Reads a whole piece as an unsigned 32-bit count. "12" and "+12" give 12; an empty piece, "12x",
// "-1" and 4294967296 give none.
std::optional<std::uint32_t> read_count(std::string_view piece) {
    // std::from_chars does not accept a leading plus sign, so it is taken off first.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
    return value;
}

// git's words where a checkout has none of what a fact tells: no
// repository, no commit yet, no upstream (none configured, a detached HEAD,
// an upstream not fetched, a branch with no commits).
constexpr git::GitExitAnswer kOutsideRepository{128, "not a git repository"};
constexpr git::GitExitAnswer kUnbornHead{128, "unknown revision"};
// Each of these means there is no upstream to compare with, so ahead and behind stay unset without
// a warning.
std::vector<git::GitExitAnswer> const kNoUpstream = {{128, "no upstream configured"},
                                                     {128, "does not point to a branch"},
                                                     {128, "not stored as a remote-tracking branch"},
                                                     {128, "no such branch"}};

// Uses the overload that reports through an error code, so a path that cannot be examined counts
// as absent and does not throw.
bool entry_exists(std::filesystem::path const& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

// An optional that holds an empty string still wins over the paths after it; collect_git_facts
// then returns no facts.
std::string inspected_checkout(SessionInfo const& info) {
    if (info.workspace_path) return *info.workspace_path;
    if (info.worktree_path) return *info.worktree_path;
    return info.project_path;
}

// "." and ".." parts and links are not resolved, so "/a/../b" and "/b" count as different.
bool paths_equivalent(std::string_view a, std::string_view b) {
    return normalized_path_text(a) == normalized_path_text(b);
}

// A linked worktree has a ".git" file in place of a directory: the text "gitdir:
// /repo/.git/worktrees/w1" yields that path. The target is not checked for existence.
std::optional<std::filesystem::path> git_dir_for(std::filesystem::path const& checkout) {
    auto dot_git = checkout / ".git";
    std::error_code ec;
    if (std::filesystem::is_directory(dot_git, ec)) return dot_git;
    auto text = read_file(dot_git);
    if (!text) return std::nullopt;
    auto trimmed = trim(*text);
    if (!trimmed.starts_with("gitdir:")) return std::nullopt;
    // 7 is the length of "gitdir:"; the inner trim drops the space that follows it.
    std::filesystem::path dir(std::string(trim(trimmed.substr(7))));
    // git may write the link relative to the checkout.
    if (!dir.empty() && dir.is_relative()) dir = checkout / dir;
    return dir;
}

// Each fact comes from its own git run, so one failed run leaves the others intact.
GitFacts collect_git_facts(std::string const& checkout, std::vector<std::string>& warnings) {
    GitFacts facts;
    // With no path to look at, even inspected_path stays unset, and no warning is added.
    if (checkout.empty()) return facts;
    facts.inspected_path = checkout;
    std::error_code ec;
    if (!std::filesystem::is_directory(checkout, ec)) {
        warnings.emplace_back("The session's checkout directory no longer exists on disk.");
        return facts;
    }
    // Found through the file system and not by asking git, so the lock, merge and rebase flags can
    // be filled in even when the git runs fail.
    auto const git_dir = git_dir_for(checkout);
    // A fact git gave no answer for stays unknown, and a warning names the
    // run; the exits below are git's answers that there is none to tell.
    auto read = [&](std::vector<std::string> const& args,
                    std::vector<git::GitExitAnswer> answers) -> std::optional<std::string> {
        // Being outside a repository is a valid answer to every query here, so it joins each
        // caller's own list.
        answers.push_back(kOutsideRepository);
        auto reply = git::read_git(checkout, args, {.answers = std::move(answers)});
        // No usable answer: the fact stays unknown and the reason is passed on.
        if (!reply) {
            warnings.push_back(reply.error().message());
            return std::nullopt;
        }
        // An expected non-zero exit means there is nothing to tell, so no warning is added.
        if (reply->code != 0) return std::nullopt;
        return utf8_lossy(reply->out);
    };
    // On a detached HEAD git prints the word "HEAD", and that becomes the branch text.
    if (auto head = read({"rev-parse", "--abbrev-ref", "HEAD"}, {kUnbornHead})) {
        auto branch = trim(*head);
        if (!branch.empty()) facts.branch = std::string(branch);
    }
    // Porcelain output has one line per changed or untracked entry, so a clean tree gives 0, which
    // differs from unset (unknown). An untracked directory normally counts once, however many
    // files it holds.
    if (auto status = read({"status", "--porcelain"}, {})) {
        std::uint32_t dirty = 0;
        for (auto line : diagnostic_lines(*status))
            if (!trim(line).empty()) ++dirty;
        facts.dirty_files = dirty;
    }
    if (auto counts = read({"rev-list", "--left-right", "--count", "HEAD...@{u}"}, kNoUpstream)) {
        std::istringstream in(*counts);
        std::string first, second;
        in >> first >> second;
        auto ahead = read_count(first);
        auto behind = read_count(second);
        // Both are set or neither, so a reader never sees half of the pair.
        if (ahead && behind) {
            facts.ahead = ahead;
            facts.behind = behind;
        }
    }
    // For a linked worktree this is its own git directory, so the flags describe this checkout and
    // not the main one. With no git directory found they stay false.
    if (git_dir) {
        facts.has_index_lock = entry_exists(*git_dir / "index.lock");
        facts.has_merge_head = entry_exists(*git_dir / "MERGE_HEAD");
        // Git keeps rebase state under one of two names, depending on the backend in use, so both
        // are tested.
        facts.has_rebase_in_progress =
            entry_exists(*git_dir / "rebase-merge") || entry_exists(*git_dir / "rebase-apply");
    }
    return facts;
}

std::vector<OwnershipRow> collect_ownership(AppState& state, std::optional<std::string> const& workspace,
                                            std::vector<std::string>& warnings) {
    // The ids are copied so that the sessions lock is released before the database is read.
    // owner_session_live therefore reflects this moment.
    std::unordered_set<std::string> open_ids;
    {
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions) open_ids.insert(id);
    }
    std::vector<OwnershipRow> rows;
    // Two warnings, one for each kind of row that will be missing.
    if (!state.db) {
        warnings.emplace_back("Handover ownership could not be read (the database is unavailable).");
        warnings.emplace_back("Merge-integration ownership could not be read (the database is unavailable).");
        return rows;
    }
    // The two reads fail separately: an error here still lets the merge-integration rows through.
    if (auto runs = load_active_handover_runs(*state.db); !runs) {
        warnings.push_back(fmt::format("Handover ownership could not be read ({}).", runs.error().message()));
    } else {
        for (auto const& run : *runs) {
            if (workspace && !paths_equivalent(run.source_workspace_path, *workspace)) continue;
            rows.push_back(OwnershipRow{"handover", run.run_id, run.phase, run.status, run.source_workspace_path,
                                        run.source_session_id, run.updated_at,
                                        open_ids.contains(run.source_session_id)});
        }
    }
    if (auto records = list_merge_integration_runs(*state.db, false); !records) {
        warnings.push_back(
            fmt::format("Merge-integration ownership could not be read ({}).", records.error().message()));
    } else {
        for (auto const& record : *records) {
            auto const& run = record.run;
            // A merge run is kept when the workspace is its worktree or its project, so a session
            // working directly in the project directory sees it too. The row shows the worktree
            // path in both cases.
            if (workspace && !paths_equivalent(run.worktree_path, *workspace) &&
                !paths_equivalent(run.project_path, *workspace))
                continue;
            // The empty text is updated_at, which is filled only for handover rows.
            rows.push_back(OwnershipRow{"merge_integration", run.id, run.phase, run.status, run.worktree_path,
                                        run.session_id, "", open_ids.contains(run.session_id)});
        }
    }
    return rows;
}

// The blank test runs on the masked text, the form that is returned. The result owns its strings,
// so the input may go away afterwards.
std::vector<std::string> redact_tail(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : diagnostic_lines(text)) {
        auto masked = redact_secrets(line);
        if (!trim(masked).empty()) out.push_back(std::move(masked));
    }
    return out;
}

std::vector<std::string> app_log_tail(std::optional<std::filesystem::path> const& log_dir,
                                      std::vector<std::string>& warnings) {
    if (!log_dir) {
        warnings.emplace_back("The app log directory could not be resolved.");
        return {};
    }
    // One of the application's own files: whatever else stands at its name
    // (a pipe no one writes to, a link, another user's file) is not read.
    auto text = read_own_file(*log_dir / "ravelthorn.log");
    if (!text) {
        warnings.push_back(
            fmt::format("The app log could not be read ({}).", AppError::io(text.error().cause()).message()));
        return {};
    }
    std::string_view all(*text);
    // A log of 20000 bytes starts at 3616; one of 16384 bytes or fewer is used whole.
    std::size_t start = all.size() > kLogTailBytes ? all.size() - kLogTailBytes : 0;
    // Forward to the next character boundary.
    while (start < all.size() && (static_cast<unsigned char>(all[start]) & 0xC0) == 0x80) ++start;
    auto tail = all.substr(start);
    // Only the tail is checked, so invalid bytes before the cut do no harm. An invalid tail is
    // refused as a whole.
    if (!is_valid_utf8(tail)) {
        warnings.emplace_back("The app log could not be read (stream did not contain valid UTF-8).");
        return {};
    }
    return redact_tail(tail);
}

std::expected<SessionDiagnostics, std::string> collect_session_diagnostics(
    AppState& state, std::string const& session_id, std::optional<std::filesystem::path> const& log_dir) {
    // Shared by the collectors below, so the warnings keep the order in which the facts were
    // gathered.
    std::vector<std::string> warnings;
    SessionInfo info;
    {
        auto sessions = state.sessions.lock();
        auto it = sessions->find(session_id);
        if (it == sessions->end()) return std::unexpected(fmt::format("No session is registered with id {}", session_id));
        // Copied so the lock is not held during the git runs and database reads. The session may
        // change or close meanwhile; the answer describes the record as it was here.
        info = it->second;
    }
    SessionDiagnostics out;
    out.session.has_cli_session_id = state.cli_session_ids.lock()->contains(session_id);
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        out.process.registered = it != handles->end();
        // A registered entry may hold a null handle, which reports registered true and running
        // false.
        out.process.running = out.process.registered && it->second && it->second->is_running();
    }
    // Asked whether or not a handle is registered, so processes can be listed for a session that
    // has none.
    if (auto pids = pid_tracker::session_process_pids(session_id); pids)
        out.process.owned_pids = std::move(*pids);
    else
        warnings.push_back(fmt::format("Owned process ids could not be read ({}).", pids.error().message()));

    auto const checkout = inspected_checkout(info);
    out.git = collect_git_facts(checkout, warnings);
    // The checkout is always passed, so only runs that match it are listed, never the full set.
    out.ownership = collect_ownership(state, checkout, warnings);

    out.app = AppDiagnostics{std::string(kAppVersion), "linux", std::string(kBuildArchitecture)};
    out.session.id = info.id;
    out.session.name = info.name;
    out.session.agent_id = std::string(agents::agent_id_debug_name(info.agent_id));
    out.session.status = std::string(status_debug_name(info.status));
    out.session.model = info.model;
    out.session.isolation = info.isolation;
    out.session.project_path = info.project_path;
    out.session.worktree_path = info.worktree_path;
    out.session.workspace_path = info.workspace_path;
    out.session.branch = info.branch;
    out.session.base_tree_sha = info.base_tree_sha;
    out.session.created_at = rfc3339_utc(info.created_at);

    out.log_tail = app_log_tail(log_dir, warnings);
    // Moved only after the last collector has run, because each may still add to the list.
    out.collection_warnings = std::move(warnings);
    return out;
}

}  // namespace ravel::session

namespace ravel::json {

// The keys are spelled out by hand and differ from the C++ names (agent_id becomes "agentId"), so
// a new field in the structs stays out of the output until it is added here.
Json Writer<session::SessionDiagnostics>::write(session::SessionDiagnostics const& v) {
    Json app = Json::object();
    app["version"] = v.app.version;
    app["platform"] = v.app.platform;
    app["osVersion"] = v.app.os_version;

    auto const& s = v.session;
    Json session = Json::object();
    session["id"] = s.id;
    session["name"] = s.name;
    session["agentId"] = s.agent_id;
    session["status"] = s.status;
    session["model"] = json::write(s.model);
    session["isolation"] = s.isolation;
    session["projectPath"] = s.project_path;
    session["worktreePath"] = json::write(s.worktree_path);
    session["workspacePath"] = json::write(s.workspace_path);
    session["branch"] = json::write(s.branch);
    session["baseTreeSha"] = json::write(s.base_tree_sha);
    session["hasCliSessionId"] = s.has_cli_session_id;
    session["createdAt"] = s.created_at;

    Json process = Json::object();
    process["registered"] = v.process.registered;
    process["running"] = v.process.running;
    process["ownedPids"] = json::write(v.process.owned_pids);

    auto const& g = v.git;
    Json git = Json::object();
    git["inspectedPath"] = json::write(g.inspected_path);
    git["branch"] = json::write(g.branch);
    git["dirtyFiles"] = json::write(g.dirty_files);
    git["ahead"] = json::write(g.ahead);
    git["behind"] = json::write(g.behind);
    git["hasIndexLock"] = g.has_index_lock;
    git["hasMergeHead"] = g.has_merge_head;
    git["hasRebaseInProgress"] = g.has_rebase_in_progress;

    Json ownership = Json::array();
    for (auto const& row : v.ownership) {
        Json r = Json::object();
        r["kind"] = row.kind;
        r["runId"] = row.run_id;
        r["phase"] = row.phase;
        r["status"] = row.status;
        r["workspacePath"] = row.workspace_path;
        r["sessionId"] = json::write(row.session_id);
        r["updatedAt"] = row.updated_at;
        r["ownerSessionLive"] = row.owner_session_live;
        ownership.push_back(std::move(r));
    }

    Json out = Json::object();
    out["app"] = std::move(app);
    out["session"] = std::move(session);
    out["process"] = std::move(process);
    out["git"] = std::move(git);
    out["ownership"] = std::move(ownership);
    out["stderrTail"] = nullptr;
    out["logTail"] = json::write(v.log_tail);
    out["collectionWarnings"] = json::write(v.collection_warnings);
    return out;
}

}  // namespace ravel::json
