#include "worktree/worktree_gc.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/repository_locks.h"
#include "process/absence_proofs.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"
#include "storage/merge_integration_guards.h"
#include "storage/session_queries.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_removal.h"
#include "worktree/worktree_roots.h"
#include "worktree/worktree_sweep.h"

namespace ravel::worktree {

namespace {

using u128 = unsigned __int128;
constexpr int kMaxQuarantineBumps = 64;

std::filesystem::path canon(std::filesystem::path const& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? p : c;
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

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
        if (v > (kMax - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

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

void age_out_quarantine(std::filesystem::path const& trash_dir, std::uint64_t now) {
    std::error_code ec;
    std::filesystem::directory_iterator it(trash_dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto const entry = it->path();
        std::string const name = utf8_lossy(entry.filename().native());
        std::optional<u128> stamp;
        if (auto dash = name.rfind('-'); dash != std::string::npos) stamp = parse_u128(std::string_view(name).substr(dash + 1));
        struct stat st {};
        bool const inspected = ::lstat(entry.c_str(), &st) == 0;
        if (!stamp) {
            if (!inspected || st.st_mtim.tv_sec < 0) continue;
            stamp = static_cast<u128>(st.st_mtim.tv_sec) * 1000 + static_cast<u128>(st.st_mtim.tv_nsec / 1'000'000);
        }
        u128 age = *stamp > now ? 0 : now - *stamp;
        if (age <= kQuarantineRetentionMs) continue;
        std::error_code removed;
        if (inspected && S_ISDIR(st.st_mode))
            std::filesystem::remove_all(entry, removed);  // never follows a symbolic link
        else
            std::filesystem::remove(entry, removed);
        if (removed)
            spdlog::debug("[worktree-gc] couldn't age out quarantined debris {}: {}", entry.string(),
                          os_error_text(removed));
        else
            spdlog::info("[worktree-gc] aged out quarantined debris {}", entry.string());
    }
}

std::expected<std::filesystem::path, std::string> quarantine_debris(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(
            fmt::format("The debris path no longer exists, nothing to quarantine: {}", path.string()));
    if (!is_under_any_ravelthorn_root(path))
        return std::unexpected(fmt::format(
            "Refusing to quarantine a path outside the managed Ravelthorn worktree roots: {}", path.string()));
    for (auto const& root : worktree_roots_for_gc()) {
        auto const trash = root / ".trash";
        if (path_is_under(path, trash))
            return std::unexpected(fmt::format("The path is already quarantined under {}: {}", trash.string(), path.string()));
    }
    // A checkout git still works in is no debris: its removal needs the
    // proofs of the removal transaction, not a timed deletion.
    if (auto top = git::run_git(path, {"rev-parse", "--show-toplevel"}); top && same_checkout_path(*top, path))
        return std::unexpected(fmt::format("Refusing to quarantine a live Git checkout: {}", path.string()));
    auto const area = worktrees_root_for() / ".trash";
    std::error_code ec;
    std::filesystem::create_directories(area, ec);
    if (ec) return std::unexpected(fmt::format("Couldn't create the quarantine area {}: {}", area.string(), os_error_text(ec)));
    std::string const name = path.filename().empty() ? std::string("worktree") : utf8_lossy(path.filename().native());
    u128 stamp = now_ms();
    std::filesystem::path candidate;
    bool found = false;
    for (int attempt = 0; attempt <= kMaxQuarantineBumps; ++attempt) {
        candidate = area / fmt::format("{}-{}", name, u128_text(stamp));
        if (::stat(candidate.c_str(), &st) != 0) {
            found = true;
            break;
        }
        if (stamp != ~u128{0}) ++stamp;
    }
    if (!found)
        return std::unexpected(fmt::format("Couldn't find a unique quarantine name for {} under {}", name, area.string()));
    if (::rename(path.c_str(), candidate.c_str()) != 0)
        return std::unexpected(fmt::format("Couldn't move the debris into quarantine ({} \u2192 {}): {}", path.string(),
                                           candidate.string(), os_error_text(errno)));
    spdlog::warn("[worktree-quarantine] moved debris {} \u2192 {} (aged out of .trash after 7 days)", path.string(),
                 candidate.string());
    drop_empty_repo_parent(path);
    return candidate;
}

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
    std::set<std::filesystem::path> receipt_projects, protected_checkouts;
    for (auto const& r : *receipts) {
        receipt_projects.insert(canon(r.project_path));
        protected_checkouts.insert(canon(r.source_worktree_path));
    }

    std::set<std::string> pruned;
    for (auto const& row : *rows) {
        if (row.isolation != "worktree") continue;
        if (receipt_projects.contains(canon(row.project_path))) continue;
        if (!pruned.insert(row.project_path).second) continue;
        HandoffMutex::Guard write = git::lock_repo_write(row.project_path);
        (void)prune_managed_registrations(row.project_path);
    }

    for (auto const& row : *rows) {
        if (row.isolation != "worktree" || !row.worktree_path) continue;
        spdlog::info("[worktree-gc] kept {} (durable session checkout; explicit low-disk confirmation required)",
                     *row.worktree_path);
        protected_checkouts.insert(canon(*row.worktree_path));
    }

    std::map<std::string, std::string> repositories;  // fingerprint -> newest project path
    for (auto const& row : *rows)
        if (row.isolation == "worktree") repositories.emplace(repo_fingerprint(row.project_path), row.project_path);

    std::vector<std::filesystem::path> visited;
    std::uint32_t removed = 0;
    std::uint64_t const now = now_ms();
    for (auto const& [fingerprint, project] : repositories) {
        for (auto const& root : worktree_roots_for_gc()) {
            bool seen = std::any_of(visited.begin(), visited.end(), [&](auto const& v) { return same_path_components(v, root); });
            if (!seen) {
                visited.push_back(root);
                age_out_quarantine(root / ".trash", now);
            }
            std::error_code ec;
            std::filesystem::directory_iterator it(root / fingerprint, ec);
            if (ec) continue;
            for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                std::error_code type_ec;
                auto status = it->symlink_status(type_ec);
                if (type_ec || status.type() != std::filesystem::file_type::directory) continue;
                auto const path = it->path();
                if (utf8_lossy(path.filename().native()) == ".trash" || !is_valid_utf8(path.native())) continue;
                if (protected_checkouts.contains(canon(path))) continue;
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
    auto guard = acquire_worktree_lifecycle_guard(state);
    if (!guard) {
        spdlog::warn("[worktree-gc] skipped: {}", guard.error());
        return;
    }
    try {
        gc_worktrees_under_lifecycle(*state.db);
    } catch (std::exception const& e) {
        spdlog::warn("[worktree-gc] blocking task failed: {}", e.what());
    }
}

WorktreeGcSchedule start_worktree_gc(TaskPool& pool, std::shared_ptr<AppState> state, std::function<void()> after_cycle,
                                     WorktreeGcTiming timing, std::function<void()> first_step) {
    std::stop_source stop;
    pool.spawn([state = std::move(state), after_cycle = std::move(after_cycle), first_step = std::move(first_step),
                timing, token = stop.get_token()] {
        if (first_step) first_step();
        bool const reported = state->wait_for_startup_session_recovery_for(timing.recovery_wait, token);
        if (token.stop_requested()) return;
        if (!reported)
            spdlog::warn("[setup] startup session recovery did not signal within 60s; running worktree GC");
        while (!token.stop_requested()) {
            gc_worktrees_serialized(*state);
            if (after_cycle) after_cycle();
            if (!interruptible_sleep(token, timing.interval)) break;
        }
    });
    return WorktreeGcSchedule(std::move(stop));
}

}  // namespace ravel::worktree
