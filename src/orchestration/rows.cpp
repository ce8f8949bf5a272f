/*
 * Turns a SQLite result row into a typed record, field by field, through small column readers that
 * return either a value or an error. The mappers run their readers through ORCH_COLUMN, which
 * stores a good value in a local record and leaves the mapper at the first failing column. Text
 * that must become a status or a JSON document takes a second step after the read, and a failure
 * there is reported as a type mismatch at that column. Positions are plain numbers, so the column
 * lists in the header and the indexes here have to change together.
 */
#include "orchestration/rows.h"

#include <fmt/format.h>

#include "json/json.h"
#include "storage/row_reader.h"

namespace ravel::orchestration {

namespace {

using storage::read_i64;
using storage::read_optional_i64;
using storage::read_optional_text;
using storage::read_text;

// Builds the error for a value that could be read but does not fit the record, with the mismatch
// code in both code fields. The index counts from zero: an unknown run status x gives a message
// ending in "at index: 10, Unknown orchestration run status: x".
sqlite::Error row_conversion_error(sqlite::Statement const& row, int col, std::string_view cause) {
    return sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH,
                         fmt::format("Conversion error from type {} at index: {}, {}",
                                     storage::column_type_name(row.column_type(col)), col, cause)};
}

// A REAL column (an INTEGER is widened), or none for NULL.
sqlite::Result<std::optional<double>> read_optional_real(sqlite::Statement const& row, int col) {
    // NULL has to be told apart by type before the value is read, because SQLite gives 0.0 for a
    // NULL read as a double, which would turn an absent number into a real zero.
    int type = row.column_type(col);
    if (type == SQLITE_NULL) return std::optional<double>();
    // An integer 3 comes back as 3.0; beyond 2^53 the widening can round.
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return std::optional<double>(row.column_double(col));
    return std::unexpected(sqlite::Error{
        SQLITE_MISMATCH, SQLITE_MISMATCH,
        fmt::format("Invalid column type {} at index: {}, name: {}", storage::column_type_name(type), col, row.column_name(col))});
}

// SQLite integers are signed 64-bit values, so the largest result is 2^63 - 1. The sign is checked
// before the cast, as -1 would otherwise turn into 18446744073709551615.
sqlite::Result<std::optional<std::uint64_t>> read_optional_u64(sqlite::Statement const& row, int col) {
    auto value = read_optional_i64(row, col);
    if (!value) return std::unexpected(std::move(value.error()));
    // The outer result tells whether the read worked and the inner optional whether the column
    // held a value, so NULL is passed on as an empty optional and not as an error.
    if (!*value) return std::optional<std::uint64_t>();
    if (**value < 0)
        return std::unexpected(row_conversion_error(row, col, fmt::format("negative value {} for u64", **value)));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**value));
}

}  // namespace

// Reads one column into a field, returning the column's error from the mapper.
#define ORCH_COLUMN(field, expr)                                       \
    do {                                                               \
        auto column_value_ = (expr);                                   \
        if (!column_value_) return std::unexpected(std::move(column_value_.error())); \
        field = std::move(*column_value_);                             \
    } while (0)

// Two kinds of failure come out: the read error as it stands, or the parser's message wrapped with
// the column's type and index, so that a broken document can be traced to its column.
sqlite::Result<Json> parse_json(sqlite::Statement const& row, int col) {
    auto text = read_text(row, col);
    if (!text) return std::unexpected(std::move(text.error()));
    // The full qualification picks the text parser of the outer namespace, apart from this
    // function of the same name.
    auto parsed = ::ravel::parse_json(*text);
    if (!parsed) return std::unexpected(row_conversion_error(row, col, parsed.error().message));
    return std::move(*parsed);
}

// Index 10 is the place of status in kRunColumns, counted from zero. A name inserted before it
// shifts the status, and this constant must follow.
sqlite::Result<OrchestrationRunStatus> run_status_from_row(sqlite::Statement const& row) {
    constexpr int col = 10;
    auto text = read_text(row, col);
    if (!text) return std::unexpected(std::move(text.error()));
    auto status = run_status_from_text(*text);
    if (!status)
        return std::unexpected(
            row_conversion_error(row, col, fmt::format("Unknown orchestration run status: {}", *text)));
    return *status;
}

// Works like run_status_from_row, but status is the fifth name in kStepColumns, hence index 4. On
// a run row the same index holds the objective, so the two helpers cannot be exchanged.
sqlite::Result<OrchestrationStepStatus> step_status_from_row(sqlite::Statement const& row) {
    constexpr int col = 4;
    auto text = read_text(row, col);
    if (!text) return std::unexpected(std::move(text.error()));
    auto status = step_status_from_text(*text);
    if (!status)
        return std::unexpected(
            row_conversion_error(row, col, fmt::format("Unknown orchestration step status: {}", *text)));
    return *status;
}

sqlite::Result<OrchestrationDefinition> map_definition(sqlite::Statement const& row) {
    OrchestrationDefinition d;
    // ORCH_COLUMN contains a return, so it fits only functions that return a sqlite::Result; the
    // half-filled local is dropped when a column fails.
    ORCH_COLUMN(d.id, read_text(row, 0));
    ORCH_COLUMN(d.project_path, read_optional_text(row, 1));
    ORCH_COLUMN(d.name, read_text(row, 2));
    ORCH_COLUMN(d.description, read_text(row, 3));
    ORCH_COLUMN(d.version, read_i64(row, 4));
    ORCH_COLUMN(d.plan, parse_json(row, 5));
    ORCH_COLUMN(d.created_at, read_i64(row, 6));
    ORCH_COLUMN(d.updated_at, read_i64(row, 7));
    return d;
}

sqlite::Result<OrchestrationRun> map_run(sqlite::Statement const& row) {
    OrchestrationRun r;
    ORCH_COLUMN(r.id, read_text(row, 0));
    ORCH_COLUMN(r.definition_id, read_optional_text(row, 1));
    ORCH_COLUMN(r.definition_version, read_optional_i64(row, 2));
    ORCH_COLUMN(r.project_path, read_text(row, 3));
    ORCH_COLUMN(r.objective, read_text(row, 4));
    ORCH_COLUMN(r.specification, read_text(row, 5));
    ORCH_COLUMN(r.plan, parse_json(row, 6));
    ORCH_COLUMN(r.policy, parse_json(row, 7));
    ORCH_COLUMN(r.budget, parse_json(row, 8));
    ORCH_COLUMN(r.base_sha, read_optional_text(row, 9));
    ORCH_COLUMN(r.status, run_status_from_row(row));
    ORCH_COLUMN(r.last_event_seq, read_i64(row, 11));
    ORCH_COLUMN(r.error_message, read_optional_text(row, 12));
    ORCH_COLUMN(r.created_at, read_i64(row, 13));
    ORCH_COLUMN(r.updated_at, read_i64(row, 14));
    // Start and finish times follow created_at and updated_at in a run row but precede them in a
    // step row. All four are integers, so swapped indexes could load without an error.
    ORCH_COLUMN(r.started_at, read_optional_i64(row, 15));
    ORCH_COLUMN(r.finished_at, read_optional_i64(row, 16));
    return r;
}

sqlite::Result<OrchestrationStepAttempt> map_step(sqlite::Statement const& row) {
    OrchestrationStepAttempt s;
    ORCH_COLUMN(s.id, read_text(row, 0));
    ORCH_COLUMN(s.run_id, read_text(row, 1));
    ORCH_COLUMN(s.node_id, read_text(row, 2));
    ORCH_COLUMN(s.attempt, read_i64(row, 3));
    ORCH_COLUMN(s.status, step_status_from_row(row));
    ORCH_COLUMN(s.executor, parse_json(row, 5));
    ORCH_COLUMN(s.session_id, read_optional_text(row, 6));
    ORCH_COLUMN(s.worktree_path, read_optional_text(row, 7));
    ORCH_COLUMN(s.branch, read_optional_text(row, 8));
    ORCH_COLUMN(s.input, parse_json(row, 9));
    ORCH_COLUMN(s.output, parse_json(row, 10));
    ORCH_COLUMN(s.error_message, read_optional_text(row, 11));
    // The column list yields NULL here unless cost_usd_known is 1, so an empty cost means unknown,
    // while 0.0 means a known cost of zero.
    ORCH_COLUMN(s.cost_usd, read_optional_real(row, 12));
    ORCH_COLUMN(s.input_tokens, read_i64(row, 13));
    ORCH_COLUMN(s.output_tokens, read_i64(row, 14));
    ORCH_COLUMN(s.started_at, read_optional_i64(row, 15));
    ORCH_COLUMN(s.finished_at, read_optional_i64(row, 16));
    ORCH_COLUMN(s.created_at, read_i64(row, 17));
    ORCH_COLUMN(s.updated_at, read_i64(row, 18));
    return s;
}

sqlite::Result<OrchestrationEvent> map_event(sqlite::Statement const& row) {
    OrchestrationEvent e;
    ORCH_COLUMN(e.run_id, read_text(row, 0));
    ORCH_COLUMN(e.seq, read_i64(row, 1));
    ORCH_COLUMN(e.step_id, read_optional_text(row, 2));
    ORCH_COLUMN(e.event_type, read_text(row, 3));
    ORCH_COLUMN(e.payload, parse_json(row, 4));
    ORCH_COLUMN(e.created_at, read_i64(row, 5));
    return e;
}

sqlite::Result<OrchestrationApproval> map_approval(sqlite::Statement const& row) {
    OrchestrationApproval a;
    ORCH_COLUMN(a.id, read_text(row, 0));
    ORCH_COLUMN(a.run_id, read_text(row, 1));
    ORCH_COLUMN(a.step_id, read_optional_text(row, 2));
    ORCH_COLUMN(a.attempt, read_optional_i64(row, 3));
    ORCH_COLUMN(a.snapshot_sha, read_optional_text(row, 4));
    ORCH_COLUMN(a.binding_key, read_optional_text(row, 5));
    ORCH_COLUMN(a.request_hash, read_optional_text(row, 6));
    ORCH_COLUMN(a.command, read_optional_text(row, 7));
    ORCH_COLUMN(a.cwd, read_optional_text(row, 8));
    ORCH_COLUMN(a.timeout_ms, read_optional_u64(row, 9));
    ORCH_COLUMN(a.kind, read_text(row, 10));
    ORCH_COLUMN(a.prompt, read_text(row, 11));
    // The status stays plain text, unlike that of runs and steps, so an unfamiliar word is not
    // refused at this point.
    ORCH_COLUMN(a.status, read_text(row, 12));
    ORCH_COLUMN(a.requested_at, read_i64(row, 13));
    ORCH_COLUMN(a.decided_at, read_optional_i64(row, 14));
    ORCH_COLUMN(a.decided_by, read_optional_text(row, 15));
    ORCH_COLUMN(a.note, read_optional_text(row, 16));
    return a;
}

sqlite::Result<OrchestrationArtifact> map_artifact(sqlite::Statement const& row) {
    OrchestrationArtifact a;
    ORCH_COLUMN(a.id, read_text(row, 0));
    ORCH_COLUMN(a.run_id, read_text(row, 1));
    ORCH_COLUMN(a.step_id, read_optional_text(row, 2));
    ORCH_COLUMN(a.attempt, read_optional_i64(row, 3));
    ORCH_COLUMN(a.kind, read_text(row, 4));
    ORCH_COLUMN(a.name, read_text(row, 5));
    ORCH_COLUMN(a.uri, read_text(row, 6));
    ORCH_COLUMN(a.sha256, read_optional_text(row, 7));
    ORCH_COLUMN(a.metadata, parse_json(row, 8));
    ORCH_COLUMN(a.created_at, read_i64(row, 9));
    return a;
}

// All nine columns are read as required values, so a NULL branch or sha fails the row instead of
// giving an intent with a gap.
sqlite::Result<OrchestrationMergeIntent> map_merge_intent(sqlite::Statement const& row) {
    OrchestrationMergeIntent m;
    ORCH_COLUMN(m.operation_key, read_text(row, 0));
    ORCH_COLUMN(m.run_id, read_text(row, 1));
    ORCH_COLUMN(m.step_id, read_text(row, 2));
    ORCH_COLUMN(m.attempt, read_i64(row, 3));
    ORCH_COLUMN(m.source_branch, read_text(row, 4));
    ORCH_COLUMN(m.target_branch, read_text(row, 5));
    ORCH_COLUMN(m.source_sha, read_text(row, 6));
    ORCH_COLUMN(m.target_sha, read_text(row, 7));
    ORCH_COLUMN(m.created_at, read_i64(row, 8));
    return m;
}

#undef ORCH_COLUMN

}  // namespace ravel::orchestration
