// The two object formats a repository may name its objects in (SHA-1, the
// default, and SHA-256, "git init --object-format=sha256"): the size of
// their ids, the empty tree of each, and which one an id or git's name of it
// is. Header-only: the hook program reads ids with it too.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ravel::git {

/// The hash a repository names its objects by.
enum class ObjectFormat { Sha1, Sha256 };

/// Bytes of an id in the format: 20 or 32.
constexpr std::size_t id_bytes(ObjectFormat format) { return format == ObjectFormat::Sha256 ? 32 : 20; }

/// Hexadecimal digits of an id in the format: 40 or 64.
constexpr std::size_t id_digits(ObjectFormat format) { return 2 * id_bytes(format); }

/// The id of the tree without entries, which every repository of the format
/// holds without storing it ("git hash-object -t tree /dev/null").
constexpr std::string_view empty_tree_id(ObjectFormat format) {
    return format == ObjectFormat::Sha256 ? "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321"
                                          : "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

/// The format of a whole object id as git prints it (40 or 64 lower-case
/// hexadecimal digits); nothing for any other text.
constexpr std::optional<ObjectFormat> format_of_object_id(std::string_view id) {
    if (id.size() != 40 && id.size() != 64) return std::nullopt;
    for (char const c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return id.size() == 64 ? ObjectFormat::Sha256 : ObjectFormat::Sha1;
}

/// The format git names ("sha1", "sha256": "rev-parse --show-object-format",
/// extensions.objectFormat); nothing for a name git does not know.
constexpr std::optional<ObjectFormat> object_format_named(std::string_view name) {
    if (name == "sha1") return ObjectFormat::Sha1;
    if (name == "sha256") return ObjectFormat::Sha256;
    return std::nullopt;
}

}  // namespace ravel::git
