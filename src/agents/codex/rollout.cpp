#include "agents/codex/rollout.h"

#include <cstdlib>
#include <string>

#include "core/app_paths.h"
#include "core/text.h"

namespace ravel::agents::codex::rollout {

namespace fs = std::filesystem;

fs::path codex_home() {
    if (char const* value = std::getenv("CODEX_HOME"); value && is_valid_utf8(value)) return fs::path(value);
    if (auto home = home_dir()) return *home / ".codex";
    return fs::path("/tmp") / ".codex";
}

bool rollout_exists(std::string_view thread_id) {
    std::string_view id = trim(thread_id);
    if (id.starts_with("thr_")) id.remove_prefix(4);
    if (id.empty()) return true;
    fs::path const sessions = codex_home() / "sessions";
    std::error_code ec;
    fs::file_status const sessions_status = fs::status(sessions, ec);
    if (ec || !fs::exists(sessions_status)) return false;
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
    return ec ? true : false;
}

}  // namespace ravel::agents::codex::rollout
