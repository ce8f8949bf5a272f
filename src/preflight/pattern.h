// A regular expression of a preflight rule, searched anywhere in a text.
// Patterns come from project files: the interpreter runs them under a bound on
// the work one search may do, and a search that runs out of it counts as no
// match instead of holding the check.
#pragma once

#include <string_view>

#include "core/regex.h"

namespace ravel::preflight {

/// A rule's pattern compiled with that bound, or why it did not compile
/// (its text() is "{} at offset {}").
Result<Regex, RegexError> compile_rule_pattern(std::string_view pattern);

/// Compiles pattern and searches value; a pattern that does not compile finds nothing.
bool pattern_found(std::string_view pattern, std::string_view value);

}  // namespace ravel::preflight
