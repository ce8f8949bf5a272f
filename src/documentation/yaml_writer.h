// A small YAML writer over libyaml's emitter for front matter: one block
// mapping of integers, texts and lists of texts. Texts are written plain when
// they read back as the same text, quoted when a plain scalar would read as
// another type, and as literal blocks when they span lines; nothing is
// wrapped and non-ASCII characters are written as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::documentation {

/// Writes one YAML mapping, key by key, in the order of the calls.
class YamlMappingWriter {
public:
    YamlMappingWriter();
    ~YamlMappingWriter();
    YamlMappingWriter(YamlMappingWriter const&) = delete;
    YamlMappingWriter& operator=(YamlMappingWriter const&) = delete;

    void integer(std::string_view key, std::uint64_t value);
    /// A bare word (an enumeration's wire name) written plain.
    void word(std::string_view key, std::string_view value);
    void text(std::string_view key, std::string_view value);
    /// An empty list as "[]", otherwise one "- item" line per entry.
    void list(std::string_view key, std::vector<std::string> const& items);

    /// The document text, or the emitter's problem.
    std::expected<std::string, std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Whether a plain scalar of this text would read as something other than
/// that text (null, a boolean, a number, or nothing at all).
bool plain_scalar_changes_type(std::string_view text);

}  // namespace ravel::documentation
