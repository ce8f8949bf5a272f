// "error" notifications: failures of the running turn, exhausted quota and
// sandbox denials of a command or a file change.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/file_change_activity.h"
#include "agents/codex/json_members.h"
#include "agents/codex/translation.h"
#include "agents/codex/translation_values.h"
#include "core/text.h"

namespace ravel::agents::codex {

std::vector<NormalizedEvent> Translator::map_error(Json const& params) const {
    Json const* error_member = member(params, "error");
    Json const& error = error_member ? *error_member : params;
    std::optional<std::string> const code = codex_error_info_code(error);
    Json const* retry = member(params, "willRetry");
    bool const will_retry = retry && retry->is_boolean() && retry->get<bool>();
    auto const raw_message = string_member(error, "message");
    if (spdlog::should_log(spdlog::level::warn))
        spdlog::warn("[codex {}] error notification: type={} will_retry={} message={}", session_id_,
                     optional_debug_form(code), will_retry, optional_debug_form(raw_message));
    std::string const message = raw_message.value_or("Codex error");

    if (codex_error_code_is(code, "contextWindowExceeded"))
        return one(event::ProcessError{fmt::format("Codex context window exceeded: {}", message)});
    if (codex_error_code_is(code, "usageLimitExceeded")) {
        std::vector<NormalizedEvent> out = one(event::ProcessError{message});
        if (!will_retry) {
            event::QuotaExhausted quota;
            quota.reason = "usage_limit";
            quota.source = "codex_error";
            quota.provider_code = code;
            quota.message = message;
            quota.rate_limit_type = code;
            quota.during_turn = true;
            out.push_back(event(std::move(quota)));
        }
        return out;
    }
    if (codex_error_code_is(code, "unauthorized"))
        return one(event::ProcessError{
            fmt::format("Codex authentication expired. Run `codex login` in a terminal, then retry. ({})", message)});
    if (codex_error_code_is(code, "sandboxError")) return map_sandbox_error(error, message);
    return one(event::ProcessError{message});
}

std::vector<NormalizedEvent> Translator::map_sandbox_error(Json const& error, std::string const& message) const {
    auto generic = [&] { return one(event::ProcessError{fmt::format("Codex sandbox denied an operation: {}", message)}); };
    auto item_id = string_member(error, "itemId");
    if (!item_id || item_id->empty()) return generic();
    std::optional<Json> item = thread_state_->started_item(*item_id);
    if (!item) return generic();
    auto type = string_member(*item, "type");
    if (type == "commandExecution") {
        std::string const command = string_member(*item, "command").value_or("(unknown command)");
        std::vector<NormalizedEvent> out;
        out.push_back(event(event::ToolResult{
            *item_id,
            fmt::format("Sandbox denied: {}\n\nCommand: {}\n\nHint: switch Policy to `danger-full-access` if you "
                        "want Codex to run this.",
                        message, command),
            true}));
        out.push_back(event(event::ProcessError{
            fmt::format("Sandbox denied `{}`. Codex can't reach the host for this command. Switch the Policy pill to "
                        "`danger-full-access` to allow it, then retry. ({})",
                        command, message)}));
        return out;
    }
    if (type == "fileChange") {
        std::vector<PermissionDenial> denials;
        if (member(*item, "changes")) {
            std::vector<FileChangeActivity> const activities = file_change_activities(*item);
            for (std::size_t i = 0; i < activities.size(); ++i) {
                if (auto denial = file_change_denial(*item_id, i, activities.size(), activities[i]))
                    denials.push_back(std::move(*denial));
            }
        }
        if (denials.empty()) {
            Json input = Json::object();
            input["file_path"] = string_member(*item, "path").value_or("");
            denials.push_back(PermissionDenial{"Write", *item_id, std::move(input)});
        }
        return one(event::ProtectedPathDeny{std::move(denials)});
    }
    return generic();
}

}  // namespace ravel::agents::codex
