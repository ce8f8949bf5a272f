/*
 * Looks up typed members of a JSON value. The readers go through member and check the JSON type
 * before converting, so a missing key and a value of the wrong type both come back as none.
 */
#include "agents/codex/json_members.h"

namespace ravel::agents::codex {

Json const* member(Json const& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    // The pointer refers into value and must not be used after value is changed or destroyed.
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(Json const& value, std::string_view key) {
    Json const* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::uint64_t> count_member(Json const& value, std::string_view key) {
    Json const* m = member(value, key);
    if (!m || !m->is_number_integer()) return std::nullopt;
    // Unsigned storage is read first because it can hold numbers above the signed range. A signed
    // 5 passes below, -1 gives none, and 5.0 was already refused as no integer.
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    std::int64_t const signed_value = m->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
}

std::optional<double> number_member(Json const& value, std::string_view key) {
    Json const* m = member(value, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

std::optional<bool> bool_member(Json const& value, std::string_view key) {
    Json const* m = member(value, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

Json copy_member(Json const& value, std::string_view key) {
    Json const* m = member(value, key);
    return m ? *m : Json();
}

}  // namespace ravel::agents::codex
