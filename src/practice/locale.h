// The practice locale of a cabinet, Romanian case numbers, case-folder slugs
// and the comparison form of party names.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::practice {

/// The legal system a cabinet practises in.
class PracticeLocale {
public:
    enum Value { Ro, De, Generic };

    /// "ro-RO", "de-DE" or "generic", compared exactly.
    static std::expected<PracticeLocale, std::string> parse(std::string_view text);

    /// A trimmed, non-empty number; Romanian cabinets also need the court grammar.
    std::expected<void, std::string> validate_case_number(std::string_view number) const;

    Value value() const { return value_; }
    std::string_view text() const;

private:
    explicit PracticeLocale(Value v) : value_(v) {}
    Value value_;
};

/// digits "/" digits "/" four digits, nothing else (the caller trims).
bool is_valid_ro_case_number(std::string_view text);

/// The case folder's name from its number: separators become single dashes,
/// none at either end; may be empty.
std::string case_number_to_slug(std::string_view number);

/// Party-name tokens: diacritics and case folded, legal forms dropped, sorted.
std::vector<std::string> normalize_party_name_tokens(std::string_view name);

/// The tokens joined by single spaces.
std::string normalize_party_name(std::string_view name);

}  // namespace ravel::practice
