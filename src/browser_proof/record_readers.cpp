/*
 * Loads a single run or finding from its JSON file and checks it against the schema table for that
 * record. Both public readers go through one helper, which checks the identifier, reads the text
 * and parses it strictly, stopping at the first failure with a message that names the record.
 */
#include "browser_proof/record_readers.h"

#include <fmt/format.h>

#include "browser_proof/schemas.h"
#include "browser_proof/store_layout.h"
#include "json/json.h"

namespace ravel::browser_proof {

namespace {

// Reads {folder}/{id}.json; what names the record in messages ("run",
// "finding").
std::expected<Json, std::string> read_store_record(fs::path const& folder, std::string_view id, std::string_view what,
                                                   Type const& type) {
    // This must come before the path is built, since the identifier becomes a file name in the
    // folder.
    if (auto refused = refuse_identifier(id)) return std::unexpected(*refused);
    auto text = read_text_file(folder / (std::string(id) + ".json"));
    if (!text) return std::unexpected(fmt::format("Failed to read {} {}: {}", what, id, text.error()));
    auto record = read_strict(*text, type);
    if (!record) return std::unexpected(fmt::format("Failed to parse {} {}: {}", what, id, record.error()));
    return std::move(*record);
}

}  // namespace

std::expected<Json, std::string> read_bp_run(std::string_view project, std::string_view run_id) {
    return read_store_record(runs_dir(project), run_id, "run", kRun);
}

std::optional<Json> read_run_record(std::string_view project, std::string_view run_id) {
    // The error text is dropped here, so a caller that must tell a missing run from a malformed
    // one needs read_bp_run.
    auto run = read_bp_run(project, run_id);
    if (!run) return std::nullopt;
    return std::move(*run);
}

std::expected<Json, std::string> read_bp_finding(std::string_view project, std::string_view finding_id) {
    return read_store_record(findings_dir(project), finding_id, "finding", kFinding);
}

}  // namespace ravel::browser_proof
