/*
 * Locates the Codex home, reads its config.toml and looks for a thread's saved rollout. Both
 * lookups start from the same choice of home: a usable CODEX_HOME, then the home folder, then a
 * fixed name in the temporary folder. Only that last case goes through a held folder handle, which
 * must open before anything below it is consulted. No choice is cached, so each call reads the
 * environment again.
 */
#include "agents/codex/rollout.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/environment_paths.h"
#include "core/fs.h"
#include "core/private_folders.h"
#include "core/temp_folder.h"
#include "core/text.h"

namespace ravel::agents::codex::rollout {

namespace fs = std::filesystem;

namespace {

constexpr char kFallbackName[] = ".codex";

std::optional<fs::path> named_codex_home() {
    // A value that is not valid UTF-8, or that cannot be made absolute, falls through to the home
    // folder instead of failing.
    if (char const* value = std::getenv("CODEX_HOME"); value && is_valid_utf8(value))
        if (auto made = absolute_environment_path("CODEX_HOME", fs::path(value))) return std::move(*made);
    if (auto home = home_dir()) return *home / ".codex";
    return std::nullopt;
}

}  // namespace

fs::path codex_home() { return named_codex_home().value_or(system_temp_folder() / kFallbackName); }

bool codex_home_is_fallback() { return !named_codex_home(); }

OwnResult<DirHandle> open_codex_fallback_home(Missing missing) {
    fs::path const temp = system_temp_folder();
    auto parent = DirHandle::open(temp);
    if (!parent) return std::unexpected(OwnEntryError{temp, std::nullopt, parent.error().text(), parent.error().code});
    return open_private_folder_in(*parent, kFallbackName, missing);
}

std::expected<std::optional<std::string>, std::string> read_codex_config() {
    if (auto home = named_codex_home()) {
        fs::path const file = *home / "config.toml";
        std::error_code ec;
        // Only a definite "not found" means no config; other status errors go on to read_file.
        if (fs::status(file, ec).type() == fs::file_type::not_found) return std::optional<std::string>();
        auto text = read_file(file);
        if (!text) return std::unexpected(text.error().message());
        return std::optional<std::string>(std::move(*text));
    }
    auto home = open_codex_fallback_home(Missing::Fail);
    if (!home) {
        // A fallback folder that does not exist counts as no config, while one that is refused is
        // an error.
        if (home.error().missing()) return std::optional<std::string>();
        return std::unexpected(fmt::format("the Codex home is not used: {}", home.error().cause()));
    }
    auto text = home->read_file("config.toml");
    if (!text) {
        if (text.error().is(ENOENT)) return std::optional<std::string>();
        return std::unexpected(fmt::format("{}: {}", path_text(home->path() / "config.toml"), text.error().text()));
    }
    return std::optional<std::string>(std::move(*text));
}

bool rollout_exists(std::string_view thread_id) {
    std::string_view id = trim(thread_id);
    if (id.starts_with("thr_")) id.remove_prefix(4);
    // With no id there is nothing to match, so the answer stays on the uncertain side, true.
    if (id.empty()) return true;
    // A fallback home that is not the user's own holds no rollout of theirs.
    if (codex_home_is_fallback() && !open_codex_fallback_home(Missing::Fail)) return false;
    fs::path const sessions = codex_home() / "sessions";
    std::error_code ec;
    fs::file_status const sessions_status = fs::status(sessions, ec);
    if (ec || !fs::exists(sessions_status)) return false;
    // For "thr_abc" the prefix is dropped and the name must end in "-abc.jsonl"; the leading dash
    // keeps "xabc.jsonl" from matching.
    std::string const suffix = "-" + std::string(id) + ".jsonl";
    fs::recursive_directory_iterator it(sessions, ec);
    if (ec) return true;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return true;
        std::error_code type_ec;
        fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) return true;
        if (fs::is_directory(status)) continue;
        std::string const name = it->path().filename().string();
        if (is_valid_utf8(name) && name.ends_with(suffix)) return true;
    }
    // A failed increment turns the iterator into the end one and leaves the loop, so an incomplete
    // walk is only noticed here.
    return ec ? true : false;
}

}  // namespace ravel::agents::codex::rollout
