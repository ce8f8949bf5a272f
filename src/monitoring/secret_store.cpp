/*
 * Keeps monitor source secrets in one JSON file that maps a reference to a sealed, Base64-encoded
 * value. To store a secret, a caller locks secret_store_mutation, loads the map, lets seal_into
 * add the entry and saves the map; read_secret goes the opposite way for one source. None of these
 * functions takes the lock itself, so holding it over the whole sequence is up to the caller.
 * Without it, two writers could load the same map and the later save would drop the other's entry.
 */
#include "monitoring/secret_store.h"

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/own_files.h"
#include "json/json.h"
#include "settings/base64.h"
#include "settings/secret_box.h"

namespace ravel::monitoring {

std::expected<std::filesystem::path, std::string> app_data() {
    if (auto dir = app_data_dir()) return *dir;
    return std::unexpected(std::string("app data dir not found"));
}

std::filesystem::path secret_store_path(std::filesystem::path const& dir) { return dir / "monitor-secrets.json"; }

std::string secret_ref_for(std::string_view source_id) { return fmt::format("monitor-source-{}", source_id); }

// Created on first call, which C++ makes thread-safe. The mutex is not recursive, so code that
// already holds it must not lock it again.
std::mutex& secret_store_mutation() {
    static std::mutex mutex;
    return mutex;
}

std::expected<SecretMap, std::string> load_secret_store(std::filesystem::path const& path) {
    // Only the application's own file is read: a link, a pipe or another
    // user's file at its name is an error, never read or waited on.
    auto text = read_own_file(path);
    // Only a missing file counts as an empty store, which lets the first save create it. Any other
    // failure must stay an error, or a caller would add one entry to an empty map and overwrite
    // all the rest.
    if (!text && text.error().missing()) return SecretMap{};
    if (!text) return std::unexpected(fmt::format("read secret store: {}", AppError::io(text.error().cause()).message()));
    auto parsed = parse_json(*text);
    if (!parsed) return std::unexpected(fmt::format("read secret store: {}", parsed.error().message));
    if (!parsed->is_object()) return std::unexpected(std::string("read secret store: expected a JSON object"));
    SecretMap map;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        // One value of the wrong type fails the whole load: skipping it would make the next save
        // delete that entry unnoticed.
        if (!it->is_string())
            return std::unexpected(fmt::format("read secret store: value of {} is not a string", it.key()));
        map[it.key()] = it->get<std::string>();
    }
    return map;
}

std::expected<void, std::string> save_secret_store(std::filesystem::path const& path, SecretMap const& map) {
    Json object = Json::object();
    for (auto const& [key, value] : map) object[key] = value;
    // An empty map still has to be written as an object, because load_secret_store rejects any
    // other JSON type.
    std::string const text = map.empty() ? std::string("{}") : dump_json_pretty(object, 2);
    // Replaced whole through its folder, only where nothing or the
    // application's own file stands: a stranger that came since the read is
    // left as it is and the write refused, as the read refuses it.
    auto const folder = DirHandle::open(path.parent_path());
    if (!folder)
        return std::unexpected(fmt::format("write secret store: {}", AppError::io(folder.error().text()).message()));
    if (auto written = replace_own_file(*folder, path.filename().native(), text); !written)
        return std::unexpected(fmt::format("write secret store: {}", AppError::io(written.error().cause()).message()));
    return {};
}

// Changes the map in memory only; nothing is on disk until the caller saves it. A source has one
// fixed reference, so sealing again replaces its earlier secret. If encryption fails, the map is
// left untouched.
std::expected<std::string, std::string> seal_into(SecretMap& map, std::string_view source_id, std::string_view plain) {
    auto sealed = secret_encrypt(plain);
    if (!sealed) return std::unexpected(sealed.error().message());
    std::string ref = secret_ref_for(source_id);
    // The sealed value is raw bytes, which a JSON string cannot hold as they are, hence the
    // Base64.
    map[ref] = base64_encode(*sealed);
    return ref;
}

std::optional<std::string> read_secret(std::filesystem::path const& path, MonitorSource const& source) {
    if (source.secret_ref.empty()) return std::nullopt;
    auto map = load_secret_store(path);
    if (!map) return std::nullopt;
    // Looks up the reference stored with the source rather than deriving it from the id. An
    // unreadable store, an absent entry, bad Base64 and a failed decryption all look the same to
    // the caller.
    auto it = map->find(source.secret_ref);
    if (it == map->end()) return std::nullopt;
    auto bytes = base64_decode(it->second);
    if (!bytes) return std::nullopt;
    auto plain = secret_decrypt(*bytes);
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

}  // namespace ravel::monitoring
