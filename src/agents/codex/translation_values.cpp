/*
 * Reads and combines loosely shaped JSON values so that handlers get plain optionals, strings and
 * lists. Input of an unexpected shape gives an empty result instead of an error. The rate-limit
 * merge is the one function here that changes its argument, and it calls itself for nested
 * objects.
 */
#include "agents/codex/translation_values.h"

#include <charconv>

#include "agents/codex/json_members.h"
#include "core/text.h"

namespace ravel::agents::codex {

std::optional<std::string> codex_error_info_code(Json const& error) {
    Json const* info = member(error, "codexErrorInfo");
    if (!info) return std::nullopt;
    if (info->is_string()) return info->get<std::string>();
    // The forms are tried in order: for {"type":"x","y":1} the code is "x", while {"y":1} gives
    // "y". An empty object gives none.
    if (auto type = string_member(*info, "type")) return type;
    if (info->is_object() && !info->empty()) return info->begin().key();
    return std::nullopt;
}

bool codex_error_code_is(std::optional<std::string> const& code, std::string_view name) {
    return code && to_lower_ascii(*code) == to_lower_ascii(name);
}

void merge_sparse_rate_limit_value(Json& target, Json const& patch, std::optional<std::string_view> parent_key) {
    if (target.is_object() && patch.is_object()) {
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            std::string const& key = it.key();
            Json const& value = it.value();
            if (value.is_null()) {
                // parent_key is empty only in the outermost call, so a "primary" nested deeper is
                // not cleared. Elsewhere a null is stored just for a key not seen before and never
                // replaces a known value.
                bool const clears = !parent_key && (key == "primary" || key == "secondary" || key == "rateLimitReachedType");
                if (clears || !target.contains(key)) target[key] = nullptr;
                continue;
            }
            auto existing = target.find(key);
            if (existing != target.end() && existing->is_object() && value.is_object()) {
                // Merging instead of replacing keeps members the patch leaves out: usedPercent 40
                // and resetsAt 9, patched with usedPercent 50, become 50 and 9.
                merge_sparse_rate_limit_value(*existing, value, key);
            } else {
                target[key] = value;
            }
        }
        return;
    }
    // Reached when either side is no object: the patch then replaces the target whole, unless it
    // is null.
    if (!patch.is_null()) target = patch;
}

std::optional<double> number_field(Json const& value, std::string_view key) { return number_member(value, key); }

std::optional<std::string> value_to_string(Json const& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_number()) return std::nullopt;
    double const number = value.get<double>();
    // Fixed notation writes out every zero, so very large or very small doubles run past 300
    // characters, which this size still holds. 1e3 becomes "1000" and 12.50 becomes "12.5".
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buffer, end);
}

std::vector<std::string> string_elements(Json const* array) {
    std::vector<std::string> out;
    if (!array || !array->is_array()) return out;
    for (Json const& element : *array)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

}  // namespace ravel::agents::codex
