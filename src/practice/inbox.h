// The studio inbox: notices of portal changes, new-case candidates and
// folders that look like clients, in "<cabinet>/.ravelthorn/inbox.json".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/portal.h"
#include "practice/records.h"

namespace ravel::practice {

/// One notice of the inbox.
struct InboxItem {
    std::string id;
    std::string type;
    std::optional<std::string> client_name;
    std::optional<std::string> case_slug;
    std::optional<std::string> case_number;
    std::optional<CaseSnapshot> snapshot;
    std::optional<std::vector<PortalChange>> changes;
    std::string message;
    std::string created_at;
    bool read = false;
};

std::filesystem::path inbox_path(std::filesystem::path const& root);
Outcome<std::vector<InboxItem>> load_inbox(std::filesystem::path const& root);
Outcome<void> save_inbox(std::filesystem::path const& root, std::vector<InboxItem> const& items);
/// Adds the item first (newest first).
Outcome<InboxItem> push_item(std::filesystem::path const& root, InboxItem const& item);
Outcome<std::vector<InboxItem>> ack_inbox(std::filesystem::path const& root, std::string_view id);
Outcome<std::vector<InboxItem>> dismiss_inbox(std::filesystem::path const& root, std::string_view id);
/// Creates the candidate's case from its snapshot and removes the item.
Outcome<CaseRecord> accept_new_case(std::filesystem::path const& root, std::string_view id);

InboxItem new_case_item(std::string_view client_name, CaseSnapshot const& snapshot);
InboxItem portal_change_item(std::string_view client_name, std::string_view case_slug, std::string_view case_number,
                             CaseSnapshot const& snapshot, std::vector<PortalChange> const& changes);

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::InboxItem)
