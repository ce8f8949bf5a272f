/*
 * Detects an index that fell behind its files when a process died, and rebuilds it.
 * IndexChangeMark puts a file in the vault folder for the length of a change; a mark whose maker
 * is gone therefore shows an interrupted change. recover_vault_indexes takes the vaults from the
 * database, looks for such marks, re-indexes where it finds one, and only then deletes the
 * leftovers. Files of processes still running are left alone.
 */
#include "recall/index/index_recovery.h"

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/temporary_files.h"
#include "recall/index/db_access.h"
#include "recall/index/index_store.h"
#include "recall/vault/vault.h"

namespace ravel::recall::index {

namespace {

// Both the writing of marks and is_mark depend on this name. A mark left under another name would
// be removed as a plain temporary, without a re-index.
constexpr std::string_view kMarkName = "index-pending";

// The types whose folders are swept at start-up; a type missing here keeps its stranded
// temporaries.
constexpr NoteType kNoteTypes[] = {NoteType::Landmine, NoteType::Pattern,          NoteType::Decision,
                                   NoteType::DbTable,  NoteType::ProviderHandbook, NoteType::Module};

// Whether entry is a change mark (of any process).
bool is_mark(std::string_view entry) {
    return temporary_subject(entry) == kMarkName;
}

// A name that carries no maker, such as a note's, is not stranded, which keeps it out of the
// removal below.
bool stranded(std::string_view entry) {
    auto maker = temporary_maker(entry);
    return maker && maker_gone(*maker);
}

struct VaultRow {
    std::int64_t id = 0;
    std::string vault_path;
};

// The rows are copied out so that the lock is free again on return: reindex_vault locks the
// connection itself.
RecallResult<std::vector<VaultRow>> project_vaults(Database& db) {
    auto guard = TRY(lock_database(db));
    auto stmt = guard->prepare("SELECT id, vault_path FROM recall_vaults WHERE is_meta = 0 ORDER BY id");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    std::vector<VaultRow> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) break;
        if (stmt->column_type(0) == SQLITE_INTEGER && stmt->column_type(1) == SQLITE_TEXT)
            rows.push_back(VaultRow{stmt->column_int64(0), stmt->column_text(1)});
    }
    return rows;
}

}  // namespace

IndexChangeMark::IndexChangeMark(Vault const& vault) {
    auto folder = DirHandle::open(vault.root(), FinalLink::Refuse);
    std::string name = temporary_name_for(kMarkName);
    auto made = folder ? folder->write_new_file(name, "", 0644) : std::unexpected(folder.error());
    if (!made) {
        spdlog::warn("[recall.index] could not mark the change of {}: {}", path_text(vault.root()), made.error().text());
        return;
    }
    // The folder is stored only once the mark exists, so a set folder_ tells the destructor that
    // there is a file to remove.
    folder_ = std::move(*folder);
    name_ = std::move(name);
}

IndexChangeMark::~IndexChangeMark() {
    if (!folder_) return;
    if (auto removed = folder_->remove_file(name_); !removed && !removed.error().is(ENOENT))
        spdlog::warn("[recall.index] could not remove the change mark {}: {}", path_text(folder_->path() / name_),
                     removed.error().text());
}

VaultRecoveryReport recover_vault_indexes(Database& db) {
    VaultRecoveryReport report;
    auto rows = project_vaults(db);
    if (!rows) {
        report.failures.push_back(rows.error().message());
        return report;
    }
    for (auto const& row : *rows) {
        auto dir = DirHandle::open(row.vault_path, FinalLink::Refuse);
        if (!dir) continue;
        auto names = dir->names();
        if (!names) {
            report.failures.push_back(fmt::format("{}: {}", row.vault_path, names.error().text()));
            continue;
        }
        // The temporaries that gone processes left in the vault folder; a
        // change mark among them tells an index that may be behind its files.
        std::vector<std::string> left;
        bool marked = false;
        for (auto const& name : *names) {
            if (!stranded(name)) continue;
            left.push_back(name);
            marked = marked || is_mark(name);
        }
        // Stays true for an unmarked vault, whose leftovers can go at once.
        bool settled = true;
        if (marked) {
            // A process died between writing notes and indexing them: the
            // index is rebuilt from the files.
            auto vault = Vault::open_or_create(row.vault_path);
            // The rebuild comes before the marks are removed: a crash during it leaves them in
            // place, and the next start rebuilds again.
            auto rebuilt = vault ? reindex_vault(db, row.id, *vault) : std::unexpected(vault.error());
            if (rebuilt) {
                ++report.reindexed;
            } else {
                settled = false;
                report.failures.push_back(fmt::format("{}: {}", row.vault_path, rebuilt.error().message()));
            }
        }
        for (auto const& name : left) {
            // After a failed rebuild the marks stay and the rest goes: with one mark and two other
            // leftovers, two are removed.
            if (is_mark(name) && !settled) continue;
            // A leftover that cannot be removed is not counted and is found again at the next
            // start.
            if (auto gone = dir->remove_tree(name); gone) ++report.temporaries_removed;
        }
        for (NoteType type : kNoteTypes) {
            auto folder = dir->folder_at(std::string(type_folder(type)));
            if (!folder) continue;
            if (auto swept = sweep_stranded_temporaries(*folder)) report.temporaries_removed += *swept;
        }
    }
    return report;
}

}  // namespace ravel::recall::index
