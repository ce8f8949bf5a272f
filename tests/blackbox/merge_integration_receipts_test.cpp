#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// The receipt commands through the harness while supervised integration is
// off: the queries answer nothing, a reservation is refused, and the
// settling commands still act on the ledger.
TEST(MergeIntegrationReceiptsBlackBox, SwitchedOffLedgerCommands) {
    TempDir dir;
    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"RAVELTHORN_HOME", (dir / "rh").string()}}});
    EXPECT_EQ(h.call("list_merge_integration_runs", {{"includeTerminal", true}})["ok"], Json::array());
    EXPECT_TRUE(h.call("load_merge_integration_run", {{"runId", "r"}})["ok"].is_null());
    Json const receipt = {{"id", "r"}};
    EXPECT_EQ(h.call("reserve_merge_integration_run", {{"run", receipt}})["err"],
              "invalid args `run` for command `reserve_merge_integration_run`: missing field `sessionId`");
    EXPECT_EQ(h.call("force_release_merge_integration_run",
                     {{"runId", "r"}, {"expectedRevision", 1}, {"acknowledgement", "RELEASE "}})["err"],
              "Force release requires the explicit \"RELEASE\" acknowledgement.");
    EXPECT_EQ(h.call("dismiss_merge_integration_run", {{"runId", "r"}, {"expectedRevision", 1}})["err"],
              "Database error: Merge integration run not found: r");
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
