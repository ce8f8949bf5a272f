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
#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
#include "practice/cabinet_folders.h"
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

// Copies the entries of source into target, both held open.
Outcome<void> copy_entries(DirHandle const& source, DirHandle const& target, LinkInCopy links) {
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
            if (auto r = copy_entries(*from, *to, links); !r) return r;
            continue;
        }
        if (auto copied = source.copy_file(name, target, name); !copied)
            return std::unexpected(fmt::format("Failed to copy file: {}", copied.error().text()));
    }
    return {};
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
    auto to = DirHandle::open(target, Missing::Create);
    if (!to) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(target), to.error().text()));
    auto from = DirHandle::open(source);
    if (!from) return std::unexpected(fmt::format("Failed to copy {}: {}", path_text(source), from.error().text()));
    return copy_entries(*from, *to, links);
}

Outcome<BackupEntry> run_backup(stdfs::path const& root, stdfs::path const& backup_root) {
    return run_backup_at(root, backup_root, local_date_text(), std::chrono::system_clock::now());
}

Outcome<BackupEntry> run_backup_at(stdfs::path const& root, stdfs::path const& backup_root,
                                   std::string const& local_date, std::chrono::system_clock::time_point now) {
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
    auto backups = DirHandle::open(backup_root, Missing::Create);
    if (!backups) return std::unexpected(fmt::format("Failed to create backup folder: {}", backups.error().text()));
    if (auto cleared = backups->remove_tree(local_date); !cleared)
        return std::unexpected(fmt::format("Failed to replace today's backup: {}", cleared.error().text()));
    auto target = backups->folder(local_date, Missing::Create);
    if (!target) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(today), target.error().text()));
    if (auto r = copy_entries(*source, *target, LinkInCopy::Skip); !r) return std::unexpected(r.error());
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
        std::string name = utf8_lossy(it->path().filename().string());
        out.push_back(BackupEntry{name, path_text(it->path()), name});
    }
    if (ec) return std::unexpected(fmt::format("Failed to read backup: {}", os_error_text(ec)));
    std::stable_sort(out.begin(), out.end(), [](BackupEntry const& a, BackupEntry const& b) { return a.id > b.id; });
    return out;
}

Outcome<CabinetLoad> restore_backup(stdfs::path const& root, stdfs::path const& backup) {
    auto source = DirHandle::open(backup);
    if (!source) return std::unexpected(std::string("Backup folder was not found."));
    stdfs::path vault = vault_dir(root);
    // The copy is made beside the vault and swapped in by renames, so a
    // failed restore leaves the vault as it was.
    std::string token = uuid_v4().substr(0, 8);
    std::string const incoming_name = fmt::format(".{}-restore-{}", kVaultFolder, token);
    std::string const outgoing_name = fmt::format(".{}-previous-{}", kVaultFolder, token);
    stdfs::path incoming = root / incoming_name;
    auto cabinet = DirHandle::open(root, Missing::Create);
    if (!cabinet) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(incoming), cabinet.error().text()));
    // Nothing is copied before both folders are known apart.
    if (one_holds_the_other(backup, vault) || one_holds_the_other(backup, incoming))
        return std::unexpected(nested_copy("restore", backup, vault));
    Outcome<void> copied;
    if (auto staging = cabinet->folder(incoming_name, Missing::Create); !staging)
        copied = std::unexpected(fmt::format("Failed to create {}: {}", path_text(incoming), staging.error().text()));
    else
        copied = copy_entries(*source, *staging, LinkInCopy::Refuse);
    if (!copied) {
        (void)cabinet->remove_tree(incoming_name);
        return std::unexpected(std::move(copied.error()));
    }
    auto present = cabinet->entry_kind(kVaultFolder);
    bool had_vault = present && *present;
    if (had_vault) {
        if (auto moved = cabinet->rename(kVaultFolder, *cabinet, outgoing_name); !moved) {
            (void)cabinet->remove_tree(incoming_name);
            return std::unexpected(fmt::format("Failed to clear vault before restore: {}", moved.error().text()));
        }
    }
    if (auto moved = cabinet->rename(incoming_name, *cabinet, kVaultFolder); !moved) {
        if (had_vault) (void)cabinet->rename(outgoing_name, *cabinet, kVaultFolder);
        (void)cabinet->remove_tree(incoming_name);
        return std::unexpected(fmt::format("Failed to create {}: {}", path_text(vault), moved.error().text()));
    }
    if (had_vault) (void)cabinet->remove_tree(outgoing_name);  // the old vault, now replaced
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
    std::error_code ec;
    if (!destination.parent_path().empty()) {
        stdfs::create_directories(destination.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Failed to create export folder: {}", os_error_text(ec)));
    }
    int error_code = 0;
    ZipCloser closer;
    closer.archive = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code);
    if (!closer.archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, error_code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(fmt::format("Failed to create zip: {}", text));
    }
    std::size_t added = 0;
    if (auto r = add_dir_to_zip(closer.archive, *client, "", added); !r) return std::unexpected(r.error());
    if (zip_close(closer.archive) != 0)
        return std::unexpected(fmt::format("Failed to finish zip: {}", zip_strerror(closer.archive)));
    closer.archive = nullptr;
    if (added == 0) {
        std::FILE* f = std::fopen(destination.c_str(), "wb");
        if (!f) return std::unexpected(fmt::format("Failed to create zip: {}", os_error_text(errno)));
        static constexpr unsigned char kEmpty[22] = {0x50, 0x4b, 0x05, 0x06};
        std::fwrite(kEmpty, 1, sizeof kEmpty, f);
        std::fclose(f);
    }
    return path_text(destination);
}

}  // namespace ravel::practice
