#include "practice/backups.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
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

Outcome<void> add_dir_to_zip(zip_t* archive, stdfs::path const& base, stdfs::path const& folder,
                             std::size_t& added) {
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read export folder: {}", os_error_text(ec)));
    std::vector<stdfs::path> entries;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return std::unexpected(fmt::format("Failed to read export entry: {}", os_error_text(ec)));
    for (auto const& entry : entries) {
        std::string name = utf8_lossy(entry.filename().string());
        if (is_reserved_folder(name) || name == "client.json") continue;
        std::string full = entry.string();
        std::string prefix = base.string();
        if (!full.starts_with(prefix)) return std::unexpected(std::string("Failed to build zip path."));
        std::string relative = utf8_lossy(full.substr(prefix.size()));
        while (relative.starts_with('/')) relative.erase(0, 1);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        std::error_code sec;
        auto link_status = stdfs::symlink_status(entry, sec);
        // A linked folder is not descended into: an export stays inside the client's tree.
        if (stdfs::is_directory(link_status)) {
            if (auto r = add_dir_to_zip(archive, base, entry, added); !r) return r;
            continue;
        }
        if (stdfs::is_symlink(link_status) && is_dir_following(entry)) continue;
        auto bytes = read_file(entry);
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

}  // namespace

Outcome<void> copy_dir(stdfs::path const& source, stdfs::path const& target) {
    std::error_code ec;
    stdfs::create_directories(target, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create {}: {}", path_text(target), os_error_text(ec)));
    stdfs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(fmt::format("Failed to copy {}: {}", path_text(source), os_error_text(ec)));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        stdfs::path const& entry = it->path();
        stdfs::path to = target / entry.filename();
        std::error_code sec;
        auto st = stdfs::symlink_status(entry, sec);
        if (stdfs::is_symlink(st)) {
            // A link is copied as a link: a backup never follows one out of
            // the vault, nor round a loop.
            stdfs::remove(to, sec);
            stdfs::copy_symlink(entry, to, sec);
            if (sec) return std::unexpected(fmt::format("Failed to copy file: {}", os_error_text(sec)));
        } else if (stdfs::is_directory(st)) {
            if (auto r = copy_dir(entry, to); !r) return r;
        } else {
            stdfs::copy_file(entry, to, stdfs::copy_options::overwrite_existing, sec);
            if (sec) return std::unexpected(fmt::format("Failed to copy file: {}", os_error_text(sec)));
        }
    }
    if (ec) return std::unexpected(fmt::format("Failed to read copy entry: {}", os_error_text(ec)));
    return {};
}

Outcome<BackupEntry> run_backup(stdfs::path const& root, stdfs::path const& backup_root) {
    return run_backup_at(root, backup_root, local_date_text(), std::chrono::system_clock::now());
}

Outcome<BackupEntry> run_backup_at(stdfs::path const& root, stdfs::path const& backup_root,
                                   std::string const& local_date, std::chrono::system_clock::time_point now) {
    stdfs::path vault = vault_dir(root);
    if (!path_found(vault)) {
        if (auto v = ensure_vault(root); !v) return std::unexpected(v.error());
    }
    std::error_code ec;
    stdfs::create_directories(backup_root, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create backup folder: {}", os_error_text(ec)));
    stdfs::path today = backup_root / local_date;
    if (stdfs::exists(stdfs::symlink_status(today, ec))) {
        stdfs::remove_all(today, ec);
        if (ec) return std::unexpected(fmt::format("Failed to replace today's backup: {}", os_error_text(ec)));
    }
    if (auto r = copy_dir(vault, today); !r) return std::unexpected(r.error());
    std::int64_t cutoff = unix_seconds(now) - kRetentionSeconds;
    stdfs::directory_iterator it(backup_root, ec);
    if (ec) return std::unexpected(fmt::format("Failed to prune backups: {}", os_error_text(ec)));
    std::vector<stdfs::path> old;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (!is_dir_following(it->path())) continue;
        auto day = date_name_seconds(it->path().filename().string());
        if (day && *day < cutoff) old.push_back(it->path());
    }
    if (ec) return std::unexpected(fmt::format("Failed to read backup: {}", os_error_text(ec)));
    for (auto const& p : old) {
        std::error_code rec;
        stdfs::remove_all(p, rec);  // a copy that cannot go now goes at a later run
    }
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
    if (!is_dir_following(backup)) return std::unexpected(std::string("Backup folder was not found."));
    stdfs::path vault = vault_dir(root);
    // The copy is made beside the vault and swapped in by renames, so a
    // failed restore leaves the vault as it was.
    std::string token = uuid_v4().substr(0, 8);
    stdfs::path incoming = root / fmt::format(".{}-restore-{}", kVaultFolder, token);
    stdfs::path outgoing = root / fmt::format(".{}-previous-{}", kVaultFolder, token);
    std::error_code ec;
    if (auto r = copy_dir(backup, incoming); !r) {
        stdfs::remove_all(incoming, ec);
        return std::unexpected(r.error());
    }
    bool had_vault = stdfs::exists(stdfs::symlink_status(vault, ec));
    if (had_vault && std::rename(vault.c_str(), outgoing.c_str()) != 0) {
        std::string text = os_error_text(errno);
        stdfs::remove_all(incoming, ec);
        return std::unexpected(fmt::format("Failed to clear vault before restore: {}", text));
    }
    if (std::rename(incoming.c_str(), vault.c_str()) != 0) {
        std::string text = os_error_text(errno);
        if (had_vault) std::rename(outgoing.c_str(), vault.c_str());
        stdfs::remove_all(incoming, ec);
        return std::unexpected(fmt::format("Failed to create {}: {}", path_text(vault), text));
    }
    if (had_vault) stdfs::remove_all(outgoing, ec);  // the old vault, now replaced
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
    if (auto r = add_dir_to_zip(closer.archive, folder, folder, added); !r) return std::unexpected(r.error());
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
