/*
 * Walks the folders the studio writes, putting back what an interrupted swap had set aside and
 * clearing stranded temporaries. settle_studio_after_crash reads the settings, runs settle_cabinet
 * and settle_backup_root where their paths are known, adds up the results and prints them. Both
 * open their root through studio_root and hand folders to settle_folder; deeper folders are
 * reached one step at a time from an open DirHandle through studio_folder_below. One
 * StudioSettling passes by reference through the helpers and gathers counts and failures, so a
 * subfolder that cannot be settled does not end the walk.
 */
#include "practice/studio_recovery.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "practice/folder_swap.h"
#include "practice/jobs_scheduler.h"
#include "practice/vault.h"
#include "settings/settings_store.h"

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

void note_failure(StudioSettling& out, FsError const& error) {
    out.failures.push_back(fmt::format("{}: {}", path_text(error.path), error.text()));
}

// Settles one folder: the swaps it holds as well when swaps is set, its
// stranded temporaries in any case.
void settle_folder(DirHandle const& dir, StudioSettling& out, bool swaps = false) {
    if (swaps) {
        // On this branch the removed count comes from settle_folder_swaps alone; the sweep further
        // down is not run as well.
        auto settled = settle_folder_swaps(dir);
        if (!settled) return note_failure(out, settled.error());
        out.put_back += settled->put_back;
        out.removed += settled->removed;
        return;
    }
    auto removed = sweep_stranded_temporaries(dir);
    if (!removed) return note_failure(out, removed.error());
    out.removed += *removed;
}

// The folder at path, when one stands there: an absent one is no failure.
std::optional<DirHandle> studio_root(stdfs::path const& path, StudioSettling& out) {
    auto root = DirHandle::open(path);
    if (!root) {
        // A root that exists but cannot be opened is recorded; the caller then carries on without
        // it.
        if (!root.error().is(ENOENT)) note_failure(out, root.error());
        return std::nullopt;
    }
    return std::move(*root);
}

// The folder name below at, when one stands there (never through a link).
std::optional<DirHandle> studio_folder_below(DirHandle const& at, std::string_view name, StudioSettling& out) {
    auto standing = at.entry_kind(name);
    if (!standing) {
        note_failure(out, standing.error());
        return std::nullopt;
    }
    // Anything but a folder ends here without a failure, which lets callers pass names that need
    // not exist, or a whole directory listing unfiltered.
    if (*standing != EntryKind::Folder) return std::nullopt;
    auto folder = at.folder(name);
    if (!folder) {
        note_failure(out, folder.error());
        return std::nullopt;
    }
    return std::move(*folder);
}

void settle_below(DirHandle const& at, std::string_view name, StudioSettling& out) {
    if (auto folder = studio_folder_below(at, name, out)) settle_folder(*folder, out);
}

// Every folder inside the folder name below at (the case folders, the
// document histories).
void settle_each_below(DirHandle const& at, std::string_view name, StudioSettling& out) {
    auto parent = studio_folder_below(at, name, out);
    if (!parent) return;
    auto names = parent->names();
    if (!names) return note_failure(out, names.error());
    for (auto const& entry : *names)
        if (auto folder = studio_folder_below(*parent, entry, out)) settle_folder(*folder, out);
}

void print_settling(StudioSettling const& done, std::function<void(std::string const&)> const& print) {
    // A start that found nothing to settle prints no summary line.
    if (done.put_back + done.removed > 0)
        print(fmt::format("[startup] Interrupted studio writes: {} folder(s) put back, {} leftover(s) removed",
                          done.put_back, done.removed));
    for (auto const& failure : done.failures)
        print(fmt::format("[startup] Interrupted studio writes not settled in {}", failure));
}

}  // namespace

StudioSettling settle_cabinet(stdfs::path const& root) {
    StudioSettling out;
    auto cabinet = studio_root(root, out);
    if (!cabinet) return out;
    // The root comes first: a vault folder put back here is under its own name again when the
    // vault is looked up below.
    settle_folder(*cabinet, out, /*swaps=*/true);
    settle_below(*cabinet, ".ravelthorn", out);
    settle_below(*cabinet, "_templates", out);
    if (auto vault = studio_folder_below(*cabinet, kVaultFolder, out)) {
        settle_folder(*vault, out);
        settle_below(*vault, "clients", out);
        settle_below(*vault, "trash", out);
    }
    // Listed only after the swaps are settled, so that a folder put back by them is seen too.
    auto names = cabinet->names();
    if (!names) {
        note_failure(out, names.error());
        return out;
    }
    for (auto const& name : *names) {
        // Reserved names do not belong to clients, so no cases or histories are looked for in
        // them.
        if (is_reserved_folder(name)) continue;
        auto client = studio_folder_below(*cabinet, name, out);
        if (!client) continue;
        settle_folder(*client, out);
        settle_each_below(*client, "cases", out);
        settle_each_below(*client, ".history", out);
    }
    return out;
}

StudioSettling settle_backup_root(stdfs::path const& backup_root) {
    StudioSettling out;
    if (auto backups = studio_root(backup_root, out)) settle_folder(*backups, out, /*swaps=*/true);
    return out;
}

void settle_studio_after_crash(std::function<void(std::string const&)> const& print) {
    auto settings = get_settings();
    // Without settings no folder is known, and the call ends without printing.
    if (!settings) return;
    StudioSettling done;
    // Takes each part by value so that its failure texts can be moved into the total.
    auto add = [&done](StudioSettling part) {
        done.put_back += part.put_back;
        done.removed += part.removed;
        for (auto& failure : part.failures) done.failures.push_back(std::move(failure));
    };
    // The two steps are independent: without a cabinet root the backup folder is still settled.
    if (auto root = cabinet_root_from(settings->studio_profile, settings->cabinet_path, settings->cabinet_name))
        add(settle_cabinet(*root));
    if (auto const& backups = settings->cabinet_backup_path; backups && !backups->empty())
        add(settle_backup_root(*backups));
    print_settling(done, print);
}

}  // namespace ravel::practice
