/*
 * Maps the practice records to and from JSON. Most types need only a table that ties each member
 * to its key and marks it required or optional, which the shared record engine then works from.
 * VaultClient is the exception: its reader and writer are written by hand, because its JSON puts
 * the client record's keys and the fiche's own keys side by side in one object. The key texts are
 * the stored format, so a member can be renamed freely, but a changed key no longer matches JSON
 * written before.
 */
#include "practice/records.h"

#include "json/json.h"
#include "json/record.h"

namespace ravel::json {

using namespace ravel::practice;

// The portal URL is the only optional key, which fits resolve_portal_endpoint, where a missing URL
// selects the built-in service.
template <>
struct RecordSpec<CabinetRecord> {
    using R = CabinetRecord;
    static constexpr std::string_view name = "CabinetRecord";
    static constexpr FieldSpec fields[] = {
        required<&R::schema_version>("schemaVersion"),
        required<&R::name>("name"),
        required<&R::practice_locale>("practiceLocale"),
        required<&R::created_at>("createdAt"),
        optional<&R::portal_url>("portalUrl"),
    };
};

template <>
struct RecordSpec<Opponent> {
    using R = Opponent;
    static constexpr std::string_view name = "Opponent";
    static constexpr FieldSpec fields[] = {
        required<&R::name>("name"),
        optional<&R::aliases>("aliases"),
    };
};

template <>
struct RecordSpec<ExtraField> {
    using R = ExtraField;
    static constexpr std::string_view name = "ExtraField";
    static constexpr FieldSpec fields[] = {
        required<&R::key>("key"),
        required<&R::label>("label"),
        required<&R::value>("value"),
    };
};

// These keys also appear at the top level of a VaultClient object. A key added here must not be
// named folderName, folderPath, trashedAt or archived, since the VaultClient writer would
// overwrite it.
template <>
struct RecordSpec<ClientRecord> {
    using R = ClientRecord;
    static constexpr std::string_view name = "ClientRecord";
    static constexpr FieldSpec fields[] = {
        required<&R::schema_version>("schemaVersion"),
        required<&R::id>("id"),
        required<&R::name>("name"),
        optional<&R::name_aliases>("nameAliases"),
        optional<&R::opponents>("opponents"),
        optional<&R::notes>("notes"),
        optional<&R::phone>("phone"),
        optional<&R::email>("email"),
        optional<&R::address>("address"),
        optional<&R::extra_fields>("extraFields"),
        required<&R::created_at>("createdAt"),
        required<&R::updated_at>("updatedAt"),
        optional<&R::last_job_run_at>("lastJobRunAt"),
        optional<&R::last_portal_change_at>("lastPortalChangeAt"),
        optional<&R::latest_portal_date>("latestPortalDate"),
        optional<&R::last_new_case_job_run_at>("lastNewCaseJobRunAt"),
    };
};

template <>
struct RecordSpec<Party> {
    using R = Party;
    static constexpr std::string_view name = "Party";
    static constexpr FieldSpec fields[] = {
        required<&R::name>("name"),
        optional<&R::role>("role"),
    };
};

// The number and its slug are separate required keys, so code that creates a case has to fill
// both. Everything that describes the case at court is optional.
template <>
struct RecordSpec<CaseRecord> {
    using R = CaseRecord;
    static constexpr std::string_view name = "CaseRecord";
    static constexpr FieldSpec fields[] = {
        required<&R::schema_version>("schemaVersion"),
        required<&R::id>("id"),
        required<&R::number>("number"),
        required<&R::number_slug>("numberSlug"),
        required<&R::status>("status"),
        optional<&R::stage>("stage"),
        optional<&R::court>("court"),
        optional<&R::section>("section"),
        optional<&R::object>("object"),
        optional<&R::parties>("parties"),
        optional<&R::next_hearing_at>("nextHearingAt"),
        optional<&R::notes>("notes"),
        required<&R::created_at>("createdAt"),
        required<&R::updated_at>("updatedAt"),
        optional<&R::last_job_run_at>("lastJobRunAt"),
        optional<&R::last_portal_change_at>("lastPortalChangeAt"),
        optional<&R::latest_portal_date>("latestPortalDate"),
        optional<&R::last_snapshot_hash>("lastSnapshotHash"),
    };
};

// The fiche's own four keys; the client record's keys are read beside them.
struct FicheOwnKeys {
    // Used only as a landing place while a VaultClient is read. A new key of this kind needs a
    // member here, an entry in the spec below, a move in the reader and a line in the writer.
    std::string folder_name;
    std::string folder_path;
    std::optional<std::string> trashed_at;
    // Starts as false, so a fiche counts as not archived before its key is read.
    bool archived = false;
};

template <>
struct RecordSpec<FicheOwnKeys> {
    using R = FicheOwnKeys;
    // Bears the name of the type that callers ask for, not that of this helper.
    static constexpr std::string_view name = "VaultClient";
    static constexpr FieldSpec fields[] = {
        required<&R::folder_name>("folderName"),
        optional<&R::folder_path>("folderPath"),
        optional<&R::trashed_at>("trashedAt"),
        optional<&R::archived>("archived"),
    };
};

// The folder path and the archived mark are required here, although both are optional when a fiche
// is read.
template <>
struct RecordSpec<ClientSummary> {
    using R = ClientSummary;
    static constexpr std::string_view name = "ClientSummary";
    static constexpr FieldSpec fields[] = {
        required<&R::name>("name"),
        required<&R::folder_name>("folderName"),
        required<&R::folder_path>("folderPath"),
        required<&R::case_count>("caseCount"),
        optional<&R::last_job_run_at>("lastJobRunAt"),
        optional<&R::last_portal_change_at>("lastPortalChangeAt"),
        optional<&R::latest_portal_date>("latestPortalDate"),
        optional<&R::next_hearing_at>("nextHearingAt"),
        required<&R::archived>("archived"),
    };
};

template <>
struct RecordSpec<ClientDocument> {
    using R = ClientDocument;
    static constexpr std::string_view name = "ClientDocument";
    static constexpr FieldSpec fields[] = {
        required<&R::name>("name"),
        required<&R::path>("path"),
        required<&R::is_dir>("isDir"),
    };
};

// The client sits under a key of its own here, unlike in VaultClient, where its keys lie flat
// beside the folder keys.
template <>
struct RecordSpec<ClientDetail> {
    using R = ClientDetail;
    static constexpr std::string_view name = "ClientDetail";
    static constexpr FieldSpec fields[] = {
        required<&R::client>("client"),
        required<&R::folder_name>("folderName"),
        required<&R::folder_path>("folderPath"),
        required<&R::documents>("documents"),
    };
};

template <>
struct RecordSpec<CabinetLoad> {
    using R = CabinetLoad;
    static constexpr std::string_view name = "CabinetLoad";
    static constexpr FieldSpec fields[] = {
        required<&R::cabinet>("cabinet"),
        required<&R::root>("root"),
        required<&R::clients>("clients"),
    };
};

// Every key is optional, so a patch can name just the fields it concerns. The id, the timestamps
// and the job and portal marks are not listed and so cannot be set through a patch.
template <>
struct RecordSpec<ClientPatch> {
    using R = ClientPatch;
    static constexpr std::string_view name = "ClientPatch";
    static constexpr FieldSpec fields[] = {
        optional<&R::name>("name"),
        optional<&R::name_aliases>("nameAliases"),
        optional<&R::opponents>("opponents"),
        optional<&R::notes>("notes"),
        optional<&R::phone>("phone"),
        optional<&R::email>("email"),
        optional<&R::address>("address"),
        optional<&R::extra_fields>("extraFields"),
    };
};

// The number can be patched but numberSlug has no entry, so a patch brings a new number without
// its slug. The id, timestamps and snapshot hash are likewise left out.
template <>
struct RecordSpec<CasePatch> {
    using R = CasePatch;
    static constexpr std::string_view name = "CasePatch";
    static constexpr FieldSpec fields[] = {
        optional<&R::number>("number"),
        optional<&R::status>("status"),
        optional<&R::stage>("stage"),
        optional<&R::court>("court"),
        optional<&R::section>("section"),
        optional<&R::object>("object"),
        optional<&R::parties>("parties"),
        optional<&R::next_hearing_at>("nextHearingAt"),
        optional<&R::notes>("notes"),
    };
};

// Reads the same object twice, once for the client record and once for the fiche's own keys, then
// joins the halves. Each pass meets keys that belong to the other, so neither spec can insist on
// knowing every key in the object.
ReadResult<VaultClient> Reader<VaultClient>::read(Json const& v) {
    VaultClient fiche;
    auto client = Reader<ClientRecord>::read(v);
    // The client half is checked first, so when both halves are faulty the caller sees the
    // client's error.
    if (!client) return std::unexpected(std::move(client.error()));
    FicheOwnKeys own;
    std::string error;
    // The engine fills own in place and reports failure through its return value, with the reason
    // in error. The fiche is filled only after both passes succeed, so no half-read one is
    // returned.
    if (!record_engine<FicheOwnKeys>().read(&own, v, error)) return std::unexpected(std::move(error));
    fiche.client = std::move(*client);
    fiche.folder_name = std::move(own.folder_name);
    fiche.folder_path = std::move(own.folder_path);
    fiche.trashed_at = std::move(own.trashed_at);
    fiche.archived = own.archived;
    return fiche;
}

// Starts from the client's object and adds the four keys to it, which gives the flat form that the
// reader above expects.
Json Writer<VaultClient>::write(VaultClient const& v) {
    Json out = Writer<ClientRecord>::write(v.client);
    out["folderName"] = v.folder_name;
    out["folderPath"] = v.folder_path;
    // An absent date is written as an explicit null, so the key is present in each object written
    // here.
    out["trashedAt"] = v.trashed_at ? Json(*v.trashed_at) : Json(nullptr);
    out["archived"] = v.archived;
    return out;
}

}  // namespace ravel::json

// VaultClient is not listed because its reader and writer are defined above; a second definition
// would clash with them. FicheOwnKeys is not listed either, since the reader calls its engine
// directly.
RAVEL_JSON_DEFINE_RECORD(ravel::practice::CabinetRecord)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::Opponent)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::ExtraField)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::ClientRecord)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::Party)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::CaseRecord)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::ClientSummary)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::ClientDocument)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::ClientDetail)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::CabinetLoad)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::ClientPatch)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::CasePatch)
