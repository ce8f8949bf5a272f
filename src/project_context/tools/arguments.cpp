/*
 * Checks the shape of parsed JSON records and reads their fields into C++ values. record_fields
 * turns an object or array into pointers in name order, which the read functions then accept, a
 * null pointer meaning the field was left out.
 */
#include "project_context/tools/arguments.h"

#include <set>

#include "core/text.h"
#include "json/json.h"

namespace ravel::project_context::tools {

bool has_repeated_member(Json const& object) {
    if (!object.is_object()) return false;
    std::set<std::string_view> seen;
    for (auto const& [key, value] : object.items())
        if (!seen.insert(key).second) return true;
    return false;
}

std::optional<std::vector<Json const*>> record_fields(Json const& value,
                                                      std::initializer_list<std::string_view> names) {
    // The pointers aim into value, so value must outlive them; [a] read for three names leaves the
    // last two null.
    std::vector<Json const*> fields(names.size(), nullptr);
    if (value.is_array()) {
        if (value.size() > names.size()) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
        return fields;
    }
    if (!value.is_object() || has_repeated_member(value)) return std::nullopt;
    std::size_t i = 0;
    for (std::string_view name : names) {
        auto it = value.find(std::string(name));
        if (it != value.end()) fields[i] = &*it;
        ++i;
    }
    return fields;
}

bool read_optional_text(Json const* field, bool null_ok, std::optional<std::string>& out) {
    if (!field) return true;
    if (field->is_null()) return null_ok;
    if (!field->is_string()) return false;
    out = field->get<std::string>();
    return true;
}

// Appends to out, so items read before a failing one stay in it.
bool read_text_list(Json const* field, std::vector<std::string>& out) {
    if (!field) return true;
    if (!field->is_array()) return false;
    for (auto const& item : *field) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool blank(std::string_view text) { return trim(text).empty(); }

// Counts the bytes that are not 10xxxxxx continuation bytes: C3 A9 gives 1.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace ravel::project_context::tools
