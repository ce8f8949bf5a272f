#include "agents/acp/wire_log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/own_sweeps.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "process/redaction.h"

namespace ravel::agents::acp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAcpWireFilesKeptBeforeOpen = 9;

constexpr std::array<std::string_view, 17> kManagedParentEnvAllowList = {
    "SystemRoot", "WINDIR",        "ComSpec",      "PATHEXT",    "TEMP",        "TMP",
    "TMPDIR",     "LANG",          "LC_ALL",       "LC_CTYPE",   "SSL_CERT_FILE", "SSL_CERT_DIR",
    "NODE_EXTRA_CA_CERTS", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// Keeps the 9 last wire logs of dir in name order, before the new one is
// opened. Only the application's own files among the wire logs' names are
// counted and removed; anything else standing there (a link, a second name
// of a file, another user's file, a folder) is left as it is and named in the
// log.
void prune_acp_wire_logs(DirHandle const& dir) {
    auto listing = list_for_sweep(dir, [](std::string_view name) { return fs::path(name).extension() == ".ndjson"; });
    if (!listing) return;
    for (auto const& left : listing->left)
        spdlog::warn("[acp] {} is left among the wire logs: it {}", path_text(dir.path() / left.name), left.why);
    auto& files = listing->own;
    if (files.size() <= kAcpWireFilesKeptBeforeOpen) return;
    std::sort(files.begin(), files.end(), [](OwnEntry const& a, OwnEntry const& b) { return a.name < b.name; });
    for (std::size_t i = 0; i + kAcpWireFilesKeptBeforeOpen < files.size(); ++i) (void)remove_own_entry(dir, files[i]);
}

}  // namespace

std::string wire_log_label(std::string_view session_id) {
    std::string const text = utf8_lossy(session_id);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        bool const keep = len == 1 && (std::isalnum(c) || c == '-');
        out += keep ? static_cast<char>(c) : '_';
        i += std::min(len, text.size() - i);
    }
    return out;
}

bool managed_parent_env_is_allowed(std::string_view name) {
    std::string const text = to_lower_ascii(utf8_lossy(name));
    return std::any_of(kManagedParentEnvAllowList.begin(), kManagedParentEnvAllowList.end(),
                       [&](std::string_view allowed) { return to_lower_ascii(allowed) == text; });
}

bool AcpWireLog::is_enabled_by_config() {
    char const* flag = std::getenv("ZQ_OPENCODE_WIRE_LOG");
    return flag && std::string_view(flag) == "1";
}

AcpWireLog AcpWireLog::open(std::string const& session_id, std::int64_t opened_ms) {
    auto dir = app_data_dir();
    if (!dir) return {};
    return open_in(*dir, session_id, opened_ms);
}

AcpWireLog AcpWireLog::open_in(fs::path const& app_data_dir, std::string const& session_id, std::int64_t opened_ms) {
    // The records hold whole conversations: the directory and the files are
    // the user's alone, whatever the umask, and neither is reached through a link.
    auto dir = PrivateLogFile::prepare_directory(app_data_dir, "opencode-wire-logs");
    if (!dir) {
        spdlog::warn("[acp] no wire log: {}", dir.error().with_path());
        return {};
    }
    prune_acp_wire_logs(*dir);
    auto file = PrivateLogFile::open(*dir, fmt::format("{}-{}.ndjson", wire_log_label(session_id), opened_ms));
    if (!file) {
        spdlog::warn("[acp] no wire log: {}", file.error().with_path());
        return {};
    }
    AcpWireLog log;
    log.file_ = std::move(*file);
    return log;
}

std::optional<fs::path> AcpWireLog::path() const {
    if (!file_) return std::nullopt;
    return file_->path();
}

void AcpWireLog::record(std::string_view direction, std::string_view line) const {
    if (!file_) return;
    Json entry = Json::object();
    entry["ts_ms"] = unix_millis();
    entry["dir"] = direction;
    // Keys and tokens an agent echoes never reach the file.
    entry["line"] = redact_secrets(trim_end(line));
    std::string text = dump_json(entry);
    text += '\n';
    file_->append(text);  // a failed record is only lost
}

}  // namespace ravel::agents::acp
