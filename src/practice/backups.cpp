#include "practice/backups.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
#include "practice/cabinet_folders.h"
#include "practice/folder_swap.h"
#include "practice/templates.h"
#include "practice/vault.h"

namespace ravel::json {

template <>
struct RecordSpec<practice::BackupEntry> {
    using R = practice::BackupEntry;
    static constexpr std::string_view name = "BackupEntry";
    static constexpr FieldSpec fields[] = {required<&R::id>("id"), required<&R::path>("path"),
                                           required<&R::created_at>("createdAt")};
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::practice::BackupEntry)

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

constexpr std::int64_t kRetentionSeconds = 604'800;

bool is_dir_following(stdfs::path const& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
}

// Seconds since the epoch of a "%Y-%m-%d" name at 00:00:00 UTC.
std::optional<std::int64_t> date_name_seconds(std::string const& name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
    std::tm tm{};
    char* end = strptime(name.c_str(), "%Y-%m-%d", &tm);
    if (!end || *end != '\0') return std::nullopt;
    int month = tm.tm_mon, day = tm.tm_mday;
    std::time_t t = timegm(&tm);
    std::tm back{};
    gmtime_r(&t, &back);
    if (back.tm_mon != month || back.tm_mday != day) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

struct ZipCloser {
    zip_t* archive = nullptr;
    ~ZipCloser() {
        if (archive) zip_discard(archive);
    }
};

// libzip writes nothing for an archive without entries: the bare end record.
constexpr char kEmptyZip[22] = {0x50, 0x4b, 0x05, 0x06};

// The memory an export archive is written into, freed on every way out.
struct ExportBuffer {
    zip_source_t* source = nullptr;
    ExportBuffer() = default;
    ExportBuffer(ExportBuffer const&) = delete;
    ExportBuffer& operator=(ExportBuffer const&) = delete;
    ~ExportBuffer() {
        if (source) zip_source_free(source);
    }
    // The bytes of the closed archive.
    Outcome<std::string> take() {
        auto failed = [&] { return std::unexpected(std::string(zip_error_strerror(zip_source_error(source)))); };
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_source_stat(source, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return failed();
        if (zip_source_open(source) != 0) return failed();
        std::string bytes(static_cast<std::size_t>(st.size), '\0');
        zip_int64_t const got = zip_source_read(source, bytes.data(), st.size);
        zip_source_close(source);
        if (got < 0) return failed();
        if (static_cast<zip_uint64_t>(got) != st.size) return std::unexpected(std::string("short read of the archive"));
        return bytes;
    }
};

// Adds the regular files below folder; prefix is folder's archive name ("" for
// the client's folder). Links are left out, folders or files: an export stays
// inside the client's tree.
Outcome<void> add_dir_to_zip(zip_t* archive, DirHandle const& folder, std::string const& prefix, std::size_t& added) {
    auto names = folder.names();
    if (!names) return std::unexpected(fmt::format("Failed to read export folder: {}", names.error().text()));
    for (auto const& raw : *names) {
        std::string name = utf8_lossy(raw);
        if (is_reserved_folder(name) || name == "client.json") continue;
        std::replace(name.begin(), name.end(), '\\', '/');
        std::string const relative = prefix.empty() ? name : prefix + "/" + name;
        auto kind = folder.entry_kind(raw);
        if (!kind) return std::unexpected(fmt::format("Failed to read export entry: {}", kind.error().text()));
        if (!*kind || **kind == EntryKind::Link) continue;
        if (**kind == EntryKind::Folder) {
            auto inner = folder.folder(raw);
            if (!inner) return std::unexpected(fmt::format("Failed to read export folder: {}", inner.error().text()));
            if (auto r = add_dir_to_zip(archive, *inner, relative, added); !r) return r;
            continue;
        }
        auto bytes = folder.read_file(raw);
        if (!bytes) return std::unexpected(fmt::format("Failed to read file: {}", bytes.error().text()));
        // libzip reads its sources when the archive is closed: it owns a copy.
        void* copy = std::malloc(bytes->size() ? bytes->size() : 1);
        if (!copy) return std::unexpected(std::string("Failed to read file: out of memory"));
        std::memcpy(copy, bytes->data(), bytes->size());
        zip_source_t* source = zip_source_buffer(archive, copy, bytes->size(), 1);
        if (!source) std::free(copy);
        zip_int64_t index = source ? zip_file_add(archive, relative.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            return std::unexpected(fmt::format("Failed to add file to zip: {}", zip_strerror(archive)));
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), std::time(nullptr), 0);
        ++added;
    }
    return {};
}

// Copies the entries of source into target, both held open; step is reached
// after each file (none when empty).
Outcome<void> copy_entries(DirHandle const& source, DirHandle const& target, LinkInCopy links,
                           WriteSteps const& steps = {}, std::string_view step = {}) {
    auto names = source.names();
    if (!names) return std::unexpected(fmt::format("Failed to copy {}: {}", path_text(source.path()), names.error().text()));
    for (auto const& name : *names) {
        auto kind = source.entry_kind(name);
        if (!kind) return std::unexpected(fmt::format("Failed to read copy entry: {}", kind.error().text()));
        if (!*kind) continue;  // gone since the listing
        if (**kind == EntryKind::Link) {
            stdfs::path const link = source.path() / name;
            if (links == LinkInCopy::Refuse)
                return std::unexpected(fmt::format("Failed to copy file: {} is a symbolic link", path_text(link)));
            spdlog::warn("[studio-backup] left out the symbolic link {}", path_text(link));
            continue;
        }
        if (**kind == EntryKind::Folder) {
            auto from = source.folder(name);
            if (!from) return std::unexpected(fmt::format("Failed to copy {}: {}", path_text(source.path() / name),
                                                          from.error().text()));
            auto to = target.folder(name, Missing::Create);
            if (!to) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(target.path() / name),
                                                        to.error().text()));
            if (auto r = copy_entries(*from, *to, links, steps, step); !r) return r;
            continue;
        }
        if (auto copied = source.copy_file(name, target, name); !copied)
            return std::unexpected(fmt::format("Failed to copy file: {}", copied.error().text()));
        if (!step.empty()) steps.reach(step);
    }
    return {};
}

// Settles what a killed backup or restore left in dir; a failure only costs
// the clean-up, so it is logged and the write goes on.
void settle_before_write(DirHandle const& dir) {
    if (auto settled = settle_folder_swaps(dir); !settled)
        spdlog::warn("[studio-backup] could not settle {}: {}", path_text(dir.path()), settled.error().text());
}

// The refusal of a copy between two folders of which one holds the other:
// the copy would run into itself, or the clearing of the target would take
// the source with it.
std::string nested_copy(std::string_view what, stdfs::path const& source, stdfs::path const& target) {
    return fmt::format("Cannot {} {} into {}: one of the two folders lies inside the other.", what, path_text(source),
                       path_text(target));
}

}  // namespace

Outcome<void> copy_dir(stdfs::path const& source, stdfs::path const& target, LinkInCopy links) {
    auto to = DirHandle::open_creating(target);
    if (!to) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(target), to.error().text()));
    auto from = DirHandle::open(source);
    if (!from) return std::unexpected(fmt::format("Failed to copy {}: {}", path_text(source), from.error().text()));
    return copy_entries(*from, *to, links);
}

Outcome<BackupEntry> run_backup(stdfs::path const& root, stdfs::path const& backup_root) {
    return run_backup_at(root, backup_root, local_date_text(), std::chrono::system_clock::now());
}

Outcome<BackupEntry> run_backup_at(stdfs::path const& root, stdfs::path const& backup_root,
                                   std::string const& local_date, std::chrono::system_clock::time_point now,
                                   WriteSteps const& steps) {
    stdfs::path vault = vault_dir(root);
    stdfs::path today = backup_root / local_date;
    // Nothing is created or copied before both folders are known apart.
    if (auto text = os_path(vault); !text)
        return std::unexpected(fmt::format("Failed to copy {}: {}", path_text(vault), text.error().text()));
    if (auto text = os_path(today); !text)
        return std::unexpected(fmt::format("Failed to create backup folder: {}", text.error().text()));
    if (one_holds_the_other(vault, today)) return std::unexpected(nested_copy("back up", vault, today));
    if (!path_found(vault)) {
        if (auto v = ensure_vault(root); !v) return std::unexpected(v.error());
    }
    auto source = cabinet_folder(root, kVaultFolder);
    if (!source) return std::unexpected(fmt::format("Failed to copy {}: {}", path_text(vault), source.error().text()));
    auto backups = DirHandle::open_creating(backup_root);
    if (!backups) return std::unexpected(fmt::format("Failed to create backup folder: {}", backups.error().text()));
    // A backup a crash cut short is undone first: an earlier one set aside
    // goes back, a half-built one goes.
    settle_before_write(*backups);
    // The new copy is built beside today's under a temporary name and takes
    // its place only once whole: until then today's earlier backup stands.
    std::string const building = temporary_name_for(local_date);
    auto target = backups->folder(building, Missing::Create);
    if (!target)
        return std::unexpected(
            fmt::format("Failed to create {}: {}", path_text(backup_root / building), target.error().text()));
    if (auto r = copy_entries(*source, *target, LinkInCopy::Skip, steps, "backup-copying"); !r) {
        (void)backups->remove_tree(building);
        return std::unexpected(r.error());
    }
    steps.reach("backup-copied");
    if (auto swapped = swap_in_folder(*backups, building, local_date, steps, "backup"); !swapped) {
        (void)backups->remove_tree(building);
        return std::unexpected(fmt::format("Failed to replace today's backup: {}", swapped.error().error.text()));
    }
    std::int64_t cutoff = unix_seconds(now) - kRetentionSeconds;
    std::error_code ec;
    stdfs::directory_iterator it(backup_root, ec);
    if (ec) return std::unexpected(fmt::format("Failed to prune backups: {}", os_error_text(ec)));
    std::vector<std::string> old;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (!is_dir_following(it->path())) continue;
        std::string name = it->path().filename().string();
        auto day = date_name_seconds(name);
        if (day && *day < cutoff) old.push_back(std::move(name));
    }
    if (ec) return std::unexpected(fmt::format("Failed to read backup: {}", os_error_text(ec)));
    for (auto const& name : old)
        (void)backups->remove_tree(name);  // a copy that cannot go now goes at a later run
    return BackupEntry{local_date, path_text(today), rfc3339_utc(now)};
}

Outcome<std::vector<BackupEntry>> list_backups(stdfs::path const& backup_root) {
    std::vector<BackupEntry> out;
    if (!path_found(backup_root)) return out;
    std::error_code ec;
    stdfs::directory_iterator it(backup_root, ec);
    if (ec) return std::unexpected(fmt::format("Failed to list backups: {}", os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (!is_dir_following(it->path())) continue;
        if (temporary_maker(it->path().filename().native())) continue;
        std::string name = utf8_lossy(it->path().filename().string());
        out.push_back(BackupEntry{name, path_text(it->path()), name});
    }
    if (ec) return std::unexpected(fmt::format("Failed to read backup: {}", os_error_text(ec)));
    std::stable_sort(out.begin(), out.end(), [](BackupEntry const& a, BackupEntry const& b) { return a.id > b.id; });
    return out;
}

Outcome<CabinetLoad> restore_backup(stdfs::path const& root, stdfs::path const& backup, WriteSteps const& steps) {
    auto source = DirHandle::open(backup);
    if (!source) return std::unexpected(std::string("Backup folder was not found."));
    stdfs::path vault = vault_dir(root);
    auto cabinet = DirHandle::open_creating(root);
    if (!cabinet)
        return std::unexpected(fmt::format("Failed to create {}: {}", path_text(root), cabinet.error().text()));
    // The copy is made beside the vault under a temporary name and swapped
    // in whole, so a failed or killed restore leaves the vault as it was.
    std::string const incoming = temporary_name_for(kVaultFolder);
    // Nothing is copied before both folders are known apart.
    if (one_holds_the_other(backup, vault) || one_holds_the_other(backup, root / incoming))
        return std::unexpected(nested_copy("restore", backup, vault));
    // A restore a crash cut short is finished or undone first.
    settle_before_write(*cabinet);
    Outcome<void> copied;
    if (auto staging = cabinet->folder(incoming, Missing::Create); !staging)
        copied = std::unexpected(
            fmt::format("Failed to create {}: {}", path_text(root / incoming), staging.error().text()));
    else
        copied = copy_entries(*source, *staging, LinkInCopy::Refuse, steps, "restore-copying");
    if (!copied) {
        (void)cabinet->remove_tree(incoming);
        return std::unexpected(std::move(copied.error()));
    }
    steps.reach("restore-copied");
    if (auto swapped = swap_in_folder(*cabinet, incoming, kVaultFolder, steps, "restore"); !swapped) {
        (void)cabinet->remove_tree(incoming);
        if (swapped.error().stage == SwapFailure::Stage::SetAside)
            return std::unexpected(
                fmt::format("Failed to clear vault before restore: {}", swapped.error().error.text()));
        return std::unexpected(fmt::format("Failed to create {}: {}", path_text(vault), swapped.error().error.text()));
    }
    return load_cabinet(root);
}

Outcome<std::string> export_client_zip(stdfs::path const& root, std::string_view folder_name,
                                       stdfs::path const& destination) {
    auto fiche = read_fiche(root, folder_name);
    if (!fiche) return std::unexpected(std::move(fiche.error()));
    stdfs::path folder;
    if (*fiche && !(*fiche)->folder_path.empty() && is_dir_following((*fiche)->folder_path))
        folder = (*fiche)->folder_path;
    else if (is_plain_component(folder_name))
        folder = root / folder_name;
    if (folder.empty() || !is_dir_following(folder)) return std::unexpected(std::string("Client folder was not found."));
    auto client = DirHandle::open(folder);
    if (!client) return std::unexpected(std::string("Client folder was not found."));
    if (auto text = os_path(destination); !text)
        return std::unexpected(fmt::format("Failed to create zip: {}", text.error().text()));
    // The destination is the user's choice and is followed, a link at its
    // name included.
    std::error_code ec;
    stdfs::path target = destination;
    if (stdfs::is_symlink(destination, ec)) {
        stdfs::path real = stdfs::weakly_canonical(destination, ec);
        if (!ec) target = std::move(real);
    }
    stdfs::path const parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
    stdfs::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create export folder: {}", os_error_text(ec)));
    // The archive is built in memory and placed whole: an earlier archive at
    // the destination is replaced in one step, or stays as it was.
    zip_error_t error;
    zip_error_init(&error);
    ExportBuffer buffer;
    buffer.source = zip_source_buffer_create(nullptr, 0, 0, &error);
    ZipCloser closer;
    if (buffer.source) closer.archive = zip_open_from_source(buffer.source, ZIP_TRUNCATE, &error);
    if (!closer.archive) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(fmt::format("Failed to create zip: {}", text));
    }
    zip_error_fini(&error);
    zip_source_keep(buffer.source);  // read once the archive is closed
    std::size_t added = 0;
    if (auto r = add_dir_to_zip(closer.archive, *client, "", added); !r) return std::unexpected(r.error());
    if (zip_close(closer.archive) != 0)
        return std::unexpected(fmt::format("Failed to finish zip: {}", zip_strerror(closer.archive)));
    closer.archive = nullptr;
    auto bytes = added == 0 ? Outcome<std::string>(std::string(kEmptyZip, sizeof kEmptyZip)) : buffer.take();
    if (!bytes) return std::unexpected(fmt::format("Failed to finish zip: {}", bytes.error()));
    auto folder_handle = DirHandle::open(parent);
    auto placed = folder_handle ? folder_handle->replace_file(target.filename().native(), *bytes)
                                : std::unexpected(std::move(folder_handle.error()));
    if (!placed) return std::unexpected(fmt::format("Failed to create zip: {}", placed.error().text()));
    return path_text(destination);
}

}  // namespace ravel::practice
