// Declarative records and enumerations.
//
// A record lists its fields once; reading and writing follow that list:
//
//   struct QuickCommand { std::string label; std::string command; };
//   template <> struct json::RecordSpec<QuickCommand> {
//       static constexpr std::string_view name = "QuickCommand";
//       static constexpr FieldSpec fields[] = {
//           required<&QuickCommand::label>("label"),
//           required<&QuickCommand::command>("command"),
//       };
//   };
//
// Reading starts from a value-initialised record, so a missing optional field
// keeps the default member initialiser. An object's members are read in their
// own order (the first failure wins; a field given twice through a second name
// is a duplicate); then the first missing required field fails. An array gives
// the values in declaration order. Writing emits the fields in declaration order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/read.h"

namespace ravel::json {

/// How an absent value is written.
enum class WriteRule : unsigned char {
    Always,       ///< always written (an absent optional as null)
    SkipIfNone,   ///< an absent optional is left out
    SkipIfEmpty,  ///< an empty text, list or map (or absent optional) is left out
    Never,        ///< read only
};

/// One field of a record: its key, second name, presence and the thunks that
/// read it into and write it out of the record.
struct FieldSpec {
    std::string_view key;
    std::string_view alias;
    bool required = false;
    WriteRule rule = WriteRule::Always;
    /// Reads v into the field of record; returns an empty text or the message.
    bool (*read)(void* record, Json const& v, std::string& error) = nullptr;
    Json (*write)(void const* record) = nullptr;
    bool (*is_empty)(void const* record) = nullptr;

    constexpr FieldSpec also(std::string_view second_name) const {
        FieldSpec f = *this;
        f.alias = second_name;
        return f;
    }
    constexpr FieldSpec skip_if_none() const {
        FieldSpec f = *this;
        f.rule = WriteRule::SkipIfNone;
        return f;
    }
    constexpr FieldSpec skip_if_empty() const {
        FieldSpec f = *this;
        f.rule = WriteRule::SkipIfEmpty;
        return f;
    }
    constexpr FieldSpec read_only() const {
        FieldSpec f = *this;
        f.rule = WriteRule::Never;
        return f;
    }
};

namespace detail {

template <class M>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
    using Record = R;
    using Value = T;
};

template <class T>
bool empty_value(T const& v) {
    if constexpr (requires { v.has_value(); }) {
        if (!v.has_value()) return true;
        return empty_value(*v);
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}

template <auto Member>
bool read_member(void* record, Json const& v, std::string& error) {
    using Traits = MemberTraits<decltype(Member)>;
    auto r = Reader<typename Traits::Value>::read(v);
    if (!r) {
        error = std::move(r.error());
        return false;
    }
    static_cast<typename Traits::Record*>(record)->*Member = std::move(*r);
    return true;
}

template <auto Member>
Json write_member(void const* record) {
    using Traits = MemberTraits<decltype(Member)>;
    return Writer<typename Traits::Value>::write(static_cast<typename Traits::Record const*>(record)->*Member);
}

template <auto Member>
bool member_empty(void const* record) {
    using Traits = MemberTraits<decltype(Member)>;
    return empty_value(static_cast<typename Traits::Record const*>(record)->*Member);
}

}  // namespace detail

/// A field that must be present.
template <auto Member>
constexpr FieldSpec required(std::string_view key) {
    return FieldSpec{key, {}, true, WriteRule::Always, &detail::read_member<Member>,
                     &detail::write_member<Member>, &detail::member_empty<Member>};
}

/// A field that may be absent; absent keeps the record's default value (an
/// std::optional member also reads null as absent).
template <auto Member>
constexpr FieldSpec optional(std::string_view key) {
    return FieldSpec{key, {}, false, WriteRule::Always, &detail::read_member<Member>,
                     &detail::write_member<Member>, &detail::member_empty<Member>};
}

/// Describes how one record type is read and written. Specialise with
/// `name` (text after "struct" in messages), `fields` (a FieldSpec array), and
/// optionally `rest` (a std::map<std::string, Json> member that receives and
/// writes back unrecognised keys), `allow_array = false` and `deny_unknown =
/// true` (a closed record: an unrecognised key is an error).
template <class R>
struct RecordSpec;

/// Describes an enumeration written as one of its names; values are 0..n-1 in
/// the order of `names`. Specialise with `name` and `names`.
template <class E>
struct EnumSpec;

/// The non-template engine behind records (read.cpp).
struct RecordEngine {
    std::string_view name;
    std::span<FieldSpec const> fields;
    bool allow_array = true;
    /// A closed record refuses a key that names none of its fields.
    bool deny_unknown = false;
    // Unrecognised keys: stored into this map member when set.
    void (*put_rest)(void* record, std::string const& key, Json const& value) = nullptr;
    void (*write_rest)(void const* record, Json& out) = nullptr;

    bool read(void* record, Json const& v, std::string& error) const;
    Json write(void const* record) const;
};

/// The number of variants, and the lookup of EnumSpec names.
std::string read_enum_name(Json const& v, std::span<std::string_view const> names, std::size_t& index);

template <class R>
concept DescribedRecord = requires { RecordSpec<R>::fields; RecordSpec<R>::name; };

template <class E>
concept DescribedEnum = requires { EnumSpec<E>::names; } && std::is_enum_v<E>;

template <class R>
RecordEngine const& record_engine() {
    static RecordEngine const engine = [] {
        RecordEngine e;
        e.name = RecordSpec<R>::name;
        e.fields = std::span<FieldSpec const>(RecordSpec<R>::fields);
        if constexpr (requires { RecordSpec<R>::allow_array; }) e.allow_array = RecordSpec<R>::allow_array;
        if constexpr (requires { RecordSpec<R>::deny_unknown; }) e.deny_unknown = RecordSpec<R>::deny_unknown;
        if constexpr (requires { RecordSpec<R>::rest; }) {
            e.put_rest = [](void* rec, std::string const& key, Json const& value) {
                (static_cast<R*>(rec)->*RecordSpec<R>::rest)[key] = value;
            };
            e.write_rest = [](void const* rec, Json& out) {
                for (auto const& [k, v] : static_cast<R const*>(rec)->*RecordSpec<R>::rest) out[k] = v;
            };
        }
        return e;
    }();
    return engine;
}

template <DescribedRecord R>
struct Reader<R> {
    static ReadResult<R> read(Json const& v) {
        R record{};
        std::string error;
        if (!record_engine<R>().read(&record, v, error)) return std::unexpected(std::move(error));
        return record;
    }
};

template <DescribedRecord R>
struct Writer<R> {
    static Json write(R const& record) { return record_engine<R>().write(&record); }
};

template <DescribedEnum E>
struct Reader<E> {
    static ReadResult<E> read(Json const& v) {
        std::size_t index = 0;
        std::string error = read_enum_name(v, std::span<std::string_view const>(EnumSpec<E>::names), index);
        if (!error.empty()) return std::unexpected(std::move(error));
        return static_cast<E>(index);
    }
};

template <DescribedEnum E>
struct Writer<E> {
    static Json write(E v) { return std::string(EnumSpec<E>::names[static_cast<std::size_t>(v)]); }
};

/// The name of an enumeration value.
template <DescribedEnum E>
std::string_view enum_name(E v) {
    return EnumSpec<E>::names[static_cast<std::size_t>(v)];
}

/// The value of an enumeration name, if any.
template <DescribedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
    std::size_t i = 0;
    for (auto n : EnumSpec<E>::names) {
        if (n == name) return static_cast<E>(i);
        ++i;
    }
    return std::nullopt;
}

}  // namespace ravel::json

// Defines what RAVEL_JSON_DECLARE(T) declared, from RecordSpec<T> / EnumSpec<T>
// visible at this point. Use at global scope in one .cpp file.
#define RAVEL_JSON_DEFINE_RECORD(T)                                              \
    namespace ravel::json {                                                      \
    ReadResult<T> Reader<T>::read(Json const& v) {                               \
        T record{};                                                              \
        std::string error;                                                       \
        if (!record_engine<T>().read(&record, v, error))                         \
            return std::unexpected(std::move(error));                            \
        return record;                                                           \
    }                                                                            \
    Json Writer<T>::write(T const& v) { return record_engine<T>().write(&v); }  \
    }

#define RAVEL_JSON_DEFINE_ENUM(E)                                                           \
    namespace ravel::json {                                                                 \
    ReadResult<E> Reader<E>::read(Json const& v) {                                          \
        std::size_t index = 0;                                                              \
        std::string error = read_enum_name(v, std::span<std::string_view const>(EnumSpec<E>::names), index); \
        if (!error.empty()) return std::unexpected(std::move(error));                       \
        return static_cast<E>(index);                                                       \
    }                                                                                       \
    Json Writer<E>::write(E const& v) {                                                     \
        return std::string(EnumSpec<E>::names[static_cast<std::size_t>(v)]);                \
    }                                                                                       \
    }
