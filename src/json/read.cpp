/*
 * Turns JSON values into typed ones, or into an error text that names what was found and what was
 * expected. The scalar readers check the JSON type first and the range second, which decides
 * between an "invalid type" and an "invalid value" message. RecordEngine walks a table of field
 * descriptions and leaves each member to that field's function pointers, so a single untemplated
 * loop serves every record type. Enumerations are matched by name and give back an index. The
 * first failure ends a read.
 */
#include "json/read.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "json/record.h"

namespace ravel::json {

namespace {

// A double as Rust's Display prints it (no exponent), with ".0" added when
// the text has no decimal point, as messages show floating-point values.
std::string float_text(double d) {
    // Returning here keeps ".0" off these names, which have no decimal point either.
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
    std::string s = fmt::format("{}", d);
    auto e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        // The text after 'e' has a sign, as in "+20" or "-07", which stoi accepts.
        int exp = std::stoi(s.substr(e + 1));
        bool neg = !mant.empty() && mant[0] == '-';
        if (neg) mant.erase(0, 1);
        std::string digits;
        int int_len = 0;
        auto dot = mant.find('.');
        if (dot == std::string::npos) {
            digits = mant;
            int_len = static_cast<int>(mant.size());
        } else {
            digits = mant.substr(0, dot) + mant.substr(dot + 1);
            int_len = static_cast<int>(dot);
        }
        // Where the decimal point falls, counted from the start of digits. For 1.5e-07, digits is
        // "15" and point is 1 - 7 = -6, so six zeros go in front: 0.00000015. For 1.5e+20, point
        // is 21, so 19 zeros follow the two digits, and ".0" is added at the end.
        int point = int_len + exp;
        std::string out;
        if (point <= 0) {
            out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= static_cast<int>(digits.size())) {
            out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
        } else {
            out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
                  digits.substr(static_cast<std::size_t>(point));
        }
        s = (neg ? "-" : "") + out;
    }
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Scalars are shown with their value, but arrays and objects only by kind, so a message doesn't
// grow with their contents.
std::string describe(Json const& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<std::string const&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded";
    }
    return "unknown";
}

std::string invalid_type(Json const& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(Json const& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string unknown_variant(std::string_view name, std::span<std::string_view const> variants) {
    std::string expected;
    if (variants.empty()) {
        expected = "there are no variants";
    } else if (variants.size() == 1) {
        expected = fmt::format("`{}`", variants[0]);
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", variants[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants) {
    // The span refers to the list's own array, which lives until this call ends; the returned text
    // holds copies.
    return unknown_variant(name, std::span<std::string_view const>(variants.begin(), variants.size()));
}

namespace {
// "unknown field `{key}`, expected one of ..." over the record's keys.
std::string unknown_field(std::string_view key, std::span<FieldSpec const> fields) {
    // Only primary keys are listed; a field's second name is accepted on reading but not shown
    // here.
    std::vector<std::string_view> names;
    for (auto const& f : fields) names.push_back(f.key);
    std::string text = unknown_variant(key, std::span<std::string_view const>(names));
    // The 15 characters replaced are "unknown variant", which opens each text that unknown_variant
    // returns.
    text.replace(0, 15, "unknown field");
    return text;
}
}  // namespace

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

ReadResult<bool> Reader<bool>::read(Json const& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

ReadResult<std::string> Reader<std::string>::read(Json const& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// max must not be negative, since it is cast to unsigned for the first comparison.
ReadResult<std::int64_t> read_signed(Json const& v, std::int64_t min, std::int64_t max, std::string_view name) {
    // Unsigned values are handled first because is_number_integer is true for them too. Comparing
    // before the cast keeps a value above the int64 maximum from wrapping to a negative that could
    // pass the range check.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < min || i > max) return std::unexpected(invalid_value(v, name));
        return i;
    }
    return std::unexpected(invalid_type(v, name));
}

ReadResult<std::uint64_t> read_unsigned(Json const& v, std::uint64_t max, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max) return std::unexpected(invalid_value(v, name));
        return u;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // A negative number is the right type but out of range, so it gives "invalid value".
        // Testing i < 0 first also keeps the cast from making it a huge count.
        if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::unexpected(invalid_value(v, name));
        return static_cast<std::uint64_t>(i);
    }
    return std::unexpected(invalid_type(v, name));
}

ReadResult<double> read_float(Json const& v, std::string_view name) {
    // Integers are accepted too; one beyond 2^53 may be rounded to the nearest double.
    if (v.is_number()) return v.get<double>();
    return std::unexpected(invalid_type(v, name));
}

// On failure the record may already hold the fields read before the error, so a caller must
// discard it when this returns false.
bool RecordEngine::read(void* record, Json const& v, std::string& error) const {
    std::string const expected = fmt::format("struct {}", name);
    if (v.is_array()) {
        if (!allow_array) {
            error = invalid_type(v, expected);
            return false;
        }
        std::size_t n = v.size();
        if (n > fields.size()) {
            error = fmt::format("invalid length {}, expected fewer elements in array", n);
            return false;
        }
        // The loop runs over the fields, not the elements, so that a required field past the end
        // of a short array is found. With three required fields and two elements, i = 2 fails with
        // "invalid length 2, expected struct ... with 3 elements". Optional fields past the end
        // keep their defaults.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= n) {
                if (fields[i].required) {
                    error = fmt::format("invalid length {}, expected {} with {} element{}", i, expected,
                                        fields.size(), fields.size() == 1 ? "" : "s");
                    return false;
                }
                continue;
            }
            if (!fields[i].read(record, v[i], error)) return false;
        }
        return true;
    }
    if (!v.is_object()) {
        error = invalid_type(v, expected);
        return false;
    }
    // Fields are few (at most about a hundred); a bit per field records which
    // ones were seen.
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::string const& key = it.key();
        std::size_t match = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // An empty alias means there is no second name; without that test, an empty key in the
            // input would match each field that lacks one.
            if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
                match = i;
                break;
            }
        }
        if (match == fields.size()) {
            // The closed-record check comes before put_rest, so a record with both set refuses the
            // key instead of storing it. With neither set, the key is dropped silently.
            if (deny_unknown) {
                error = unknown_field(key, fields);
                return false;
            }
            if (put_rest) put_rest(record, key, it.value());
            continue;
        }
        // A field given under both its key and its alias lands here twice. The message names the
        // primary key, whichever spelling came second.
        if (seen[match]) {
            error = duplicate_field(fields[match].key);
            return false;
        }
        seen[match] = true;
        if (!fields[match].read(record, it.value(), error)) return false;
    }
    // Runs after all members are read, so a bad value is reported ahead of a missing field. Among
    // missing fields, the first declared is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].required) {
            error = missing_field(fields[i].key);
            return false;
        }
    }
    return true;
}

Json RecordEngine::write(void const* record) const {
    Json out = Json::object();
    for (auto const& f : fields) {
        switch (f.rule) {
        case WriteRule::Never: continue;
        case WriteRule::SkipIfEmpty:
            if (f.is_empty(record)) continue;
            break;
        case WriteRule::SkipIfNone: {
            // Absence is judged by the written value, so anything that writes as null is left out,
            // not just an empty optional. The value is kept and moved in, which avoids writing it
            // twice.
            Json value = f.write(record);
            if (value.is_null()) continue;
            out[std::string(f.key)] = std::move(value);
            continue;
        }
        case WriteRule::Always: break;
        }
        out[std::string(f.key)] = f.write(record);
    }
    // Extra keys go in last and so follow the declared fields; one equal to a declared key
    // overwrites that field's value.
    if (write_rest) write_rest(record, out);
    return out;
}

// Returns an empty text on success, and only then sets index. A name may come as "A" or as {"A":
// null}.
std::string read_enum_name(Json const& v, std::span<std::string_view const> names, std::size_t& index) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object()) {
        if (v.size() != 1) return invalid_value(v, "map with a single key");
        auto it = v.begin();
        if (!it.value().is_null()) {
            // A unit variant carries no data.
            name = it.key();
            // A known name with data, such as {"A": 5}, is reported as "invalid type: integer `5`,
            // expected unit variant"; an unknown name is reported as unknown, whatever its data.
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i] == name) return invalid_type(it.value(), "unit variant");
            return unknown_variant(name, names);
        }
        name = it.key();
    } else {
        return invalid_type(v, "string or map");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            index = i;
            return {};
        }
    }
    return unknown_variant(name, names);
}

}  // namespace ravel::json
