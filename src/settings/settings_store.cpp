/*
 * Reads, migrates, merges and writes settings.json, with the API keys plain in api_keys while in
 * memory and sealed in api_keys_encrypted on disk. The entry points take SettingsLocks first and
 * then call the path functions, which take no lock themselves. An update reads the stored record,
 * merges the incoming one into it, normalises the language, seals the keys and replaces the file.
 * Reading can also write, since a migration is saved at once, so even a plain read needs both
 * locks. The mutex is not recursive: code that runs under the locks must not call back into a
 * function that acquires them.
 */
#include "settings/settings_store.h"

#include <sys/stat.h>

#include <cstdint>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/regular_file_read.h"
#include "core/text.h"
#include "settings/base64.h"
#include "settings/project_context_hook.h"
#include "settings/secret_box.h"
#include "settings/worktree_roots.h"

namespace ravel {

namespace {

// SETTINGS_FILE_MUTEX: guards no data, only the file. Taken before the lock
// file by every reader and writer of settings.json in this process.
std::mutex g_settings_file_mutex;
bool g_settings_mutex_poisoned = false;  // guarded by g_settings_file_mutex

}  // namespace

std::filesystem::path settings_path() { return app_data_dir_or_current() / "settings.json"; }

// Works on a copy because replace_extension edits in place: "/x/settings.json" gives
// "/x/settings.lock". Files that differ only in extension share one lock.
std::filesystem::path settings_lock_path(std::filesystem::path const& settings_file) {
    std::filesystem::path p = settings_file;
    return p.replace_extension("lock");
}

Result<FileLock> acquire_settings_process_lock(std::filesystem::path const& settings_file) {
    auto lock_path = settings_lock_path(settings_file);
    // The directory must exist before the lock file can be created in it, as on a first run. A
    // bare file name has no parent and skips this step.
    if (lock_path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(lock_path.parent_path(), ec);
        if (ec) return std::unexpected(AppError::io(ec));
    }
    return FileLock::acquire(lock_path, "settings lock is not a regular file");
}

// Remembers how many exceptions are already in flight, so that locks taken during an unwind are
// not mistaken for a holder that failed.
SettingsLocks::SettingsLocks(std::unique_lock<std::mutex> mutex, FileLock file)
    : mutex_(std::move(mutex)), file_(std::move(file)), exceptions_(std::uncaught_exceptions()) {}

SettingsLocks::~SettingsLocks() {
    // A moved-from object no longer owns the mutex and cannot poison it. The flag is set while the
    // mutex is still held, as mutex_ unlocks only after this body.
    if (mutex_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_settings_mutex_poisoned = true;
    file_.release();
}

SettingsResult<SettingsLocks> SettingsLocks::acquire(std::filesystem::path const& settings_file) {
    std::unique_lock mutex(g_settings_file_mutex);
    // Checked under the mutex that guards the flag. This return and the next one unlock it again
    // through the local unique_lock.
    if (g_settings_mutex_poisoned) return std::unexpected(std::string("Settings file lock is poisoned"));
    auto file = acquire_settings_process_lock(settings_file);
    if (!file) return std::unexpected("Could not lock settings: " + file.error().text());
    return SettingsLocks(std::move(mutex), std::move(*file));
}

// " EN " becomes "en"; an empty text, "fr" and "en-US" all become "system".
std::string normalize_language(std::string_view text) {
    std::string lang = to_lower_ascii(trim(text));
    if (lang == "en" || lang == "ro" || lang == "de") return lang;
    return "system";
}

// With plain {a: "k", b: ""} and sealed {b: S, c: T} the result holds a newly sealed a and the
// untouched T for c, while b is gone. A failure leaves the record without its plain keys, so
// callers pass one they can afford to lose.
SettingsResult<void> encrypt_api_keys_for_disk(AppSettings& settings) {
    StringMap plain = std::move(settings.api_keys);
    settings.api_keys.clear();
    StringMap sealed;
    // Sealed keys that could not be opened are carried as they are, unless
    // the plain map names the provider (then it holds the new key, or an
    // empty value that removes it).
    for (auto& [provider, value] : settings.api_keys_encrypted)
        if (!plain.contains(provider)) sealed.emplace(provider, std::move(value));
    for (auto const& [provider, key] : plain) {
        if (key.empty()) continue;
        // Each call uses a fresh nonce, so an unchanged key still gets a different sealed text at
        // every write.
        auto bytes = secret_encrypt(key);
        if (!bytes) return std::unexpected(bytes.error().message());
        sealed[provider] = base64_encode(*bytes);
    }
    settings.api_keys_encrypted = std::move(sealed);
    return {};
}

SettingsResult<void> write_settings_to_path(std::filesystem::path const& settings_file, AppSettings const& settings) {
    std::filesystem::path parent = settings_file.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(os_error_text(ec));
    }
    std::string text = app_settings_file_text(settings);
    // A path such as "/" or "dir/" names no file that could be replaced.
    if (!settings_file.has_filename() || settings_file == settings_file.root_path())
        return std::unexpected(std::string("Settings path has no parent directory"));
    AtomicWriteOptions options;
    options.mode = 0600;
    options.temp_prefix = ".settings.json.";
    auto written = atomic_write_file(settings_file, text, options);
    if (!written) return std::unexpected(written.error().text());
    reset_supervised_git_cache();
    return {};
}

// Takes the record by value because sealing empties its api_keys. If sealing fails, the file is
// not touched.
SettingsResult<void> persist_wire_settings_at_path(std::filesystem::path const& settings_file, AppSettings settings) {
    settings.language = normalize_language(settings.language);
    if (auto sealed = encrypt_api_keys_for_disk(settings); !sealed) return sealed;
    return write_settings_to_path(settings_file, settings);
}

SettingsResult<AppSettings> get_settings_from_path(std::filesystem::path const& settings_file) {
    struct stat st {};
    // stat follows links, so a dangling link also counts as no file. The defaults are returned
    // without running the migrations or creating a file.
    if (::stat(settings_file.c_str(), &st) != 0) return AppSettings::record_default();
    // Read through a link into the user's dotfiles, but never waited on: a
    // pipe or a device there is an error at once.
    auto text = read_regular_file_within(settings_file, SIZE_MAX);
    // A file that exists but cannot be read or parsed is an error, not a reason for defaults;
    // otherwise the next update would overwrite it.
    if (!text) return std::unexpected(text.error().text());
    auto read = read_app_settings_text(*text);
    if (!read) return std::unexpected(std::move(read.error()));
    AppSettings settings = std::move(*read);

    settings.language = normalize_language(settings.language);
    settings.project_context = settings.project_context.clamped();

    // Unseal. A sealed key that cannot be opened stays sealed in
    // api_keys_encrypted so that the next write keeps it.
    StringMap stored_sealed = std::move(settings.api_keys_encrypted);
    // Only the entries that fail to open are put back below.
    settings.api_keys_encrypted.clear();
    StringMap opened;
    for (auto& [provider, text_value] : stored_sealed) {
        auto bytes = base64_decode(text_value);
        SecretBoxResult<std::string> plain =
            bytes ? secret_decrypt(*bytes) : SecretBoxResult<std::string>(std::unexpected(SecretBoxError::base64()));
        // Bad Base64 and a failed decryption end in the same branch, so one damaged key does not
        // stop the rest of the settings from loading.
        if (plain) {
            opened.emplace(provider, std::move(*plain));
        } else {
            spdlog::warn("decrypt failed for api key '{}': {}", provider, plain.error().message());
            settings.api_keys_encrypted.emplace(provider, std::move(text_value));
        }
    }
    bool found_plain = false;
    // A non-empty plain key in the file wins over a sealed one of the same provider, whether or
    // not that one opened. An empty plain entry is skipped and leaves the sealed key in force.
    for (auto& [provider, key] : settings.api_keys) {
        if (key.empty()) continue;
        found_plain = true;
        opened[provider] = std::move(key);
        settings.api_keys_encrypted.erase(provider);
    }
    settings.api_keys = std::move(opened);

    bool migrated_super_bro = false;
    // Runs once per file: the switch is turned off and the marker saved with it, so a later opt-in
    // by the user survives the next read.
    if (!settings.super_bro_opt_in_migrated) {
        settings.super_bro_enabled = false;
        settings.super_bro_opt_in_migrated = true;
        migrated_super_bro = true;
    }

    bool migrated_prompts = false;
    auto current = default_documentation_prompts();
    for (auto const& [category, old_text] : superseded_documentation_prompts()) {
        auto it = settings.documentation_prompts.find(category);
        auto now = current.find(category);
        // Only a prompt still identical to the superseded default is replaced; a text the user
        // edited stays.
        if (it != settings.documentation_prompts.end() && it->second == old_text && now != current.end()) {
            it->second = now->second;
            migrated_prompts = true;
        }
    }

    if (migrated_super_bro || found_plain || migrated_prompts) {
        // Sealing empties api_keys, so it works on a copy and the caller still gets the plain
        // keys.
        AppSettings disk = settings;
        if (auto sealed = encrypt_api_keys_for_disk(disk); !sealed) return std::unexpected(std::move(sealed.error()));
        // A failed write is only logged: the migrated record is still returned, and the unchanged
        // file goes through the same migration at the next read. A sealing failure above does fail
        // the read.
        if (auto written = write_settings_to_path(settings_file, disk); !written) {
            spdlog::warn("settings migration rewrite failed: {}", written.error());
        } else {
            if (found_plain)
                spdlog::info("migrated {} plaintext api key(s) to encrypted-at-rest", disk.api_keys_encrypted.size());
            if (migrated_super_bro) spdlog::info("migrated Vezar-Oze settings to explicit opt-in");
            if (migrated_prompts) spdlog::info("migrated untouched documentation prompts to professional defaults");
        }
    }
    return settings;
}

SettingsResult<AppSettings> get_settings() {
    auto path = settings_path();
    // Lives until the return, so the locks also cover a migration written back during the read.
    auto locks = SettingsLocks::acquire(path);
    if (!locks) return std::unexpected(std::move(locks.error()));
    return get_settings_from_path(path);
}

namespace {

// The merge of an update, with both locks held: incoming is the record to
// write, stored the record read from the file.
SettingsResult<void> merge_and_persist(std::filesystem::path const& settings_file, AppSettings const& stored,
                                       AppSettings incoming) {
    // try_emplace keeps the incoming value where both records have the key. Leaving such a key out
    // therefore does not delete it.
    for (auto const& [key, value] : stored.other_keys) incoming.other_keys.try_emplace(key, value);
    if (auto roots = merge_worktree_roots(stored, incoming); !roots) return roots;
    // Also discards an edit made to this member by the callback of modify_settings_at_path.
    incoming.approved_tools_by_project = stored.approved_tools_by_project;
    if (incoming.agent_display_order.empty() && !stored.agent_display_order.empty())
        incoming.agent_display_order = stored.agent_display_order;
    incoming.project_context = incoming.project_context.clamped();
    // What the sender holds as sealed keys is not taken; the stored sealed
    // keys that could not be opened are carried (see encrypt_api_keys_for_disk).
    incoming.api_keys_encrypted = stored.api_keys_encrypted;
    // stored holds sealed keys only for providers that could not be opened, so a provider whose
    // key did open and which incoming.api_keys leaves out loses its key here.
    return persist_wire_settings_at_path(settings_file, std::move(incoming));
}

}  // namespace

SettingsResult<void> update_settings_at_path(std::filesystem::path const& settings_file, AppSettings incoming) {
    auto locks = SettingsLocks::acquire(settings_file);
    if (!locks) return std::unexpected(std::move(locks.error()));
    incoming.language = normalize_language(incoming.language);
    auto stored = get_settings_from_path(settings_file);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return merge_and_persist(settings_file, *stored, std::move(incoming));
}

// change runs with both locks held; if it throws, the unwinding SettingsLocks poisons the mutex
// and later acquisitions in this process fail.
SettingsResult<void> modify_settings_at_path(std::filesystem::path const& settings_file,
                                             std::function<SettingsResult<void>(AppSettings&)> const& change) {
    auto locks = SettingsLocks::acquire(settings_file);
    if (!locks) return std::unexpected(std::move(locks.error()));
    auto stored = get_settings_from_path(settings_file);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // stored must stay as read, because the merge compares the edited copy with it.
    AppSettings incoming = *stored;
    // An error from change is returned before the merge, so none of its edits reach the file.
    if (auto changed = change(incoming); !changed) return changed;
    incoming.language = normalize_language(incoming.language);
    return merge_and_persist(settings_file, *stored, std::move(incoming));
}

SettingsResult<void> update_settings_for_backend(AppSettings settings, std::shared_ptr<ProjectContextHook> hook,
                                                 Shell* app, TaskPool& pool) {
    auto result = update_settings_at_path(settings_path(), std::move(settings));
    // The locks were already released when update_settings_at_path returned, so the notification
    // does not run under them.
    if (result) spawn_project_context_settings_notify(std::move(hook), app, pool);
    return result;
}

}  // namespace ravel
