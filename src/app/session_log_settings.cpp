#include "app/session_log_settings.h"

#include <fstream>
#include <sstream>

#include "json/json.h"
#include "json/read.h"

namespace ravel {

std::optional<SessionLogSettings> read_session_log_settings(std::filesystem::path const& data_dir) {
    auto const path = data_dir / "settings.json";
    SessionLogSettings out;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return std::nullopt;
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto doc = parse_json(text.str(), DuplicateKeys::Reject);
    if (!doc || !doc->is_object()) return std::nullopt;
    if (auto it = doc->find("sessionLogsEnabled"); it != doc->end()) {
        auto enabled = json::read<bool>(*it);
        if (!enabled) return std::nullopt;
        out.enabled = *enabled;
    }
    if (auto it = doc->find("sessionLogsRetentionDays"); it != doc->end()) {
        auto days = json::read<std::uint32_t>(*it);
        if (!days) return std::nullopt;
        out.retention_days = *days;
    }
    return out;
}

}  // namespace ravel
