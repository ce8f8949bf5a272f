/*
 * Removes leftover worktree checkouts on a timer and moves debris folders into a `.trash` area,
 * from which they are later deleted by age. start_worktree_gc runs a pool task that repeats a pass
 * under the lifecycle guard. A pass reads sessions and integration receipts, prunes git's
 * registrations, collects the protected checkouts, then ages each root's `.trash` and sweeps what
 * no session or receipt claims. quarantine_debris is a separate entry that puts folders into
 * `.trash`; the two halves meet in the name it gives, whose trailing millisecond stamp
 * age_out_quarantine reads back.
 */
#include "worktree/worktree_gc.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/dir_handle.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_locks.h"
#include "git/worktree_records.h"
#include "process/absence_proofs.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"
#include "storage/merge_integration_guards.h"
#include "storage/session_queries.h"
#include "worktree/removal_transaction.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_removal.h"
#include "worktree/worktree_roots.h"
#include "worktree/worktree_sweep.h"

namespace ravel::worktree {

namespace {

using u128 = unsigned __int128;
// Counts the bumps after the first try, so the loop in quarantine_debris tries up to 65 names.
constexpr int kMaxQuarantineBumps = 64;

// Paths put into the protected sets and paths looked up in them both go through here, so two
// spellings of one folder, one through a link, compare equal. A path that can't be resolved, such
// as a checkout already deleted, is compared as it was given.
std::filesystem::path canon(std::filesystem::path const& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? p : c;
}

// Wall clock rather than a steady one, because the stamp is written into folder names and compared
// again in later runs. A clock before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Digits come off the right end and go in at the front: 120 builds "0", "20", "120". Zero has its
// own answer because the loop would leave the text empty.
std::string u128_text(u128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}

// An optional "+", then only digits, within the unsigned 128-bit range.
std::optional<u128> parse_u128(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    u128 v = 0;
    constexpr u128 kMax = ~u128{0};
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. The largest
        // value ends in 455: with ...45 read, a next digit 5 still fits exactly, while for 6 the
        // quotient drops by one and the text is refused.
        if (v > (kMax - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// Adds to the caller's tally only for a removal; the kept outcomes log their reason and Skipped
// passes silently.
void log_outcome(WorktreeSweepOutcome outcome, std::filesystem::path const& path, std::uint32_t& removed) {
    switch (outcome) {
    case WorktreeSweepOutcome::Removed: ++removed; break;
    case WorktreeSweepOutcome::KeptDirty: spdlog::info("[worktree-gc] kept {} (unsaved changes)", path.string()); break;
    case WorktreeSweepOutcome::KeptUnmerged:
        spdlog::info("[worktree-gc] kept {} (branch not merged into base yet)", path.string());
        break;
    case WorktreeSweepOutcome::KeptDebris:
        spdlog::warn("[worktree-gc] kept unverifiable debris {}; inspect it manually", path.string());
        break;
    case WorktreeSweepOutcome::Skipped: break;
    }
}

}  // namespace

// Age comes from the stamp quarantine_debris put after the last dash, and from the modification
// time only where the name has none. The stamp goes first because a folder untouched for months
// can keep its old modification time through the move and would otherwise be deleted on the next
// pass.
void age_out_quarantine(std::filesystem::path const& trash_dir, std::uint64_t now) {
    // The area is held open, never through a link (one there leads to a
    // folder of the user's, nothing of which is aged), and every entry is
    // judged and deleted through its descriptor: a swap of the area for a
    // link meanwhile reaches nothing outside it.
    auto area = DirHandle::open(trash_dir, FinalLink::Refuse);
    if (!area) {
        // A root where nothing was ever quarantined has no area, which is no event worth logging.
        if (!area.error().is(ENOENT))
            spdlog::debug("[worktree-gc] couldn't age out quarantined debris {}: {}", trash_dir.string(),
                          area.error().text());
        return;
    }
    auto names = area->names();
    if (!names) return;
    for (auto const& raw : *names) {
        auto const entry = trash_dir / raw;
        std::string const name = utf8_lossy(raw);
        std::optional<u128> stamp;
        // "fix-login-1700000000000" gives 1700000000000, since only the part after the last dash
        // counts. "fix-login" gives none, because "login" is not a number.
        if (auto dash = name.rfind('-'); dash != std::string::npos) stamp = parse_u128(std::string_view(name).substr(dash + 1));
        struct stat st {};
        // Links are not followed, so a link is aged by its own time and deleted as a link,
        // whatever it points to.
        bool const inspected = ::fstatat(area->fd(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!stamp) {
            // Without a stamp and without a usable time the entry has no known age, so it stays.
            if (!inspected || st.st_mtim.tv_sec < 0) continue;
            // Brings seconds and nanoseconds to the stamp's unit: 5 s and 250,000,000 ns become
            // 5250 ms.
            stamp = static_cast<u128>(st.st_mtim.tv_sec) * 1000 + static_cast<u128>(st.st_mtim.tv_nsec / 1'000'000);
        }
        // A stamp ahead of the clock, after the clock was set back, counts as age 0. Plain
        // unsigned subtraction would wrap to an enormous age and delete a fresh entry.
        u128 age = *stamp > now ? 0 : now - *stamp;
        // An entry exactly at the limit stays; only an older one goes.
        if (age <= kQuarantineRetentionMs) continue;
        // A folder goes with everything below it, a link or a file as itself.
        auto removed = inspected && S_ISDIR(st.st_mode) ? area->remove_tree(raw) : area->remove_file(raw);
        if (!removed)
            spdlog::debug("[worktree-gc] couldn't age out quarantined debris {}: {}", entry.string(),
                          removed.error().text());
        else
            spdlog::info("[worktree-gc] aged out quarantined debris {}", entry.string());
    }
}

namespace {

std::unexpected<std::string> refused(std::string text) { return std::unexpected(std::move(text)); }

// The (device, inode) of what stands at name in dir, links not followed; none
// unless it is a directory.
std::optional<DirectoryIdentity> directory_at(int dir, std::string const& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // An inode number is unique only within its device, so both are needed to tell whether a name
    // still means the same folder.
    return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Renames from/from_name to to/to_name only while nothing stands at the
// target. Where the file system has no no-replace rename, a plain rename
// after the target was seen free (what git does there).
int rename_without_replacing(int from, std::string const& from_name, int to, std::string const& to_name) {
    if (::renameat2(from, from_name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS say that the no-replace flag is not supported here, and only they lead to
    // the fallback. Everything else, EEXIST for a taken target included, is the caller's answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    // A dangling link also occupies the name, which is why it is looked at without being followed.
    if (::fstatat(to, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    // Only ENOENT shows that the name is free; a target that could not be looked at is not treated
    // as free.
    if (errno != ENOENT) return errno;
    return ::renameat(from, from_name.c_str(), to, to_name.c_str()) == 0 ? 0 : errno;
}

// Why the folder at real (resolved) is no debris, or nothing: a managed root
// (or what holds one), the project checkout, a checkout git registers for the
// project or a session's checkout, whether real is it, holds it or lies in it,
// or a folder inside a live checkout that lies in a managed root.
std::optional<std::string> why_not_debris(std::filesystem::path const& project, std::filesystem::path const& path,
                                          std::filesystem::path const& real,
                                          std::vector<std::filesystem::path> const& session_checkouts) {
    auto const shown = path.string();
    std::vector<std::filesystem::path> managed;
    for (auto const& root : worktree_roots_for_gc()) {
        std::error_code ec;
        auto croot = std::filesystem::canonical(root, ec);
        // A root that can't be resolved is passed over and is also missing from managed, which the
        // checkout test at the end uses.
        if (ec) continue;
        // Asks whether the root's path begins with the folder's. For a root /h/wt the folders /h
        // and /h/wt are refused, while /h/wt/a goes on to the next tests.
        if (has_path_prefix(croot, real))
            return fmt::format("Refusing to quarantine {}: it is or holds the managed worktree root {}", shown,
                               root.string());
        managed.push_back(croot);
    }
    if (one_holds_the_other(real, project))
        return fmt::format("Refusing to quarantine {}: it is, holds or lies inside the project checkout {}", shown,
                           project.string());
    // A registry that can't be read refuses the move, because an unlisted checkout could not be
    // told from debris.
    auto listing = git_stdout(project, {"worktree", "list", "--porcelain"});
    if (!listing)
        return fmt::format("Refusing to quarantine {}: couldn't verify the Git worktree registry of {}: {}", shown,
                           project.string(), listing.error());
    // Gives the word for the message, or none where the two paths don't touch. With the folder at
    // /w/a, a checkout /w/a is "is", /w/a/b is "holds" and /w is "lies inside". The checkout is
    // resolved as far as it exists, so one whose folder is gone can still be compared.
    auto relation = [&](std::filesystem::path const& checkout) -> std::optional<std::string_view> {
        if (!one_holds_the_other(real, checkout)) return std::nullopt;
        auto const other = resolve_path_with_missing_tail(checkout);
        if (same_path_components(other, real)) return "is";
        return has_path_prefix(other, real) ? "holds" : "lies inside";
    };
    // A stale registration (git would prune it: its folder or the folder's
    // link back to git is gone) names no live checkout.
    for (auto const& record : git::parse_worktree_porcelain(*listing)) {
        if (record.prunable) continue;
        auto const how = relation(record.path);
        if (!how) continue;
        if (*how == "is") return fmt::format("Refusing to quarantine a live Git checkout: {}", shown);
        return fmt::format("Refusing to quarantine {}: it {} the Git checkout {}", shown, *how, record.path);
    }
    // Unlike git's stale records, no session checkout is passed over here; each one given by the
    // caller counts.
    for (auto const& checkout : session_checkouts)
        if (auto how = relation(checkout))
            return fmt::format("Refusing to quarantine {}: it {} the session checkout {}", shown, *how,
                               checkout.string());
    // A checkout git still works in is no debris: its removal needs the proofs
    // of the removal transaction, not a timed deletion. One that holds the
    // managed roots (a repository of the whole home folder) holds .trash too.
    // git's words where the folder lies in no checkout.
    auto top = git::read_git(real, {"rev-parse", "--show-toplevel"}, {.answers = {git::kNotARepository}});
    if (!top) return fmt::format("Refusing to quarantine {}: {}", shown, top.error().message());
    if (top->code == 0 && !top->text().empty()) {
        std::string const top_text = top->text();
        if (same_checkout_path(top_text, real))
            return fmt::format("Refusing to quarantine a live Git checkout: {}", shown);
        std::error_code ec;
        auto ctop = std::filesystem::canonical(top_text, ec);
        // Only a checkout that itself lies in a managed root protects the folders inside it. With
        // the root /h/wt, a top of /h/wt/x refuses the move, while a top of /h does not.
        bool const in_root = !ec && std::ranges::any_of(managed, [&](auto const& r) { return has_path_prefix(ctop, r); });
        if (in_root) return fmt::format("Refusing to quarantine {}: it lies inside the Git checkout {}", shown, top_text);
    }
    return std::nullopt;
}

}  // namespace

// Moves a debris folder into `.trash` and returns its new path. The order matters: the folder's
// identity is taken first, the proofs are made for it, and the identity is compared again just
// before and just after the rename, so a folder swapped in meanwhile is not quarantined on
// another's proofs. An error leaves the folder where it was, except when a swapped folder can't be
// put back, which is logged.
std::expected<std::filesystem::path, std::string> quarantine_debris(
    std::filesystem::path const& project, std::filesystem::path const& path,
    std::vector<std::filesystem::path> const& session_checkouts) {
    if (auto text = os_path(path); !text) return refused(fmt::format("Refusing to quarantine debris: {}", text.error().text()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return refused(fmt::format("The debris path no longer exists, nothing to quarantine: {}", path.string()));
    if (!is_under_any_ravelthorn_root(path))
        return refused(fmt::format("Refusing to quarantine a path outside the managed Ravelthorn worktree roots: {}",
                                   path.string()));
    // Looks through every managed root, since the folder may lie in the `.trash` or staging area
    // of a root other than the one used for the move below.
    for (auto const& root : worktree_roots_for_gc()) {
        auto const trash = root / ".trash";
        if (path_is_under(path, trash))
            return refused(fmt::format("The path is already quarantined under {}: {}", trash.string(), path.string()));
        // A checkout the removal transaction staged belongs to its record.
        auto const staging = root / ".cleanup-staging";
        if (path_is_under(path, staging))
            return refused(fmt::format("The path belongs to the removal staging area {}: {}", staging.string(),
                                       path.string()));
    }
    // The folder as it is now; everything below is decided for this one.
    auto identity = cleanup_directory_identity(path);
    if (!identity) return refused(fmt::format("Refusing to quarantine {}: {}", path.string(), identity.error()));
    std::error_code ec;
    auto const real = std::filesystem::canonical(path, ec);
    if (ec) return refused(fmt::format("Couldn't resolve the debris path {}: {}", path.string(), os_error_text(ec)));
    if (auto why = why_not_debris(project, path, real, session_checkouts)) return refused(std::move(*why));

    // The target is the current root's area, whichever root the folder came from. A rename can't
    // cross file systems, so a folder on another one ends in the move error below and stays in
    // place.
    auto const area_path = worktrees_root_for() / ".trash";
    auto area = DirHandle::open_creating(area_path, FinalLink::Refuse);
    if (!area)
        return refused(fmt::format("Couldn't create the quarantine area {}: {}", area_path.string(), area.error().text()));
    // A path ending in a slash has an empty last component and takes the fixed name. A folder
    // "a-b" moved at 1700000000000 becomes "a-b-1700000000000".
    std::string const name = path.filename().empty() ? std::string("worktree") : utf8_lossy(path.filename().native());
    u128 stamp = now_ms();
    std::string candidate;
    bool found = false;
    for (int attempt = 0; attempt <= kMaxQuarantineBumps; ++attempt) {
        candidate = fmt::format("{}-{}", name, u128_text(stamp));
        // This only looks for a likely free name; the rename that refuses to replace has the last
        // word if something appears there meanwhile.
        if (::fstatat(area->fd(), candidate.c_str(), &st, 0) != 0) {
            found = true;
            break;
        }
        // Each bump makes the entry seem one millisecond younger, which hardly shifts its
        // retention. At the top of the range the stamp stays put, because wrapping to 0 would read
        // as very old.
        if (stamp != ~u128{0}) ++stamp;
    }
    if (!found)
        return refused(fmt::format("Couldn't find a unique quarantine name for {} under {}", name, area_path.string()));
    auto const target = area_path / candidate;

    // Just before the move: the path still resolves where it was checked and
    // names the folder proven above, which the move takes by its parent.
    std::string const leaf = real.filename().native();
    auto parent = DirHandle::open(real.parent_path(), FinalLink::Refuse);
    auto const again = std::filesystem::canonical(path, ec);
    // The leaf is looked up through the open parent, the same handle the move uses. If no
    // directory is there any more, the empty result also differs from the identity and refuses the
    // move.
    if (!parent || ec || again != real || directory_at(parent->fd(), leaf) != *identity)
        return refused(fmt::format("Refusing to quarantine {}: the folder changed while it was checked", path.string()));
    if (int err = rename_without_replacing(parent->fd(), leaf, area->fd(), candidate); err != 0)
        return refused(fmt::format("Couldn't move the debris into quarantine ({} \u2192 {}): {}", path.string(),
                                   target.string(), os_error_text(err)));
    if (directory_at(area->fd(), candidate) != *identity) {
        // Another folder took the proven one's place in between: it goes back.
        if (int err = rename_without_replacing(area->fd(), candidate, parent->fd(), leaf); err != 0)
            spdlog::error("[worktree-quarantine] couldn't put back {} from {}: {}", path.string(), target.string(),
                          os_error_text(err));
        return refused(fmt::format("Refusing to quarantine {}: the folder changed while it was moved", path.string()));
    }
    spdlog::warn("[worktree-quarantine] moved debris {} \u2192 {} (aged out of .trash after 7 days)", path.string(),
                 target.string());
    drop_empty_repo_parent(path);
    return target;
}

// One full pass; the caller must hold the lifecycle guard, as gc_worktrees_serialized does. Both
// database lists are read before anything is changed, and a failure of either ends the pass,
// because a checkout whose session or receipt is unknown would look abandoned.
void gc_worktrees_under_lifecycle(Database& db) {
    auto rows = list_sessions(db);
    if (!rows) {
        spdlog::warn("[worktree-gc] could not list sessions: {}", rows.error().message());
        return;
    }
    auto receipts = list_merge_integration_guard_paths(db);
    if (!receipts) {
        spdlog::warn("[worktree-gc] skipped because active integration ownership could not be read: {}",
                     receipts.error());
        return;
    }
    // The receipts protect in two ways: their projects are left out of pruning, and their source
    // checkouts are left out of the sweep.
    std::set<std::filesystem::path> receipt_projects, protected_checkouts;
    for (auto const& r : *receipts) {
        receipt_projects.insert(canon(r.project_path));
        protected_checkouts.insert(canon(r.source_worktree_path));
    }

    std::set<std::string> pruned;
    for (auto const& row : *rows) {
        if (row.isolation != "worktree") continue;
        if (receipt_projects.contains(canon(row.project_path))) continue;
        // Several sessions often share a project, so each stored project path is pruned once per
        // pass.
        if (!pruned.insert(row.project_path).second) continue;
        // Held for this turn of the loop only, so the lock of one repository is released before
        // the next one is taken.
        HandoffMutex::Guard write = git::lock_repo_write(row.project_path);
        // Within this statement pruned is the result of the call and hides the set of the same
        // name. A failure is logged and the next project still gets its turn.
        if (auto pruned = prune_managed_registrations(row.project_path); !pruned) {
            if (pruned.error().unread)
                spdlog::warn("[worktree-gc] pruned no registration of {}: {}", row.project_path, pruned.error().text);
            else
                spdlog::debug("[worktree-gc] {}", pruned.error().text);
        }
    }

    for (auto const& row : *rows) {
        if (row.isolation != "worktree" || !row.worktree_path) continue;
        spdlog::info("[worktree-gc] kept {} (durable session checkout; explicit low-disk confirmation required)",
                     *row.worktree_path);
        // A checkout that a session row names is kept from the sweep here, however old the session
        // is.
        protected_checkouts.insert(canon(*row.worktree_path));
    }

    std::map<std::string, std::string> repositories;  // fingerprint -> newest project path
    // emplace does not overwrite, so the first row of a fingerprint decides the path; it is the
    // newest only while list_sessions gives the newest rows first.
    for (auto const& row : *rows)
        if (row.isolation == "worktree") repositories.emplace(repo_fingerprint(row.project_path), row.project_path);

    std::vector<std::filesystem::path> visited;
    std::uint32_t removed = 0;
    std::uint64_t const now = now_ms();
    for (auto const& [fingerprint, project] : repositories) {
        for (auto const& root : worktree_roots_for_gc()) {
            // The same roots come up again for each repository, so this list lets each `.trash` be
            // aged once per pass.
            bool seen = std::any_of(visited.begin(), visited.end(), [&](auto const& v) { return same_path_components(v, root); });
            if (!seen) {
                visited.push_back(root);
                age_out_quarantine(root / ".trash", now);
            }
            std::error_code ec;
            std::filesystem::directory_iterator it(root / fingerprint, ec);
            // A repository need not have a folder under each root, so one that can't be opened
            // just moves on to the next root.
            if (ec) continue;
            for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                std::error_code type_ec;
                // Read without following links, so a link to a directory is not taken for a
                // checkout and its target is not swept.
                auto status = it->symlink_status(type_ec);
                if (type_ec || status.type() != std::filesystem::file_type::directory) continue;
                auto const path = it->path();
                if (utf8_lossy(path.filename().native()) == ".trash" || !is_valid_utf8(path.native())) continue;
                if (protected_checkouts.contains(canon(path))) continue;
                // Having no session row is not enough, as a process may still write there. Where
                // its absence can't be established, the checkout is kept for a later pass.
                if (auto absent = pid_tracker::prove_workspace_writer_process_absent(path); !absent) {
                    spdlog::warn("[worktree-gc] kept rowless checkout {} because writer absence was not proven: {}",
                                 path.string(), absent.error().message());
                    continue;
                }
                log_outcome(sweep_worktree_if_redundant_with_lifecycle_held(project, path, std::nullopt), path, removed);
            }
        }
    }
    if (removed > 0) spdlog::info("[worktree-gc] reclaimed {} stale worktree(s)", removed);
}

void gc_worktrees_serialized(AppState& state) {
    // Held until the function returns, so it covers the whole pass. Without it the pass is
    // skipped, and the schedule tries again after its interval.
    auto guard = acquire_worktree_lifecycle_guard(state);
    if (!guard) {
        spdlog::warn("[worktree-gc] skipped: {}", guard.error());
        return;
    }
    try {
        // An exception ends this pass only; caught here, it does not reach the loop in
        // start_worktree_gc, which goes on to the next one.
        gc_worktrees_under_lifecycle(*state.db);
    } catch (std::exception const& e) {
        spdlog::warn("[worktree-gc] blocking task failed: {}", e.what());
    }
}

// The task runs first_step once, waits for startup recovery or the end of the allowed time, then
// repeats pass, after_cycle and sleep. It shares ownership of the state, which therefore lives as
// long as the task does.
WorktreeGcSchedule start_worktree_gc(TaskPool& pool, std::shared_ptr<AppState> state, std::function<void()> after_cycle,
                                     WorktreeGcTiming timing, std::function<void()> first_step) {
    std::stop_source stop;
    // The token is taken while the closure is built, before the stop source is moved into the
    // returned schedule, so both refer to the same stop state.
    pool.spawn([state = std::move(state), after_cycle = std::move(after_cycle), first_step = std::move(first_step),
                timing, token = stop.get_token()] {
        if (first_step) first_step();
        bool const reported = state->wait_for_startup_session_recovery_for(timing.recovery_wait, token);
        // A stop can also end the wait without a report, so it is checked first; otherwise a
        // shutdown would be logged as a recovery timeout.
        if (token.stop_requested()) return;
        if (!reported)
            spdlog::warn("[setup] startup session recovery did not signal within 60s; running worktree GC");
        while (!token.stop_requested()) {
            gc_worktrees_serialized(*state);
            // Runs after a skipped or failed pass too, since gc_worktrees_serialized reports
            // neither.
            if (after_cycle) after_cycle();
            // The interval counts from the end of a pass, so passes of this task don't overlap.
            // The token is not handed to the pass, so a stop during one takes effect only after it
            // and after_cycle are done.
            if (!interruptible_sleep(token, timing.interval)) break;
        }
    });
    return WorktreeGcSchedule(std::move(stop));
}

}  // namespace ravel::worktree
