// Editing a client or a case by a patch of the fields the user changed.
#pragma once

#include <filesystem>
#include <string_view>

#include "practice/json_files.h"
#include "practice/records.h"

namespace ravel::practice {

/// Applies the patch to the client's record (its fiche first), writes
/// client.json where it exists and the fiche, and answers the client's detail.
Outcome<ClientDetail> update_client(std::filesystem::path const& root, std::string_view client, ClientPatch patch);

/// Applies the patch to the case; a new number's slug moves the case folder.
Outcome<CaseRecord> update_case(std::filesystem::path const& root, std::string_view client, std::string_view slug,
                                CasePatch patch);

}  // namespace ravel::practice
