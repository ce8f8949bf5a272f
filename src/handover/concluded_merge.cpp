/*
 * Checks, removes and puts back the files git keeps for a merge in progress, and drops outdated
 * records from rerere's MERGE_RR. A caller first takes a MergeState with read_merge_state, which
 * holds the bytes and modes of the files; remove_merge_state then deletes them by that state, and
 * the two restore functions write them back from it. Reading and removing both go through
 * exact_merge_head, so they act only while MERGE_HEAD names exactly the expected base. MERGE_HEAD
 * goes last both ways, since its presence is what tells git that a merge is under way. The
 * MERGE_RR part works apart from that state, under rerere's own lock file.
 */
#include "handover/concluded_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/head_lock.h"
#include "git/output_text.h"
#include "git/owned_lock.h"
#include "git/write_runners.h"
#include "handover/checkout_readers.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;
using Path = std::filesystem::path;

constexpr std::string_view kMergeHead = "MERGE_HEAD";

// Asks git for the path instead of joining it to the checkout, because in a linked worktree
// MERGE_HEAD lies in that worktree's own git folder. An empty answer is an error here, as callers
// derive the folder of the other merge files from this path.
std::expected<Path, GitOpError> merge_head_path(Path const& checkout) {
    auto located = git::git_path_of(checkout, std::string(kMergeHead));
    if (!located) return git::refuse_unanswered(located.error());
    if (located->empty())
        return op_error(GitErrorKind::Unknown, "Git could not locate the active merge metadata.",
                        "git named no path for MERGE_HEAD");
    return Path(*located);
}

// Whether path is missing; an error where it could not be looked at.
std::expected<bool, std::string> missing(Path const& path) {
    struct stat st{};
    // lstat looks at the entry itself, so a dangling symbolic link counts as present. Only ENOENT
    // means missing; a permission error, for example, is reported and not taken for absence.
    if (::lstat(path.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    return std::unexpected(fmt::format("couldn't inspect {}: {}", path_text(path), os_error_text(errno)));
}

std::expected<void, std::string> write_back(Path const& path, std::string const& bytes, mode_t mode) {
    if (auto written = atomic_write_file(path, bytes, {.mode = mode}); !written)
        return std::unexpected(fmt::format("couldn't restore {}: {}", path_text(path), written.error().text()));
    return {};
}

// The application's own hold of rerere's lock of MERGE_RR.
constexpr git::LockKind kMergeRrLockKind{"ravelthorn-rerere-record",
                                         "MERGE_RR.lock does not contain valid Ravelthorn rerere-record ownership"};
// A MERGE_RR larger than this is no list of conflicted paths.
constexpr std::uintmax_t kMaxMergeRrBytes = 16u << 20;

// One record of MERGE_RR: "<conflict id>[.<variant>]\t<path>", as rerere
// writes it, each ended by a NUL.
struct RerereRecord {
    // The whole record without its NUL, kept so that it can be written back byte for byte. Both
    // views point into the buffer read from MERGE_RR, which must outlive the records.
    std::string_view text;
    std::string_view path;
};

// The temporaries of a killed restore go before the next one writes.
void sweep(Path const& folder) {
    if (auto dir = DirHandle::open(folder)) (void)sweep_stranded_temporaries(*dir);
}

}  // namespace

// MERGE_HEAD is not in this list: its content follows from the base, and it has to be checked
// first and removed or restored last.
std::vector<std::string> const& concluded_merge_file_names() {
    static std::vector<std::string> const names{"MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"};
    return names;
}

std::expected<Path, GitOpError> merge_state_folder(Path const& checkout) {
    return TRY(merge_head_path(checkout)).parent_path();
}

// Returns the path only if the file's non-blank, trimmed lines are exactly one line equal to base.
// "abc\n" matches base "abc"; an empty file, or the two lines of a merge of several heads, is
// answered as BranchMismatch.
std::expected<Path, GitOpError> exact_merge_head(Path const& checkout, std::string const& base) {
    auto const path = TRY(merge_head_path(checkout));
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return op_error(GitErrorKind::Unknown, "Git could not inspect the active merge metadata.", os_error_text(errno));
    // The lstat above does not follow links, so a symbolic link is refused here even if it leads
    // to a regular file.
    if (!S_ISREG(st.st_mode))
        return op_error(GitErrorKind::Unknown, "The active merge metadata is not a normal Git file.", path_text(path));
    auto text = read_file(path);
    if (!text) return op_error(GitErrorKind::Unknown, "Git could not read the active merge metadata.", text.error().message());
    std::vector<std::string> lines;
    for (std::string_view line : git::split_lines(*text))
        if (auto const trimmed = trim(line); !trimmed.empty()) lines.emplace_back(trimmed);
    if (lines != std::vector<std::string>{base})
        return op_error(GitErrorKind::BranchMismatch, "The active merge changed before it could be finalized.",
                        fmt::format("expected MERGE_HEAD {}, found {}", base, debug_list_form(lines)));
    return path;
}

// Repeats the exact check right before the unlink, so a merge the user has started since with
// another head is left in place. The returned path is what restore_exact_merge_head takes to undo
// this.
std::expected<Path, GitOpError> remove_exact_merge_head(Path const& checkout, std::string const& base) {
    auto const path = TRY(exact_merge_head(checkout, base));
    if (::unlink(path.c_str()) != 0)
        return op_error(GitErrorKind::Unknown, "Git could not clear the completed merge metadata.", os_error_text(errno));
    (void)fsync_directory(path.parent_path());
    return path;
}

std::expected<void, std::string> restore_exact_merge_head(Path const& path, std::string const& base, mode_t mode) {
    // Put back whole (temporary, flushed, renamed): a crash leaves no empty
    // MERGE_HEAD that git would refuse to read, and a killed restore's
    // temporary goes at the next one.
    sweep(path.parent_path());
    return write_back(path, base + "\n", mode);
}

std::expected<MergeState, GitOpError> read_merge_state(Path const& checkout, std::string const& base) {
    auto const head = TRY(exact_merge_head(checkout, base));
    // 0644 stands only if the lstat below fails; otherwise the permission bits replace it, for
    // example 0100600 & 0777 = 0600.
    MergeState state{head.parent_path(), base, 0644, {}};
    struct stat st{};
    if (::lstat(head.c_str(), &st) == 0) state.merge_head_mode = st.st_mode & 0777;
    for (auto const& name : concluded_merge_file_names()) {
        Path const path = state.folder / name;
        if (::lstat(path.c_str(), &st) != 0) {
            // A merge need not have each of these files. One that is absent is left out of the
            // state, so it is neither removed nor restored later.
            if (errno == ENOENT) continue;
            return op_error(GitErrorKind::Unknown, "Git could not inspect the active merge metadata.",
                            fmt::format("{}: {}", path_text(path), os_error_text(errno)));
        }
        auto bytes = read_file(path);
        if (!bytes)
            return op_error(GitErrorKind::Unknown, "Git could not read the active merge metadata.",
                            fmt::format("{}: {}", path_text(path), bytes.error().message()));
        state.files.push_back({name, std::move(*bytes), static_cast<mode_t>(st.st_mode & 0777)});
    }
    return state;
}

std::expected<void, GitOpError> remove_merge_state(Path const& checkout, MergeState const& state) {
    std::vector<MergeStateFile const*> removed;
    // Undoes a partial removal. A failed write is only logged, so the caller still gets the error
    // that stopped the removal.
    auto const put_back = [&] {
        for (auto const* file : removed)
            if (auto back = write_back(state.folder / file->name, file->bytes, file->mode); !back)
                spdlog::warn("[handover] {}", back.error());
    };
    for (auto const& file : state.files) {
        Path const path = state.folder / file.name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            // The text is built before put_back runs, because its file writes may change errno.
            std::string const why = fmt::format("{}: {}", path_text(path), os_error_text(errno));
            put_back();
            return op_error(GitErrorKind::Unknown, "Git could not clear the completed merge metadata.", why);
        }
        removed.push_back(&file);
    }
    // With MERGE_HEAD last, a run cut short before this point still leaves git seeing a merge in
    // progress. If the head no longer matches base, the other files are written back.
    if (auto head = remove_exact_merge_head(checkout, state.base); !head) {
        put_back();
        return std::unexpected(head.error());
    }
    return {};
}

// Overwrites whatever is there now. The first failed write ends it, so MERGE_HEAD appears only
// once the other files are back.
std::expected<void, std::string> restore_merge_state(MergeState const& state) {
    sweep(state.folder);
    for (auto const& file : state.files) TRY_VOID(write_back(state.folder / file.name, file.bytes, file.mode));
    return write_back(state.folder / std::string(kMergeHead), state.base + "\n", state.merge_head_mode);
}

// Unlike restore_merge_state, this keeps a file that already exists, whatever it holds, and fills
// only the gaps. It can therefore be repeated after a restore that stopped halfway.
std::expected<void, std::string> restore_missing_merge_state(MergeState const& state) {
    sweep(state.folder);
    for (auto const& file : state.files) {
        Path const path = state.folder / file.name;
        if (TRY(missing(path))) TRY_VOID(write_back(path, file.bytes, file.mode));
    }
    Path const head = state.folder / std::string(kMergeHead);
    if (!TRY(missing(head))) return {};
    return write_back(head, state.base + "\n", state.merge_head_mode);
}

// A failure is logged and not returned, so it cannot stop the caller's work.
void record_resolutions(Path const& checkout) {
    auto recorded = git::run_git_full(checkout, {"rerere"});
    if (!recorded.success)
        spdlog::warn("[handover] rerere did not record the resolutions in {}: {}", path_text(checkout),
                     recorded.failure());
}

// Drops the MERGE_RR records of paths whose working file differs from the commit, so rerere will
// not record that content as their resolution. An empty optional means the lock could not be had
// because of another holder; an absent MERGE_RR gives a result with no records.
std::expected<std::optional<PendingResolutions>, std::string> forget_changed_resolutions(Path const& checkout,
                                                                                       std::string const& commit) {
    auto const located = git::git_path_of(checkout, "MERGE_RR");
    if (!located) return std::unexpected(fmt::format("couldn't locate MERGE_RR: {}", located.error().message()));
    if (located->empty()) return std::unexpected(std::string("couldn't locate MERGE_RR: git named no path"));
    Path const merge_rr = *located;
    Path lock_path = merge_rr;
    lock_path += ".lock";
    // Taken as rerere takes it: no rerere reads or rewrites MERGE_RR meanwhile.
    auto lock = git::OwnedLock::acquire(lock_path, kMergeRrLockKind);
    if (!lock) {
        using Reason = git::LockFailure::Reason;
        auto const reason = lock.error().reason;
        if (reason == Reason::Foreign || reason == Reason::Live || reason == Reason::Unverifiable) return std::nullopt;
        return std::unexpected(fmt::format("couldn't take {}: {}", path_text(lock_path), lock.error().text));
    }
    using Outcome = std::expected<std::optional<PendingResolutions>, std::string>;
    // Every exit after the lock is taken goes through here. A failed release turns a success into
    // an error, but never replaces an earlier error.
    auto const done = [&](Outcome outcome) {
        if (auto released = lock->release(); !released && outcome)
            return Outcome(std::unexpected(
                fmt::format("couldn't release {}: {}", path_text(lock_path), released.error().text)));
        return outcome;
    };
    struct stat st{};
    if (::lstat(merge_rr.c_str(), &st) != 0) {
        if (errno == ENOENT) return done(PendingResolutions{});
        return done(std::unexpected(fmt::format("couldn't inspect {}: {}", path_text(merge_rr), os_error_text(errno))));
    }
    // The limit is 16 * 1,048,576 = 16,777,216 bytes; a file of exactly that size is still read.
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxMergeRrBytes)
        return done(std::unexpected(fmt::format("{} is no list of rerere's paths", path_text(merge_rr))));
    auto const bytes = read_file(merge_rr);
    if (!bytes)
        return done(std::unexpected(fmt::format("couldn't read {}: {}", path_text(merge_rr), bytes.error().message())));
    std::vector<RerereRecord> records;
    for (auto const text : git::split_nul(*bytes)) {
        auto const tab = text.find('\t');
        // Both sides of the tab must be non-empty. In "ab12\tsrc/x.c" the tab is at 4 and the path
        // starts at 5. One malformed record ends the call before anything is rewritten.
        if (tab == std::string_view::npos || tab == 0 || tab + 1 == text.size())
            return done(std::unexpected(fmt::format("{} holds a record rerere does not write", path_text(merge_rr))));
        records.push_back({text, text.substr(tab + 1)});
    }
    // The count covers all records found, including those forgotten below.
    PendingResolutions pending{records.size(), {}};
    if (records.empty()) return done(pending);
    // The files as git's filters take them, against the commit's tree.
    auto const changed = read_nul_paths(
        checkout, {"diff", "--no-ext-diff", "--no-renames", "--no-relative", "--name-only", "-z", commit, "--"},
        git::ConfiguredPrograms::AsGit);
    if (!changed)
        return done(std::unexpected(
            fmt::format("couldn't compare the files with {}: {}", commit, changed.error().message())));
    std::string kept;
    for (auto const& record : records) {
        std::string const shown = utf8_lossy(record.path);
        if (std::find(changed->begin(), changed->end(), shown) != changed->end()) {
            pending.forgotten.push_back(shown);
            continue;
        }
        // Puts back the NUL that the split took off. If every record is forgotten, kept stays
        // empty and MERGE_RR becomes an empty file.
        kept.append(record.text);
        kept.push_back('\0');
    }
    if (pending.forgotten.empty()) return done(pending);
    if (auto written = atomic_write_file(merge_rr, kept, {.mode = static_cast<mode_t>(st.st_mode & 0777)}); !written)
        return done(
            std::unexpected(fmt::format("couldn't rewrite {}: {}", path_text(merge_rr), written.error().text())));
    return done(pending);
}

}  // namespace ravel::handover
