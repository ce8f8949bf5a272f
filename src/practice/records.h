// The studio's records: the cabinet, its clients and their cases, the client
// fiche of the vault, and the result records the studio commands answer.
// Each is written with its keys in table order, an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"

namespace ravel::practice {

/// cabinet.json: what makes a folder a cabinet.
struct CabinetRecord {
    std::uint32_t schema_version = 1;
    std::string name;
    std::string practice_locale;
    std::string created_at;
    std::optional<std::string> portal_url;
};

/// An opposing party of a client, with the other forms of its name.
struct Opponent {
    std::string name;
    std::vector<std::string> aliases;
};

/// A user-defined field of a client.
struct ExtraField {
    std::string key;
    std::string label;
    std::string value;
};

/// client.json (and the record embedded in the client's fiche).
struct ClientRecord {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string name;
    std::vector<std::string> name_aliases;
    std::vector<Opponent> opponents;
    std::string notes;
    std::string phone;
    std::string email;
    std::string address;
    std::vector<ExtraField> extra_fields;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_job_run_at;
    std::optional<std::string> last_portal_change_at;
    std::optional<std::string> latest_portal_date;
    std::optional<std::string> last_new_case_job_run_at;
};

/// A party to a case.
struct Party {
    std::string name;
    std::optional<std::string> role;
};

/// case.json of a case folder.
struct CaseRecord {
    std::uint32_t schema_version = 1;
    std::string id;
    std::string number;
    std::string number_slug;
    std::string status;
    std::optional<std::string> stage;
    std::optional<std::string> court;
    std::optional<std::string> section;
    std::optional<std::string> object;
    std::vector<Party> parties;
    std::optional<std::string> next_hearing_at;
    std::string notes;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_job_run_at;
    std::optional<std::string> last_portal_change_at;
    std::optional<std::string> latest_portal_date;
    std::optional<std::string> last_snapshot_hash;
};

/// The vault's fiche of a client: the client record flattened, then where its
/// folder lives and whether it is trashed or archived.
struct VaultClient {
    ClientRecord client;
    std::string folder_name;
    std::string folder_path;
    std::optional<std::string> trashed_at;
    bool archived = false;
};

/// One line of the client list.
struct ClientSummary {
    std::string name;
    std::string folder_name;
    std::string folder_path;
    std::uint32_t case_count = 0;
    std::optional<std::string> last_job_run_at;
    std::optional<std::string> last_portal_change_at;
    std::optional<std::string> latest_portal_date;
    std::optional<std::string> next_hearing_at;
    bool archived = false;
};

/// One entry of a client's folder.
struct ClientDocument {
    std::string name;
    std::string path;
    bool is_dir = false;
};

/// One client with its folder and documents.
struct ClientDetail {
    ClientRecord client;
    std::string folder_name;
    std::string folder_path;
    std::vector<ClientDocument> documents;
};

/// A cabinet with its clients.
struct CabinetLoad {
    CabinetRecord cabinet;
    std::string root;
    std::vector<ClientSummary> clients;
};

/// The fields of a client the user changed; absent means unchanged.
struct ClientPatch {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> name_aliases;
    std::optional<std::vector<Opponent>> opponents;
    std::optional<std::string> notes;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> address;
    std::optional<std::vector<ExtraField>> extra_fields;
};

/// The fields of a case the user changed; absent means unchanged.
struct CasePatch {
    std::optional<std::string> number;
    std::optional<std::string> status;
    std::optional<std::string> stage;
    std::optional<std::string> court;
    std::optional<std::string> section;
    std::optional<std::string> object;
    std::optional<std::vector<Party>> parties;
    std::optional<std::string> next_hearing_at;
    std::optional<std::string> notes;
};

}  // namespace ravel::practice

RAVEL_JSON_DECLARE(ravel::practice::CabinetRecord)
RAVEL_JSON_DECLARE(ravel::practice::Opponent)
RAVEL_JSON_DECLARE(ravel::practice::ExtraField)
RAVEL_JSON_DECLARE(ravel::practice::ClientRecord)
RAVEL_JSON_DECLARE(ravel::practice::Party)
RAVEL_JSON_DECLARE(ravel::practice::CaseRecord)
RAVEL_JSON_DECLARE(ravel::practice::VaultClient)
RAVEL_JSON_DECLARE(ravel::practice::ClientSummary)
RAVEL_JSON_DECLARE(ravel::practice::ClientDocument)
RAVEL_JSON_DECLARE(ravel::practice::ClientDetail)
RAVEL_JSON_DECLARE(ravel::practice::CabinetLoad)
RAVEL_JSON_DECLARE(ravel::practice::ClientPatch)
RAVEL_JSON_DECLARE(ravel::practice::CasePatch)
