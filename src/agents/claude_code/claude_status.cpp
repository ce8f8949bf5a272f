/*
 * Writes the CLI status record and its compatibility verdict as JSON. The Json type keeps
 * insertion order, so the order of the assignments is the order of the keys in the output.
 */
#include "agents/claude_code/claude_status.h"

#include "json/json.h"

namespace ravel::agents::claude_code {

namespace {

// An absent text becomes null instead of a left-out key, so readers find the same keys in every
// record.
Json optional_text_json(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json cli_support_to_json(CliSupport const& support) {
    switch (support.kind) {
    case CliSupport::Kind::Supported: return Json{{"kind", "supported"}};
    case CliSupport::Kind::Outdated: return Json{{"kind", "outdated"}, {"reason", support.reason}};
    case CliSupport::Kind::Unknown: return Json{{"kind", "unknown"}, {"reason", support.reason}};
    // Leaves the switch for the final return, which also gives a value outside the enumerators a
    // defined result.
    case CliSupport::Kind::NotInstalled: break;
    }
    return Json{{"kind", "notInstalled"}};
}

Json claude_status_to_json(ClaudeStatus const& status) {
    Json out = Json::object();
    out["installed"] = status.installed;
    out["version"] = optional_text_json(status.version);
    out["parsed_version"] = optional_text_json(status.parsed_version);
    out["latest_version"] = optional_text_json(status.latest_version);
    out["min_supported_version"] = optional_text_json(status.min_supported_version);
    out["support"] = cli_support_to_json(status.support);
    out["authenticated"] = status.authenticated;
    out["binary_path"] = optional_text_json(status.binary_path);
    return out;
}

}  // namespace ravel::agents::claude_code
