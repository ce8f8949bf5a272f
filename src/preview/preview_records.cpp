#include "preview/preview_records.h"

#include "json/record.h"

namespace ravel::json {

template <>
struct RecordSpec<ConsoleLogEntry> {
    using S = ConsoleLogEntry;
    static constexpr std::string_view name = "ConsoleLogEntry";
    static constexpr FieldSpec fields[] = {
        required<&S::level>("level"), required<&S::ts>("ts"),       required<&S::msg>("msg"),
        required<&S::url>("url"),     optional<&S::stack>("stack"),
    };
};

template <>
struct RecordSpec<ToolbarAction> {
    using S = ToolbarAction;
    static constexpr std::string_view name = "ToolbarAction";
    static constexpr FieldSpec fields[] = {
        required<&S::action>("action"),
        optional<&S::url>("url"),
        optional<&S::logs>("logs"),
    };
};

}  // namespace ravel::json

namespace ravel {

Json console_log_entry_json(ConsoleLogEntry const& entry) { return json::write(entry); }

std::expected<std::vector<ConsoleLogEntry>, std::string> read_console_batch(Json const& value) {
    if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<ConsoleLogEntry> out;
    out.reserve(value.size());
    for (auto const& element : value) {
        auto entry = json::read<ConsoleLogEntry>(element);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    return out;
}

std::expected<std::vector<ConsoleLogEntry>, std::string> read_console_batch(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(parsed.error().message);
    return read_console_batch(*parsed);
}

Json dev_server_info_json(DevServerInfo const& info) {
    Json out = Json::object();
    out["terminalId"] = info.terminal_id;
    out["syntheticSessionId"] = info.synthetic_session_id;
    out["port"] = info.port ? Json(*info.port) : Json(nullptr);
    out["url"] = info.url ? Json(*info.url) : Json(nullptr);
    out["status"] = std::string(dev_server_status_name(info.status));
    return out;
}

std::expected<ToolbarAction, std::string> read_toolbar_action(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(parsed.error().message);
    return read_toolbar_action(*parsed);
}

std::expected<ToolbarAction, std::string> read_toolbar_action(Json const& value) {
    return json::read<ToolbarAction>(value);
}

}  // namespace ravel
