/*
 * Looks up object members and array elements without throwing on a wrong shape; the pointer forms
 * accept null, so lookups can be chained and checked once at the end.
 */
#include "json/members.h"

#include "json/json.h"

namespace ravel::json {

Json const* member(Json const* node, std::string_view key) {
    if (!node || !node->is_object()) return nullptr;
    // The result points into node, which keeps ownership, so changing node may invalidate it.
    auto it = node->find(key);
    return it == node->end() ? nullptr : &*it;
}

Json const* first(Json const* node) {
    if (!node || !node->is_array() || node->empty()) return nullptr;
    return &(*node)[0];
}

std::optional<std::string> text_member(Json const& value, char const* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::uint64_t> count_member(Json const& value, char const* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and one above the int64 maximum would turn negative in the signed read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace ravel::json
