#include "project_context/tools/bridge.h"

#include <gtest/gtest.h>

namespace ravel::project_context::tools::bridge {
namespace {

TEST(RedactCapability, EveryCapabilityAfterTheRouteIsMasked) {
    struct Row {
        std::string_view text;
        std::string_view redacted;
    };
    Row const rows[] = {
        {"http://127.0.0.1:5/pc-mcp/Ab-9_x?q=1", "http://127.0.0.1:5/pc-mcp/<redacted>?q=1"},
        {"a /pc-mcp/one and /pc-mcp/two/rest", "a /pc-mcp/<redacted> and /pc-mcp/<redacted>/rest"},
        {"ends with /pc-mcp/", "ends with /pc-mcp/<redacted>"},
        {"/pc-mcp/caf\xc3\xa9", "/pc-mcp/<redacted>\xc3\xa9"},
        {"nothing here", "nothing here"},
    };
    for (auto const& row : rows) EXPECT_EQ(redact_capability(row.text), row.redacted);
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge
