// Private links and remote audit counts: the read-and-revoke side of the
// devices linked for remote access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "json/read.h"

namespace ravel {

class Database;

/// One row of private_links.
struct PrivateLinkRow {
    std::string id;
    std::string account_id;
    std::string device_id;
    std::string device_name;
    std::string device_platform;
    std::string device_fingerprint;
    std::string privilege_tier;
    std::string status;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> suspended_at;
    std::optional<std::int64_t> revoked_at;
    std::optional<std::int64_t> last_connected_at;
    bool operator==(PrivateLinkRow const&) const = default;
};

/// Every link, newest (by created_at) first.
Result<std::vector<PrivateLinkRow>> list_private_links(Database& db);

/// Marks a link revoked at now (epoch seconds, from the caller). An unknown
/// id changes nothing and still succeeds.
Result<void> revoke_private_link(Database& db, std::string const& link_id, std::int64_t now);

/// The number of audit events of one device.
Result<std::int64_t> count_remote_audit_events(Database& db, std::string const& device_id);

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::PrivateLinkRow)
