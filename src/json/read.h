// Checked reading of typed values from Json, with the application's exact
// error texts ("invalid type: ..., expected ...", "missing field `...`", ...),
// and the matching writers. Records and enumerations are described once with
// RecordSpec / EnumSpec specialisations (see record.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.h"

namespace ravel::json {

/// A value read from Json, or the reader's message.
template <class T>
using ReadResult = std::expected<T, std::string>;

/// How a received value is named in messages: null, boolean `true`,
/// integer `5`, floating point `2.5`, string "x", sequence, map.
std::string describe(Json const& value);

/// "invalid type: {described value}, expected {expected}".
std::string invalid_type(Json const& value, std::string_view expected);
/// "invalid value: {described value}, expected {expected}".
std::string invalid_value(Json const& value, std::string_view expected);
/// "unknown variant `{name}`, expected ..." listing the variants.
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants);
std::string unknown_variant(std::string_view name, std::span<std::string_view const> variants);
/// "missing field `{key}`" and "duplicate field `{key}`".
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

/// The reader of one type; specialised below and through RecordSpec/EnumSpec.
template <class T, class Enable = void>
struct Reader;

/// The writer of one type; specialised alongside Reader.
template <class T, class Enable = void>
struct Writer;

template <class T>
ReadResult<T> read(Json const& value) {
    return Reader<T>::read(value);
}

template <class T>
Json write(T const& value) {
    return Writer<T>::write(value);
}

// ---- scalars -------------------------------------------------------------

template <>
struct Reader<bool> {
    static ReadResult<bool> read(Json const& v);
};
template <>
struct Writer<bool> {
    static Json write(bool v) { return v; }
};

template <>
struct Reader<std::string> {
    static ReadResult<std::string> read(Json const& v);
};
template <>
struct Writer<std::string> {
    static Json write(std::string const& v) { return v; }
};

template <>
struct Reader<Json> {
    static ReadResult<Json> read(Json const& v) { return v; }
};
template <>
struct Writer<Json> {
    static Json write(Json const& v) { return v; }
};

/// Reads a JSON integer into a signed or unsigned 64-bit range, then checks
/// the target range; a fraction or exponent is a floating-point value and is
/// refused by type.
ReadResult<std::int64_t> read_signed(Json const& v, std::int64_t min, std::int64_t max, std::string_view name);
ReadResult<std::uint64_t> read_unsigned(Json const& v, std::uint64_t max, std::string_view name);
ReadResult<double> read_float(Json const& v, std::string_view name);

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static ReadResult<T> read(Json const& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>());
            if (!r) return std::unexpected(std::move(r.error()));
            return static_cast<T>(*r);
        } else {
            auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 integer_name<T>());
            if (!r) return std::unexpected(std::move(r.error()));
            return static_cast<T>(*r);
        }
    }
};
template <class T>
struct Writer<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Json write(T v) { return v; }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static ReadResult<T> read(Json const& v) {
        auto r = read_float(v, std::is_same_v<T, float> ? "f32" : "f64");
        if (!r) return std::unexpected(std::move(r.error()));
        return static_cast<T>(*r);
    }
};
template <class T>
struct Writer<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static Json write(T v) { return v; }
};

// ---- containers ----------------------------------------------------------

template <class T>
struct Reader<std::optional<T>> {
    static ReadResult<std::optional<T>> read(Json const& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = Reader<T>::read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<T>(std::move(*r));
    }
};
template <class T>
struct Writer<std::optional<T>> {
    static Json write(std::optional<T> const& v) { return v ? Writer<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct Reader<std::vector<T>> {
    static ReadResult<std::vector<T>> read(Json const& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (auto const& e : v) {
            auto r = Reader<T>::read(e);
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};
template <class T>
struct Writer<std::vector<T>> {
    static Json write(std::vector<T> const& v) {
        Json out = Json::array();
        for (auto const& e : v) out.push_back(Writer<T>::write(e));
        return out;
    }
};

template <class T>
struct Reader<std::map<std::string, T>> {
    static ReadResult<std::map<std::string, T>> read(Json const& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = Reader<T>::read(it.value());
            if (!r) return std::unexpected(std::move(r.error()));
            out.insert_or_assign(it.key(), std::move(*r));
        }
        return out;
    }
};
template <class T>
struct Writer<std::map<std::string, T>> {
    static Json write(std::map<std::string, T> const& v) {
        Json out = Json::object();
        for (auto const& [k, e] : v) out[k] = Writer<T>::write(e);
        return out;
    }
};

}  // namespace ravel::json

// Declares json::Reader<T> and json::Writer<T> for a type whose description
// (RecordSpec / EnumSpec) lives in a .cpp file, so that headers stay light.
// Use at global scope; the .cpp defines them with RAVEL_JSON_DEFINE_RECORD or
// RAVEL_JSON_DEFINE_ENUM (record.h).
#define RAVEL_JSON_DECLARE(T)                                   \
    namespace ravel::json {                                     \
    template <>                                                 \
    struct Reader<T> {                                          \
        static ReadResult<T> read(Json const& v);               \
    };                                                          \
    template <>                                                 \
    struct Writer<T> {                                          \
        static Json write(T const& v);                          \
    };                                                          \
    }
