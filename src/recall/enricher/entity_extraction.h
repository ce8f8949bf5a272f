// What a prompt can find notes by: the paths it names, its code identifiers
// and its other meaningful words. Pasted code (fenced blocks, inline code)
// is ignored; short words count only when they are tags of the vault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall::enricher {

/// The entities of one prompt, each list without repeats, in order of first
/// appearance.
struct Entities {
    std::vector<std::string> paths;        ///< as written, backslashes turned into "/"
    std::vector<std::string> identifiers;  ///< snake_case and CamelCase, as written
    std::vector<std::string> terms;        ///< lowered (ASCII)
};

/// The prompt with code blanked: every byte of a fence line, of a fenced
/// block and of inline code becomes a space, line feeds stay.
std::string mask_code(std::string_view prompt);
/// The entities of a prompt; tags are the vault's tag dictionary.
Entities extract(std::string_view prompt, std::vector<std::string> const& tags);
/// The distinct tags of the vault's indexed notes (at most 500).
RecallResult<std::vector<std::string>> load_tag_dictionary(Database& db, std::int64_t vault_id);

}  // namespace ravel::recall::enricher
