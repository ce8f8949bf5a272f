#include "agents/codex/wire_log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/fs.h"
#include "core/own_sweeps.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "process/redaction.h"
#include "settings/settings_store.h"

namespace ravel::agents::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTruncationMarker = "\n...[Ravelthorn wire record truncated; head/tail retained]...\n";
constexpr std::size_t kWireFilesKept = 10;

std::string sanitized_session_id(std::string_view id) {
    std::string out;
    std::size_t i = 0;
    while (i < id.size()) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        bool keep = len == 1 && (std::isalnum(c) || c == '-');
        out += keep ? static_cast<char>(c) : '_';
        i += std::min(len, id.size() - i);
    }
    return out;
}

// Keeps the 10 newest wire logs of dir. Only the application's own files
// among the wire logs' names are counted and removed; anything else standing
// there (a link, dangling or not, a second name of a file, another user's
// file, a folder, a socket) is left as it is and named in the log.
void prune_wire_logs(DirHandle const& dir) {
    auto listing = list_for_sweep(dir, [](std::string_view name) { return fs::path(name).extension() == ".jsonl"; });
    if (!listing) return;
    for (auto const& left : listing->left)
        spdlog::warn("[codex] {} is left among the wire logs: it {}", path_text(dir.path() / left.name), left.why);
    auto& files = listing->own;
    if (files.size() <= kWireFilesKept) return;
    std::sort(files.begin(), files.end(), [](OwnEntry const& a, OwnEntry const& b) {
        auto const& at = a.st.st_mtim;
        auto const& bt = b.st.st_mtim;
        return at.tv_sec != bt.tv_sec ? at.tv_sec > bt.tv_sec : at.tv_nsec > bt.tv_nsec;
    });
    for (std::size_t i = kWireFilesKept; i < files.size(); ++i) (void)remove_own_entry(dir, files[i]);
}

}  // namespace

bool WireLog::is_enabled_by_config() {
    if (char const* flag = std::getenv("ZQ_CODEX_WIRE_LOG"); flag && std::string_view(flag) == "1") return true;
    auto settings = get_settings();
    return settings && settings->codex_debug_logging_enabled;
}

WireLog WireLog::open(std::string const& session_id, std::int64_t opened_ms) {
    auto dir = app_data_dir();
    if (!dir) return {};
    return open_in(*dir, session_id, opened_ms);
}

WireLog WireLog::open_in(fs::path const& app_data_dir, std::string const& session_id, std::int64_t opened_ms) {
    // The records hold whole conversations: the directory and the files are
    // the user's alone, whatever the umask and however an older directory was
    // made, and neither is reached through a link.
    auto dir = PrivateLogFile::prepare_directory(app_data_dir, "codex-wire-logs");
    if (!dir) {
        spdlog::warn("[codex] no wire log: {}", dir.error().with_path());
        return {};
    }
    prune_wire_logs(*dir);
    std::string const name = fmt::format("codex-wire-{}-{}.jsonl", sanitized_session_id(session_id), opened_ms);
    auto file = PrivateLogFile::open(*dir, name);
    if (!file) {
        spdlog::warn("[codex] no wire log: {}", file.error().with_path());
        return {};
    }
    WireLog log;
    log.file_ = std::move(*file);
    return log;
}

std::optional<fs::path> WireLog::path() const {
    if (!file_) return std::nullopt;
    return file_->path();
}

void WireLog::record(std::string_view direction, std::string_view line) const {
    if (!file_) return;
    std::int64_t const now = unix_millis();
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Tokens and keys the CLI echoes (sign-in, MCP environments) never reach the file.
    std::string const redacted = redact_secrets(line);
    line = redacted;
    Json entry = Json::object();
    entry["ts_ms"] = now;
    entry["dir"] = direction;
    if (line.size() > kWireRecordLimit) {
        std::size_t const head_end = utf8_floor_boundary(line, kWireRecordKeep);
        std::size_t tail_start = line.size() - kWireRecordKeep;
        while (tail_start < line.size() && (static_cast<unsigned char>(line[tail_start]) & 0xC0) == 0x80) ++tail_start;
        std::string shortened(line.substr(0, head_end));
        shortened += kTruncationMarker;
        shortened += line.substr(tail_start);
        entry["line"] = std::move(shortened);
        entry["truncated"] = true;
        entry["original_bytes"] = line.size();
    } else {
        entry["line"] = std::string(line);
    }
    std::string text = dump_json(entry);
    text += '\n';
    file_->append(text);
}

}  // namespace ravel::agents::codex
