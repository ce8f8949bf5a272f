// Masks credentials in free text before it is stored, logged, shown or sent:
// private-key blocks, credentials in URLs, Bearer/Basic credentials, known
// token prefixes, the values of secret-named keys (plain and escaped JSON,
// assignments) and of secret-named URL query parameters. A pure function; it
// never fails. Its patterns are core's Regex: a search the machine code
// cannot finish runs again in the interpreter, and a text that still cannot
// be scanned is masked whole ("[REDACTED]").
#pragma once

#include <string>
#include <string_view>

namespace ravel {

/// The text with every secret the seven passes find replaced.
std::string redact_secrets(std::string_view text);

}  // namespace ravel
