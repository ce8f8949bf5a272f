/*
 * Decides whether one wave of a team run may be verified and returns the effects that follow. With
 * the run locked it checks task status, takes the members' prompt guards, proves the members idle,
 * fingerprints the workspace and claims a verification job under that fingerprint. A fresh claim
 * drives a verifier prompt, a job held elsewhere or already failed blocks the wave, and a stored
 * pass is reused. Evidence is read only after the idle proof, so that the members are not still
 * changing the workspace.
 */
#include "team/effects/team_admissions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/git_read.h"
#include "json/json.h"
#include "platform/shell.h"
#include "runtime/own_task.h"
#include "session/lock_ranks.h"
#include "shell/command_registry.h"
#include "storage/team_rows.h"
#include "storage/team_verification.h"
#include "team/effects/team_prompt_guards.h"
#include "team/effects/team_services.h"
#include "team/team_clock.h"
#include "team/team_registry.h"

namespace ravel::team_effects {

namespace {

constexpr std::chrono::milliseconds kWorkspaceLockWait = std::chrono::seconds(60);

// Writes the length as eight bytes, lowest first, then the data, so neighbouring fields cannot run
// together: "ab","c" and "a","bc" are fed in differently. A length of 300 gives 2c 01 and six zero
// bytes. The fixed byte order keeps the result equal across machines.
void hash_framed(EVP_MD_CTX* sha256, std::string_view bytes) {
    std::array<unsigned char, 8> length{};
    std::uint64_t n = bytes.size();
    for (auto& byte : length) {
        byte = static_cast<unsigned char>(n & 0xffU);
        n >>= 8;
    }
    EVP_DigestUpdate(sha256, length.data(), length.size());
    EVP_DigestUpdate(sha256, bytes.data(), bytes.size());
}

// Judges the path by its text without touching the disk. A .. component is refused even in a/../b,
// which would stay inside the workspace; a name such as a..b passes because whole components are
// compared.
bool unsafe_relative(std::string const& path) {
    std::filesystem::path const p(path);
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return true;
    return std::any_of(p.begin(), p.end(), [](std::filesystem::path const& part) { return part == ".."; });
}

// Describes the workspace as HEAD, the diff of tracked files and a blob hash for each untracked
// file that git does not ignore. A git failure at any step ends the capture with an error.
std::expected<TeamVerificationEvidence, std::string> capture_once(std::string const& workspace,
                                                                  std::string const& base) {
    std::filesystem::path const dir(workspace);
    auto head = git::read_git_text(dir, {"rev-parse", "HEAD"});
    if (!head) return std::unexpected(fmt::format("Team verifier could not inspect HEAD: {}", head.error().message()));
    if (head->empty()) return std::unexpected(std::string("Team verifier could not inspect HEAD"));
    // The texts are compared exactly, so base must be the full commit id that rev-parse prints; an
    // abbreviated id or a branch name counts as stale.
    if (*head != base)
        return std::unexpected(fmt::format("Team verifier base is stale: expected HEAD {}, found {}", base, *head));
    TeamVerificationEvidence evidence;
    evidence.head_sha = *head;
    // Covers staged and unstaged changes to tracked files; --binary includes the content of
    // changed binary files, so two different edits to one can be told apart.
    auto diff = git::read_git_output(dir, {"diff", "--binary", base});
    if (!diff) return std::unexpected(fmt::format("Team verifier diff failed: {}", diff.error().message()));
    evidence.diff = std::move(*diff);
    auto listed = git::read_git_output(dir, {"ls-files", "--others", "--exclude-standard", "-z"});
    if (!listed) return std::unexpected(fmt::format("Team verifier untracked scan failed: {}", listed.error().message()));
    std::vector<std::string> paths;
    std::string_view rest = *listed;
    // With -z git ends each path with a NUL and leaves unusual names unquoted. For a NUL b NUL the
    // loop takes a, drops two bytes, takes b and finds rest empty. The break on npos is needed
    // because npos + 1 wraps to 0 and would remove nothing.
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        std::string_view piece = rest.substr(0, end);
        if (!piece.empty()) {
            if (!is_valid_utf8(piece))
                return std::unexpected(
                    std::string("Team verifier found a non-UTF-8 untracked path; refusing an unsafe cache key"));
            paths.emplace_back(piece);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (auto const& path : paths) {
        if (unsafe_relative(path))
            return std::unexpected(fmt::format("Team verifier rejected unsafe untracked path {}", debug_quote(path)));
        // --no-filters hashes the bytes on disk without line-ending conversion, and -- keeps a
        // path that starts with a dash from being read as an option.
        auto hashed = git::read_git_output(dir, {"hash-object", "--no-filters", "--", path});
        if (!hashed)
            return std::unexpected(
                fmt::format("Team verifier could not hash {}: {}", debug_quote(path), hashed.error().message()));
        if (!is_valid_utf8(*hashed))
            return std::unexpected(fmt::format("Team verifier received a non-UTF-8 hash for {}", debug_quote(path)));
        std::string blob(trim(*hashed));
        if (blob.empty())
            return std::unexpected(fmt::format("Team verifier received an empty hash for {}", debug_quote(path)));
        evidence.untracked.emplace_back(path, std::move(blob));
    }
    return evidence;
}

bool operator_equal(TeamVerificationEvidence const& a, TeamVerificationEvidence const& b) {
    return a.head_sha == b.head_sha && a.diff == b.diff && a.untracked == b.untracked;
}

std::vector<std::string> member_ids(team::TeamSnapshot const& snapshot) {
    std::vector<std::string> ids;
    for (auto const& member : snapshot.members) ids.push_back(member.session_id);
    return ids;
}

}  // namespace

// Takes the evidence twice and accepts it only if both agree, since one capture runs several git
// commands and a write between them would mix two states of the workspace.
std::expected<TeamVerificationEvidence, std::string> capture_team_verification_evidence(
    std::string const& workspace_path, std::string const& base_checkpoint) {
    auto first = capture_once(workspace_path, base_checkpoint);
    if (!first) return first;
    auto second = capture_once(workspace_path, base_checkpoint);
    if (!second) return second;
    if (!operator_equal(*first, *second))
        return std::unexpected(
            std::string("Team verifier evidence changed while fingerprinting; wait for writes to stop and retry"));
    return first;
}

// Names what is verified: the project path and, for each task of the wave, its label, goal and
// file globs. The wave number is left out, so the same work in another wave or run gives the same
// scope. Tasks are ordered by label, but globs keep their given order. Task A with goal g and glob
// *.h in project p gives ["p",[["A","g",["*.h"]]]].
std::string team_verification_scope(std::string_view project_path, std::vector<team::TaskState> const& tasks,
                                    std::uint64_t wave) {
    std::vector<team::TaskState const*> in_wave;
    for (auto const& task : tasks)
        if (task.wave_index == wave) in_wave.push_back(&task);
    std::sort(in_wave.begin(), in_wave.end(),
              [](team::TaskState const* a, team::TaskState const* b) { return a->label < b->label; });
    // A JSON array keeps the parts apart whatever they contain; lossy UTF-8
    // keeps a stray byte from failing the encoding.
    Json set = Json::array();
    for (auto const* task : in_wave) {
        Json globs = Json::array();
        for (auto const& glob : task->files) globs.push_back(utf8_lossy(glob));
        set.push_back(Json::array({utf8_lossy(task->label), utf8_lossy(task->goal), std::move(globs)}));
    }
    return Json::array({utf8_lossy(project_path), std::move(set)}).dump();
}

// The policy version goes in first, so changing it changes the fingerprint of unchanged work. Four
// single fields precede the path and hash pairs, which run to the end, so no count is needed. The
// result is sha256: plus 64 hex digits, 71 characters.
std::string team_verification_fingerprint(std::string_view scope, TeamVerificationEvidence const& evidence) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    hash_framed(ctx, kTeamVerifierPolicyVersion);
    hash_framed(ctx, scope);
    hash_framed(ctx, evidence.head_sha);
    hash_framed(ctx, evidence.diff);
    for (auto const& [path, blob] : evidence.untracked) {
        hash_framed(ctx, path);
        hash_framed(ctx, blob);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    std::string out = "sha256:";
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

namespace {

std::expected<team::DriveEffects, std::string> admit_locked_team_verification(CommandContext const& app,
                                                                              LockedTeamRun const& locked,
                                                                              std::string const& run_id,
                                                                              std::uint64_t wave) {
    AppState& state = locked.state;
    TeamRegistry& teams = locked.teams;
    Database& db = locked.db;
    storage::TeamRunRow const& row = locked.row;
    team::TeamSnapshot const& snapshot = locked.snapshot;
    // The wave needs at least one task awaiting verification and none outside awaiting or done.
    // Awaiting plus done passes; done alone, or a wave without tasks, fails because any_awaiting
    // stays false.
    bool any_awaiting = false;
    bool all_settled = true;
    for (auto const& task : snapshot.tasks) {
        if (task.wave_index != wave) continue;
        any_awaiting = any_awaiting || task.status == team::TaskStatus::AwaitingVerification;
        all_settled = all_settled && (task.status == team::TaskStatus::AwaitingVerification ||
                                      task.status == team::TaskStatus::Done);
    }
    // Messages count waves from 1, so index 0 shows as 1; the largest value is shown as it is
    // because adding 1 would wrap to 0.
    std::uint64_t const shown_wave = wave == std::numeric_limits<std::uint64_t>::max() ? wave : wave + 1;
    if (!any_awaiting || !all_settled) return std::unexpected(fmt::format("Wave {} is not ready for verification", shown_wave));
    auto const members = member_ids(snapshot);
    // Declared before the guards, so it is destroyed after them. Both live until the function
    // returns, which keeps the guards held through the idle proof, the capture and the claim.
    session::LockRankScope message_rank(session::LockRank::MessageLock);
    auto prompt_guards = acquire_team_prompt_guards(state, members);
    if (!prompt_guards) return std::unexpected(prompt_guards.error());
    if (auto idle = prove_team_members_idle(state, app.pool, snapshot); !idle) return std::unexpected(idle.error());
    if (!teams.with_run(run_id, [](team::RunRuntime& runtime) { runtime.control.reconcile_proven_idle(); }))
        return std::unexpected(fmt::format("Team run {} vanished before verification", run_id));
    auto const base = run_config_checkpoint(row.config_json);
    if (!base) return std::unexpected(std::string("Team verifier has no durable base checkpoint"));
    // Workspace and base are copied into the task. The result is nested: the outer error means the
    // task itself failed, the inner one is the capture's refusal.
    auto captured = run_on_own_task(app.pool, [workspace = row.workspace_path, base = *base]() {
        return capture_team_verification_evidence(workspace, base);
    });
    if (!captured) return std::unexpected(fmt::format("Team verifier fingerprint task failed: {}", captured.error()));
    if (!*captured) return std::unexpected(captured->error());
    TeamVerificationEvidence const& evidence = **captured;
    std::string const fingerprint =
        team_verification_fingerprint(team_verification_scope(row.project_path, snapshot.tasks, wave), evidence);
    // The claim takes a signed wave, so a value above 9223372036854775807 is refused before the
    // cast could turn it negative.
    if (wave > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(std::string("Team verification wave overflow"));
    auto const signed_wave = static_cast<std::int64_t>(wave);
    auto claim = storage::claim_team_verification_job(db, fingerprint, kTeamVerifierPolicyVersion, evidence.head_sha,
                                                      run_id, signed_wave, row.lead_session_id, team::now_ms());
    if (!claim) return std::unexpected(claim.error().message());
    // Every member, the lead included, has just been proved idle: a job this
    // run and wave still holds unfinished was lost with its verifier turn (a
    // restart, an undelivered prompt) and is taken over as this admission's
    // reservation instead of blocking the wave for good.
    bool fresh = std::holds_alternative<storage::TeamVerificationJobClaim::Claimed>(claim->outcome);
    // Run and wave must both match: a job held by another wave of this same run is not taken over.
    if (auto const* owned = std::get_if<storage::TeamVerificationJobClaim::Owned>(&claim->outcome);
        owned && owned->owner_run_id == run_id && owned->owner_wave == signed_wave)
        fresh = true;
    if (!fresh) {
        bool const completed = std::holds_alternative<storage::TeamVerificationJobClaim::Completed>(claim->outcome);
        if (auto counted = storage::record_team_verification_metric(db, run_id,
                                                                    completed ? "cache_hit" : "duplicate_prevented",
                                                                    team::now_ms());
            !counted)
            return std::unexpected(counted.error().message());
        if (auto refreshed = teams.refresh_observability(db, run_id); !refreshed)
            return std::unexpected(refreshed.error());
    }
    // The callback returns nothing, so its outcome leaves through these two: each of its return
    // paths sets exactly one, and neither is set if the run is gone.
    std::optional<team::DriveEffects> result;
    std::optional<std::string> failure;
    bool const live = teams.with_run(run_id, [&](team::RunRuntime& runtime) {
        if (fresh) {
            result = team::drive_verification_prompt(runtime, wave, *base, fingerprint, team::now_ms());
            return;
        }
        if (auto const* owned = std::get_if<storage::TeamVerificationJobClaim::Owned>(&claim->outcome)) {
            std::int64_t const owner_wave = owned->owner_wave == std::numeric_limits<std::int64_t>::max()
                                                ? owned->owner_wave
                                                : owned->owner_wave + 1;
            result = team::drive_verification_blocked(
                runtime, wave,
                fmt::format("identical verification is durably {} in Team run {}, wave {}; all member processes "
                            "are idle, so the run was paused instead of duplicating the full suite",
                            owned->state, owned->owner_run_id, owner_wave));
            return;
        }
        auto const& done = std::get<storage::TeamVerificationJobClaim::Completed>(claim->outcome);
        if (done.status != "pass") {
            result = team::drive_verification_blocked(
                runtime, wave, "an identical diff already has a failing verification; inspect its evidence before retrying");
            return;
        }
        // The stored verdict is parsed and validated again before use; a bad one ends the
        // admission with an error instead of being applied to the run.
        auto verdict = team::read_team_verification(done.verdict_json);
        if (!verdict) {
            failure = fmt::format("Cached Team verification is invalid: {}", verdict.error());
            return;
        }
        auto valid = team::validate_team_verification(std::move(*verdict));
        if (!valid) {
            failure = fmt::format("Cached Team verification failed validation: {}", valid.error().reason());
            return;
        }
        result = team::drive_verification_result(runtime, *valid, true, team::now_ms());
    });
    if (!live) return std::unexpected(fmt::format("Team run {} vanished before verifier prompt", run_id));
    if (failure) return std::unexpected(*failure);
    // A fresh reservation is kept only if a verification prompt goes out. Without one no verifier
    // turn would finish the job, and the held reservation would block other runs that reach the
    // same fingerprint.
    if (fresh) {
        bool const prompts = std::any_of(result->injections.begin(), result->injections.end(),
                                         [](team::Injection const& i) { return i.kind == "verification"; });
        if (!prompts) {
            auto released = storage::release_team_verification_reservation(db, fingerprint, run_id, signed_wave);
            if (!released) return std::unexpected(released.error().message());
        }
    }
    return std::move(*result);
}

}  // namespace

// Passes a 60-second wait to the lock helper and does the whole admission inside its callback. The
// callback can return only success or an error, so the effects leave through the captured
// optional, which is filled before success is returned.
std::expected<team::DriveEffects, std::string> admit_team_verification(CommandContext const& app,
                                                                       std::string const& run_id, std::uint64_t wave) {
    std::optional<team::DriveEffects> effects;
    auto admitted = with_locked_team_run(
        app, run_id, kWorkspaceLockWait, [&](LockedTeamRun const& locked) -> std::expected<void, std::string> {
            auto drive = admit_locked_team_verification(app, locked, run_id, wave);
            if (!drive) return std::unexpected(drive.error());
            effects = std::move(*drive);
            return {};
        });
    if (!admitted) return std::unexpected(admitted.error());
    return std::move(*effects);
}

}  // namespace ravel::team_effects
