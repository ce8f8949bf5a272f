/*
 * Reads and compares JSON values without throwing on a wrong type: the readers answer with nullopt
 * or a null pointer instead. Comparison rests on the number kinds, which treat signed and unsigned
 * storage of one integer alike but keep floats apart.
 */
#include "orchestration/plan_json.h"

#include "json/json.h"

namespace ravel::orchestration {

std::optional<JsonNumberKind> json_number_kind(Json const& value) {
    switch (value.type()) {
    case Json::value_t::number_unsigned: return JsonNumberKind::NonNegativeInteger;
    case Json::value_t::number_integer:
        // A signed value may still be non-negative, for example when it was built from a C++ int,
        // so the sign decides and not the storage type.
        return value.get<std::int64_t>() < 0 ? JsonNumberKind::NegativeInteger : JsonNumberKind::NonNegativeInteger;
    case Json::value_t::number_float: return JsonNumberKind::Float;
    default: return std::nullopt;
    }
}

std::optional<std::uint64_t> json_non_negative_integer(Json const& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// The pointer refers into the given value, so it must not be used after that value changes or
// dies. A member holding JSON null still gives a non-null pointer.
Json const* json_member(Json const& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::string const* json_text(Json const& value, std::string_view key) {
    Json const* member = json_member(value, key);
    return member && member->is_string() ? &member->get_ref<std::string const&>() : nullptr;
}

bool json_equal(Json const& a, Json const& b) {
    // Numbers are handled before the type check, which would separate signed 1 from unsigned 1.
    // Those two are equal here, while 1 and 1.0 differ in kind and are not.
    if (a.is_number() || b.is_number()) {
        auto ka = json_number_kind(a);
        auto kb = json_number_kind(b);
        if (!ka || !kb || *ka != *kb) return false;
        switch (*ka) {
        case JsonNumberKind::NonNegativeInteger: return *json_non_negative_integer(a) == *json_non_negative_integer(b);
        case JsonNumberKind::NegativeInteger: return a.get<std::int64_t>() == b.get<std::int64_t>();
        case JsonNumberKind::Float: return a.get<double>() == b.get<double>();
        }
        return false;
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::string: return a.get_ref<std::string const&>() == b.get_ref<std::string const&>();
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    case Json::value_t::object: {
        // With equal sizes and unique keys, finding each of a's keys in b is enough. Member order
        // does not matter, though array order does.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    case Json::value_t::binary: return a.get_binary() == b.get_binary();
    default: return false;
    }
}

}  // namespace ravel::orchestration
