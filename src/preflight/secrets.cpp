#include "preflight/secrets.h"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/text.h"
#include "json/json.h"
#include "json/read.h"
#include "settings/base64.h"
#include "settings/secret_box.h"
#include "settings/settings_store.h"

namespace ravel::preflight {

namespace {

// Writers of the secrets file take turns (read, change one slot, replace).
std::mutex g_secrets_file_mutex;

SecretResult<SecretsFile> parse_secrets(std::string const& text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected(SecretError::json(parsed.error().message));
    if (!parsed->is_object()) return std::unexpected(SecretError::json(json::invalid_type(*parsed, "struct SecretsFile")));
    SecretsFile out;
    auto slots = parsed->find("slots");
    if (slots == parsed->end()) return out;
    auto map = json::read<std::map<std::string, std::string>>(*slots);
    if (!map) return std::unexpected(SecretError::json(map.error()));
    out.slots = std::move(*map);
    return out;
}

// Opens one stored slot; the secret box's error on failure.
std::expected<std::string, SecretBoxError> open_slot(std::string const& sealed_text) {
    auto sealed = base64_decode(sealed_text);
    if (!sealed) return std::unexpected(SecretBoxError::base64());
    return secret_decrypt(*sealed);
}

}  // namespace

std::string SecretError::message() const {
    switch (kind_) {
    case Kind::Io: return fmt::format("io error: {}", text_);
    case Kind::Json: return fmt::format("json error: {}", text_);
    case Kind::Encryption: return fmt::format("encryption error: {}", text_);
    case Kind::AppDataDir: return "app data directory not found";
    }
    return text_;
}

std::string slot_key(std::string_view project_id, std::string_view capability_id) {
    return fmt::format("{}.{}", project_id, capability_id);
}

SecretResult<std::filesystem::path> secrets_path() {
    auto dir = app_data_dir();
    if (!dir) return std::unexpected(SecretError::app_data_dir());
    return *dir / kSecretsFileName;
}

SecretResult<SecretsFile> load_from_path(std::filesystem::path const& path) {
    // Only the application's own file is read: a link, a pipe or another
    // user's file at its name is an error, never read or waited on.
    auto text = read_own_file(path);
    if (!text && text.error().missing()) return SecretsFile{};
    if (!text) return std::unexpected(SecretError::io(text.error().cause()));
    if (!is_valid_utf8(*text)) return std::unexpected(SecretError::io("stream did not contain valid UTF-8"));
    return parse_secrets(*text);
}

SecretResult<bool> is_present(std::string_view project_id, std::string_view capability_id) {
    auto path = secrets_path();
    if (!path) return std::unexpected(path.error());
    auto file = load_from_path(*path);
    if (!file) return std::unexpected(file.error());
    return file->slots.contains(slot_key(project_id, capability_id));
}

SecretResult<void> write(std::string_view project_id, std::string_view capability_id, std::string_view value) {
    auto path = secrets_path();
    if (!path) return std::unexpected(path.error());
    std::lock_guard lock(g_secrets_file_mutex);
    auto file = load_from_path(*path);
    if (!file) return std::unexpected(file.error());
    auto sealed = secret_encrypt(value);
    if (!sealed) return std::unexpected(SecretError::encryption(sealed.error().message()));
    file->slots[slot_key(project_id, capability_id)] = base64_encode(*sealed);

    Json slots = Json::object();
    for (auto const& [key, text] : file->slots) slots[key] = text;
    Json root = Json::object();
    root["slots"] = std::move(slots);
    // The data folder is made where it is missing; the file is replaced
    // whole through it, only where nothing or the application's own file
    // stands: a stranger that came since the read is left as it is and the
    // write refused, as the read refuses it.
    auto const folder = open_private_root(path->parent_path());
    if (!folder) return std::unexpected(SecretError::io(folder.error().cause()));
    if (auto written = replace_own_file(*folder, path->filename().native(), dump_json_pretty(root, 2)); !written)
        return std::unexpected(SecretError::io(written.error().cause()));
    return {};
}

std::optional<std::string> lookup_stored_secret(std::string_view project_id, std::string_view capability_id) {
    auto path = secrets_path();
    if (!path) return std::nullopt;
    auto file = load_from_path(*path);
    if (!file) return std::nullopt;
    std::string const key = slot_key(project_id, capability_id);
    auto slot = file->slots.find(key);
    if (slot == file->slots.end()) return std::nullopt;
    auto plain = open_slot(slot->second);
    if (!plain) {
        spdlog::warn("preflight secret decrypt failed for {}: {}", key, plain.error().message());
        return std::nullopt;
    }
    return std::move(*plain);
}

std::optional<std::string> settings_api_key(std::string_view name) {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    auto key = settings->api_keys.find(std::string(name));
    if (key == settings->api_keys.end() || key->second.empty()) return std::nullopt;
    return key->second;
}

std::optional<std::string> lookup_secret(std::string_view project_id, std::string_view capability_id) {
    if (auto stored = lookup_stored_secret(project_id, capability_id)) return stored;
    return settings_api_key(capability_id);
}

}  // namespace ravel::preflight
