// The IPC forms of a supervised integration receipt (its strict 39-key
// reader and writer) and of a ledger record ({"run": receipt, "revision": n}).
#pragma once

#include "json/read.h"
#include "storage/merge_integration_ledger.h"

namespace ravel::json {

template <>
struct Reader<MergeIntegrationRun> {
    static ReadResult<MergeIntegrationRun> read(Json const& v) { return read_merge_integration_run(v); }
};
template <>
struct Writer<MergeIntegrationRun> {
    static Json write(MergeIntegrationRun const& run) { return write_merge_integration_run(run); }
};
template <>
struct Writer<MergeIntegrationLedgerRecord> {
    static Json write(MergeIntegrationLedgerRecord const& record) {
        Json out = Json::object();
        out["run"] = write_merge_integration_run(record.run);
        out["revision"] = record.revision;
        return out;
    }
};

}  // namespace ravel::json
