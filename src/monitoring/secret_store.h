// Monitor source secrets: sealed by the secret box and kept, Base64-encoded,
// in "monitor-secrets.json" in the application data directory, keyed by
// "monitor-source-{id}". The database holds only those keys.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/monitor_records.h"

namespace ravel::monitoring {

/// Reference -> Base64 of the sealed value.
using SecretMap = std::map<std::string, std::string>;

/// The application data directory, or "app data dir not found".
std::expected<std::filesystem::path, std::string> app_data();
/// The store's path inside dir.
std::filesystem::path secret_store_path(std::filesystem::path const& dir);
/// "monitor-source-{id}".
std::string secret_ref_for(std::string_view source_id);

/// Held across every load-change-save of the store in this process.
std::mutex& secret_store_mutation();

/// The store; a missing file is empty. A file that exists but cannot be read
/// or parsed is "read secret store: {}", so that no save replaces it.
std::expected<SecretMap, std::string> load_secret_store(std::filesystem::path const& path);
/// Replaces the file as a whole (through a temporary file and a rename):
/// "serialize secret store: {}" or "write secret store: {}".
std::expected<void, std::string> save_secret_store(std::filesystem::path const& path, SecretMap const& map);
/// Seals plain and stores it under the source's reference; the reference, or
/// the secret box's error text.
std::expected<std::string, std::string> seal_into(SecretMap& map, std::string_view source_id, std::string_view plain);
/// The source's plain secret, or nothing on any failure.
std::optional<std::string> read_secret(std::filesystem::path const& path, MonitorSource const& source);

}  // namespace ravel::monitoring
