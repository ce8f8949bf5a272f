// Existing folders taken in as clients (a fiche recording their path; the
// folder itself is never moved), and the cabinet's folders that look like
// clients, proposed directly or through the inbox.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "practice/inbox.h"
#include "practice/json_files.h"
#include "practice/records.h"

namespace ravel::practice {

/// A folder proposed as a client.
struct ProposedClient {
    std::string name;
    std::string folder_path;
};

Outcome<ClientDetail> import_folder(std::filesystem::path const& root, std::filesystem::path const& folder);
Outcome<std::vector<ClientDetail>> import_parent(std::filesystem::path const& root, std::filesystem::path const& parent);
Outcome<std::vector<ProposedClient>> propose_new_folders(std::filesystem::path const& root);
/// One pass: an inbox item for each proposal not ignored and not waiting.
Outcome<std::vector<InboxItem>> watch_cabinet(std::filesystem::path const& root);
Outcome<ClientDetail> accept_folder_client(std::filesystem::path const& root, std::string_view id);

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::ProposedClient)
