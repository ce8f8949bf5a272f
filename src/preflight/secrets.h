// The preflight secrets: values the user pastes for a project's
// capabilities, sealed by the secret box and kept in
// `preflight_secrets.json` of the application data directory under
// "{project path}.{capability id}". Writers take turns under one
// process-wide lock and replace the file through a sibling and a rename.
// The file is read only as the application's own: a link, a pipe or another
// user's file at its name is an error at once, never read or waited on, and
// the file is then not replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::preflight {

/// Why a secrets-file operation failed.
class SecretError {
public:
    enum class Kind { Io, Json, Encryption, AppDataDir };
    static SecretError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static SecretError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static SecretError encryption(std::string text) { return {Kind::Encryption, std::move(text)}; }
    static SecretError app_data_dir() { return {Kind::AppDataDir, {}}; }

    Kind kind() const { return kind_; }
    /// "io error: {}", "json error: {}", "encryption error: {}" or
    /// "app data directory not found".
    std::string message() const;

private:
    SecretError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

/// The file's content: slot key → sealed value (standard Base64).
struct SecretsFile {
    std::map<std::string, std::string> slots;
};

/// The file's name in the application data directory.
inline constexpr std::string_view kSecretsFileName = "preflight_secrets.json";

/// "{project id}.{capability id}".
std::string slot_key(std::string_view project_id, std::string_view capability_id);

/// The file's path, or AppDataDir.
SecretResult<std::filesystem::path> secrets_path();
/// The file's content; a missing file is empty.
SecretResult<SecretsFile> load_from_path(std::filesystem::path const& path);
/// Whether a slot exists for the pair (its content is not looked at).
SecretResult<bool> is_present(std::string_view project_id, std::string_view capability_id);
/// Seals and stores value, replacing an earlier one of the same pair; a file
/// that cannot be read or parsed is never overwritten.
SecretResult<void> write(std::string_view project_id, std::string_view capability_id, std::string_view value);

/// The plain value stored for the pair in the secrets file alone; a slot that
/// cannot be opened is logged (slot key and error, never the value) and
/// counts as none.
std::optional<std::string> lookup_stored_secret(std::string_view project_id, std::string_view capability_id);
/// The settings' API key kept under name (a present, non-empty value).
std::optional<std::string> settings_api_key(std::string_view name);
/// lookup_stored_secret, else the settings' API key named by the capability
/// id; none otherwise.
std::optional<std::string> lookup_secret(std::string_view project_id, std::string_view capability_id);

}  // namespace ravel::preflight
