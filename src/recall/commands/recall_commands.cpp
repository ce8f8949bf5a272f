/*
 * Registers the recall_* commands and carries out the work behind them for one project path, whose
 * vault lies in its ".recall" folder. A handler checks its input, calls the index, seed or log
 * store functions on the shared database, and returns a value or an error text. The record specs
 * and the one hand-written writer in the middle fix the JSON keys of those values, so they stand
 * before the handlers and the registration at the end. Seeding and reindexing query the index
 * status after their work, so the answer describes the result; the status command registers the
 * vault before it asks.
 */
#include "recall/commands/recall_commands.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/fs.h"
#include "recall/index/index_store.h"
#include "recall/index/query.h"
#include "recall/llm_client.h"
#include "recall/seed/cold_start.h"
#include "recall/vault/vault.h"
#include "settings/settings_store.h"
#include "shell/command.h"
#include "storage/recall_log_store.h"

namespace ravel {

namespace {

using recall::RecallError;
using recall::index::IndexedNote;
using recall::index::IndexStatus;
using recall::seed::SeedReport;

// Filled by health and written by its own Writer below instead of a RecordSpec. The two optionals
// stay empty when the project has no index status.
struct RecallHealth {
    std::int64_t note_count = 0;
    std::vector<std::pair<std::string, std::int64_t>> note_counts_by_type;
    std::int64_t harvests_total = 0;
    std::optional<std::string> last_indexed_at;
    std::optional<std::string> vault_path;
};

// The report of one seed run with the index status queried after it; the status is empty when the
// index has none for the project.
struct RecallSeedResponse {
    SeedReport report;
    std::optional<IndexStatus> status;
};

// registered mirrors whether status holds a value; a project folder that does not exist gives
// false and no status.
struct RecallStatusResponse {
    bool registered = false;
    std::optional<IndexStatus> status;
};

// Both counts are copied from the reindex report, while status comes from a separate query made
// afterwards.
struct RecallReindexResponse {
    std::uint64_t notes_indexed = 0;
    std::uint64_t partial_parses = 0;
    std::optional<IndexStatus> status;
};

}  // namespace

}  // namespace ravel

// The ravel namespace is closed above so that these macros stand at global scope. The response
// types in the unnamed namespace can still be named as ravel::RecallSeedResponse and so on, but
// within this translation unit alone.
RAVEL_JSON_DECLARE(ravel::recall::index::IndexStatus)
RAVEL_JSON_DECLARE(ravel::recall::index::IndexedNote)
RAVEL_JSON_DECLARE(ravel::recall::seed::SeedReport)
RAVEL_JSON_DECLARE(ravel::RecallHarvestLogRow)
RAVEL_JSON_DECLARE(ravel::RecallEnrichmentLogRow)
RAVEL_JSON_DECLARE(ravel::RecallSeedResponse)
RAVEL_JSON_DECLARE(ravel::RecallStatusResponse)
RAVEL_JSON_DECLARE(ravel::RecallReindexResponse)

namespace ravel::json {

// Keys here are snake_case, as in the two specs that follow, whereas the log rows and the reindex
// response use camelCase. One answer can therefore mix both: a reindex response has "notesIndexed"
// beside a "status" object that contains "note_count". Changing a key changes what the command's
// caller receives.
template <>
struct RecordSpec<recall::index::IndexStatus> {
    using T = recall::index::IndexStatus;
    static constexpr std::string_view name = "IndexStatus";
    static constexpr FieldSpec fields[] = {
        required<&T::vault_id>("vault_id"),     required<&T::project_path>("project_path"),
        required<&T::vault_path>("vault_path"), required<&T::is_meta>("is_meta"),
        required<&T::note_count>("note_count"), optional<&T::last_indexed_at>("last_indexed_at")};
};

template <>
struct RecordSpec<recall::index::IndexedNote> {
    using T = recall::index::IndexedNote;
    static constexpr std::string_view name = "IndexedNote";
    static constexpr FieldSpec fields[] = {
        required<&T::row_id>("row_id"),   required<&T::vault_id>("vault_id"),
        required<&T::note_id>("note_id"), required<&T::note_type>("note_type"),
        required<&T::title>("title"),     required<&T::status>("status"),
        required<&T::trust>("trust"),     optional<&T::severity>("severity"),
        required<&T::last_verified>("last_verified"), required<&T::file_path>("file_path")};
};

// The count is "notes_indexed" here but "notesIndexed" in the reindex response, so a reader of
// both answers needs both spellings.
template <>
struct RecordSpec<recall::seed::SeedReport> {
    using T = recall::seed::SeedReport;
    static constexpr std::string_view name = "SeedReport";
    static constexpr FieldSpec fields[] = {
        required<&T::ingest_existing_memory_files>("ingest_existing_memory_files"),
        required<&T::ingest_adrs>("ingest_adrs"),
        required<&T::seeded_hotspot_landmines>("seeded_hotspot_landmines"),
        required<&T::seeded_cochange_patterns>("seeded_cochange_patterns"),
        required<&T::manifest_outcome>("manifest_outcome"),
        required<&T::notes_indexed>("notes_indexed"),
        required<&T::elapsed_ms>("elapsed_ms")};
};

// The record name drops the "Log" of the C++ type, so the two must not be assumed equal when
// searching for one by the other.
template <>
struct RecordSpec<RecallHarvestLogRow> {
    using T = RecallHarvestLogRow;
    static constexpr std::string_view name = "RecallHarvestRow";
    static constexpr FieldSpec fields[] = {
        required<&T::occurred_at>("occurredAt"),   optional<&T::commit_hash>("commitHash"),
        optional<&T::fidelity_status>("fidelityStatus"), optional<&T::note_slug>("noteSlug"),
        optional<&T::model_used>("modelUsed"),     optional<&T::cost_usd>("costUsd")};
};

// Two keys differ from their members by more than case: user_prompt_summary is "promptSummary" and
// notes_injected is "notesInjectedJson".
template <>
struct RecordSpec<RecallEnrichmentLogRow> {
    using T = RecallEnrichmentLogRow;
    static constexpr std::string_view name = "RecallEnrichmentRow";
    static constexpr FieldSpec fields[] = {
        required<&T::occurred_at>("occurredAt"),       optional<&T::user_prompt_summary>("promptSummary"),
        required<&T::notes_injected>("notesInjectedJson"), optional<&T::brief_tokens>("briefTokens"),
        optional<&T::model_used>("modelUsed"),         optional<&T::cost_usd>("costUsd")};
};

template <>
struct RecordSpec<RecallSeedResponse> {
    using T = RecallSeedResponse;
    static constexpr std::string_view name = "RecallSeedResponse";
    static constexpr FieldSpec fields[] = {required<&T::report>("report"), optional<&T::status>("status")};
};

template <>
struct RecordSpec<RecallStatusResponse> {
    using T = RecallStatusResponse;
    static constexpr std::string_view name = "RecallStatusResponse";
    static constexpr FieldSpec fields[] = {required<&T::registered>("registered"), optional<&T::status>("status")};
};

template <>
struct RecordSpec<RecallReindexResponse> {
    using T = RecallReindexResponse;
    static constexpr std::string_view name = "RecallReindexResponse";
    static constexpr FieldSpec fields[] = {required<&T::notes_indexed>("notesIndexed"),
                                           required<&T::partial_parses>("partialParses"),
                                           optional<&T::status>("status")};
};

// Supplies the write direction alone. The type counts become an array of two-element arrays, so a
// pair of "adr" and 3 is written as ["adr", 3], and the order of note_counts_by_type is kept,
// which an object keyed by type would not promise.
template <>
struct Writer<RecallHealth> {
    static Json write(RecallHealth const& h) {
        Json by_type = Json::array();
        for (auto const& [type, count] : h.note_counts_by_type) by_type.push_back(Json::array({type, count}));
        Json out = Json::object();
        out["noteCount"] = h.note_count;
        out["noteCountsByType"] = std::move(by_type);
        out["harvestsTotal"] = h.harvests_total;
        // Both optional values are assigned unconditionally, so their keys are present even when
        // there is no value.
        out["lastIndexedAt"] = Writer<std::optional<std::string>>::write(h.last_indexed_at);
        out["vaultPath"] = Writer<std::optional<std::string>>::write(h.vault_path);
        return out;
    }
};

}  // namespace ravel::json

// These follow the specs because a template specialisation must be declared before the first use
// that would instantiate it.
RAVEL_JSON_DEFINE_RECORD(ravel::recall::index::IndexStatus)
RAVEL_JSON_DEFINE_RECORD(ravel::recall::index::IndexedNote)
RAVEL_JSON_DEFINE_RECORD(ravel::recall::seed::SeedReport)
RAVEL_JSON_DEFINE_RECORD(ravel::RecallHarvestLogRow)
RAVEL_JSON_DEFINE_RECORD(ravel::RecallEnrichmentLogRow)
RAVEL_JSON_DEFINE_RECORD(ravel::RecallSeedResponse)
RAVEL_JSON_DEFINE_RECORD(ravel::RecallStatusResponse)
RAVEL_JSON_DEFINE_RECORD(ravel::RecallReindexResponse)

namespace ravel {

namespace {

namespace fs = std::filesystem;

// recall_get_notes_for_paths takes no limit argument, so its caller cannot raise this cap.
constexpr std::int64_t kNotesForPathsLimit = 25;

// The error is plain text because the handlers pass it straight back as the command's failure; a
// RecallError is turned into text by failed first.
template <class T>
using Answer = std::expected<T, std::string>;

// Returns a bare std::unexpected, which converts to Answer<T> for whatever T the calling handler
// returns.
std::unexpected<std::string> failed(RecallError const& e) { return std::unexpected(e.message()); }

// Joins the path without touching the disk, so the folder may not exist.
fs::path vault_folder(std::string const& project_path) { return fs::path(project_path) / ".recall"; }

// The error_code overload reports a failed lookup as false instead of throwing. A path that names
// an ordinary file is false too.
bool is_directory(std::string const& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Run before anything that may create a vault, so a mistyped project path gives an error and not a
// new folder tree.
Answer<void> require_project(std::string const& project_path) {
    if (!is_directory(project_path)) return std::unexpected(fmt::format("project path does not exist: {}", project_path));
    return {};
}

// Opens or creates the project's vault and registers its row.
recall::RecallResult<std::pair<recall::Vault, std::int64_t>> open_registered(Database& db,
                                                                           std::string const& project_path) {
    // Each TRY leaves at once with the error, so no row is registered for a vault that failed to
    // open. The row needs vault.root(), hence the vault is moved into the pair last.
    auto vault = TRY(recall::Vault::open_or_create(vault_folder(project_path)));
    auto id = TRY(recall::index::ensure_vault_row(db, project_path, vault.root(), false));
    return std::pair{std::move(vault), id};
}

/// Absent or null: 20; otherwise clamped to 1..200.
std::int64_t log_limit(std::optional<std::int64_t> limit) { return limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 20; }

// Seeds a project on request, with or without an API key. The run gets a language model client
// when the harvester's provider has a key, and a null client otherwise.
Answer<RecallSeedResponse> force_seed(AppState& state, TaskPool& pool, std::string const& project_path) {
    TRY(require_project(project_path));
    // Unreadable settings do not stop the seed; it goes on with the default record.
    auto settings = get_settings().value_or(AppSettings::record_default());
    auto const key = recall::provider_api_key(settings.api_keys, settings.recall.harvester_provider);
    // Owned here for the whole run, since run_cold_start receives just the raw pointer.
    std::unique_ptr<recall::LlmClient> client;
    if (!key.empty()) {
        // value_or above hides whether reading the settings failed. This second read shows it, and
        // a failure gives an empty price list instead of one built from the default record.
        auto prices = get_settings();
        client = std::make_unique<recall::RealLlmClient>(
            prices ? recall::price_list(prices->model_pricing) : recall::PriceList{},
            ravel::providers::ServiceEndpoints::from_settings(settings), pool);
    }
    auto report = recall::seed::run_cold_start(*state.db, project_path, settings.recall, key, client.get());
    if (!report) return failed(report.error());
    // Queried after the run so that the answer reflects it. An error here fails the command
    // although the seed itself has already finished.
    auto status = recall::index::status_for_project(*state.db, project_path);
    if (!status) return failed(status.error());
    return RecallSeedResponse{std::move(*report), std::move(*status)};
}

// Opens an existing vault folder and never creates one, so a project without ".recall" gets an
// error text.
Answer<void> open_vault(Shell& shell, std::string const& project_path) {
    auto const folder = vault_folder(project_path);
    if (!is_directory(folder)) return std::unexpected(fmt::format("no .recall directory at {}", project_path));
    if (!shell.open_external(path_text(folder)))
        return std::unexpected(std::string("failed to open vault: the system opener could not start"));
    return {};
}

// Does not check that the project folder exists. A failed status query fails the command, but a
// failed count does not: it becomes 0 or an empty list, so a 0 can also mean that the count could
// not be read.
Answer<RecallHealth> health(AppState& state, std::string const& project_path) {
    auto status = recall::index::status_for_project(*state.db, project_path);
    if (!status) return failed(status.error());
    RecallHealth h;
    h.note_count = count_recall_notes(*state.db, project_path).value_or(0);
    h.note_counts_by_type = recall_notes_by_type(*state.db, project_path).value_or(decltype(h.note_counts_by_type){});
    h.harvests_total = count_recall_harvests(*state.db, project_path).value_or(0);
    // status has two layers: the expected was checked above for an error, and this tests the
    // optional inside it, which is empty when the project has no index status.
    if (*status) {
        h.last_indexed_at = (*status)->last_indexed_at;
        h.vault_path = (*status)->vault_path;
    }
    return h;
}

// Finds notes related to the given paths in a vault that is already registered. It looks the vault
// up and does not create it, unlike reindex and status.
Answer<std::vector<IndexedNote>> notes_for_paths(AppState& state, std::string const& project_path,
                                                 std::vector<std::string> const& paths) {
    auto vault_id = recall::index::lookup_vault(*state.db, project_path, false);
    if (!vault_id) return failed(vault_id.error());
    // An unregistered project is an empty list, not an error. The check must come before
    // **vault_id, which reads the id inside the optional.
    if (!*vault_id) return std::vector<IndexedNote>();
    auto notes = recall::index::notes_by_path_overlap(*state.db, **vault_id, paths, kNotesForPathsLimit);
    if (!notes) return failed(notes.error());
    return std::move(*notes);
}

// Creates and registers the vault when needed, so it also works on a project that has none yet. In
// opened, first is the vault and second its row id.
Answer<RecallReindexResponse> reindex(AppState& state, std::string const& project_path) {
    TRY(require_project(project_path));
    auto opened = open_registered(*state.db, project_path);
    if (!opened) return failed(opened.error());
    auto report = recall::index::reindex_vault(*state.db, opened->second, opened->first);
    if (!report) return failed(report.error());
    // Must follow reindex_vault, or the status would describe the index before the run. As in
    // force_seed, an error here comes after the work is done.
    auto status = recall::index::status_for_project(*state.db, project_path);
    if (!status) return failed(status.error());
    return RecallReindexResponse{report->notes_indexed, report->partial_parses, std::move(*status)};
}

// Asking for the status has a side effect: for an existing project folder it opens or creates the
// vault and registers its row. A missing folder is a normal answer with registered false, not an
// error.
Answer<RecallStatusResponse> status(AppState& state, std::string const& project_path) {
    if (!is_directory(project_path)) return RecallStatusResponse{false, std::nullopt};
    // Just the registration matters here, so the opened vault is dropped at the end of the if. It
    // has to come before the query, which would otherwise miss a vault registered by this very
    // call.
    if (auto opened = open_registered(*state.db, project_path); !opened) return failed(opened.error());
    auto status = recall::index::status_for_project(*state.db, project_path);
    if (!status) return failed(status.error());
    bool const registered = status->has_value();
    return RecallStatusResponse{registered, std::move(*status)};
}

}  // namespace

// Within each command the args list and the lambda's parameters correspond by position, so a
// parameter added or moved in one must be changed in the other. The quoted command and argument
// names are the interface to the caller and do not follow a renamed C++ parameter.
void register_recall_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    add_command(r, "recall_write_decision_note", async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("title"),
                     arg<std::string>("body")),
                [](AppState& s, std::string const& project, std::string const& title,
                   std::string const& body) -> Answer<bool> {
                    // The lambda needs its explicit return type, because its returns mix an error
                    // and a bool, from which no common type can be deduced.
                    TRY(require_project(project));
                    auto written = recall::seed::write_and_index_decision(*s.db, project, title, body);
                    if (!written) return failed(written.error());
                    return *written;
                });
    add_command(r, "recall_force_seed", async,
                args(state<AppState>("state"), app_context("appHandle"), arg<std::string>("projectPath")),
                [](AppState& s, CommandContext const& app, std::string const& project) {
                    // The task pool comes from the command context and is handed on to the
                    // language model client.
                    return force_seed(s, app.pool, project);
                });
    // Takes the shell instead of the application state, so this command works without the
    // database.
    add_command(r, "recall_open_vault", async, args(app("appHandle"), arg<std::string>("projectPath")),
                [](Shell& shell, std::string const& project) { return open_vault(shell, project); });
    add_command(r, "recall_get_health", async, args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) { return health(s, project); });
    add_command(r, "recall_get_notes_for_paths", async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::vector<std::string>>("paths")),
                [](AppState& s, std::string const& project, std::vector<std::string> const& paths) {
                    return notes_for_paths(s, project, paths);
                });
    add_command(r, "recall_get_harvests", async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::optional<std::int64_t>>("limit")),
                [](AppState& s, std::string const& project, std::optional<std::int64_t> limit) {
                    // log_limit bounds the request first: a limit of 0 asks for 1 row, 500 for
                    // 200, and a missing one for 20. The store's result is returned as it is,
                    // without going through failed.
                    return list_recall_harvests(*s.db, project, log_limit(limit));
                });
    add_command(r, "recall_get_enrichments", async,
                args(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::optional<std::int64_t>>("limit")),
                [](AppState& s, std::string const& project, std::optional<std::int64_t> limit) {
                    return list_recall_enrichments(*s.db, project, log_limit(limit));
                });
    add_command(r, "recall_reindex", async, args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) { return reindex(s, project); });
    add_command(r, "recall_status", async, args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project) { return status(s, project); });
}

}  // namespace ravel
