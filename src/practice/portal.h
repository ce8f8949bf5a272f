// The court portal: what it says about a case (CaseSnapshot), the adapters
// that ask it (the Romanian SOAP service or its fixture; the German stub),
// the snapshot fingerprint and the differences between two snapshots.
// Unless ZQ_STUDIO_PORTAL says "live", the portal answers with its built-in
// sample case: every number fetched gets it under that number, and every
// search finds it; no file is read for it. The address is the cabinet's
// portalUrl, the built-in host otherwise (portal_endpoint.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/json_files.h"
#include "practice/portal_endpoint.h"

namespace ravel::practice {

/// A party as the portal lists it.
struct SnapshotParty {
    std::string name;
    std::optional<std::string> role;
};

/// A hearing as the portal lists it.
struct SnapshotHearing {
    std::optional<std::string> date;
    std::optional<std::string> time;
    std::optional<std::string> description;
};

/// What a portal says about one case.
struct CaseSnapshot {
    std::string number;
    std::optional<std::string> court;
    std::optional<std::string> section;
    std::optional<std::string> stage;
    std::optional<std::string> category;
    std::vector<SnapshotParty> parties;
    std::vector<SnapshotHearing> hearings;
    std::vector<std::string> appeals;
};

/// One difference between two snapshots of a case.
struct PortalChange {
    std::string field;
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
};

/// Live network calls, or answers from the built-in sample case.
enum class PortalMode { Live, Fixture };

/// A court portal.
class PortalAdapter {
public:
    virtual ~PortalAdapter() = default;
    virtual std::string id() const = 0;
    virtual std::string label() const = 0;
    virtual Outcome<CaseSnapshot> fetch_case(std::string_view number) const = 0;
    virtual Outcome<std::vector<CaseSnapshot>> search_by_party_name(std::string_view name) const = 0;
};

/// Live when ZQ_STUDIO_PORTAL is "live" in any letter case; else the sample case.
PortalMode portal_mode();
/// The adapter for a cabinet's locale text and portal URL.
Outcome<std::shared_ptr<PortalAdapter const>> adapter_for(std::string_view locale,
                                                          std::optional<std::string> const& portal_url);

/// The Romanian service's operation envelope.
std::string soap_envelope(std::string_view soap_namespace, std::optional<std::string_view> number,
                          std::optional<std::string_view> party);
std::string xml_escape_text(std::string_view text);
/// Every Dosar element of an answer as a snapshot.
std::vector<CaseSnapshot> parse_dosare_xml(std::string_view xml);
/// One CautareDosare call (POST, 20 s for the whole request).
Outcome<std::vector<CaseSnapshot>> soap_cautare_dosare(PortalEndpoint const& endpoint,
                                                       std::optional<std::string_view> number,
                                                       std::optional<std::string_view> party);

/// SHA-256 (hex) of the snapshot's fixed text form.
std::string snapshot_hash(CaseSnapshot const& snapshot);
std::vector<PortalChange> diff(CaseSnapshot const& previous, CaseSnapshot const& current);
void push_change(std::vector<PortalChange>& changes, std::string_view field, std::optional<std::string> old_value,
                 std::optional<std::string> new_value);
std::string format_parties(std::vector<SnapshotParty> const& parties);
std::string format_hearings(std::vector<SnapshotHearing> const& hearings);
std::optional<std::string> latest_portal_date(CaseSnapshot const& snapshot);

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::SnapshotParty)
RAVEL_JSON_DECLARE(ravel::practice::SnapshotHearing)
RAVEL_JSON_DECLARE(ravel::practice::CaseSnapshot)
RAVEL_JSON_DECLARE(ravel::practice::PortalChange)
