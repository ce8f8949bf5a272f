// The ids of Team events.
#include "storage/team_events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ravel::storage {
namespace {

// Draws 200 ids and checks their shape and that none repeats. The 3-character prefix and 32
// lowercase hex digits without hyphens give 35 characters, so the UUID's digits 12 and 16 sit 3
// places further on.
TEST(TeamEventIds, AreTePrefixedSimpleVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto const id = new_team_event_id();
        ASSERT_EQ(id.size(), 35u) << id;
        EXPECT_TRUE(id.starts_with("te_")) << id;
        for (char c : id.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        EXPECT_EQ(id[3 + 12], '4') << "the UUID's version digit: " << id;
        EXPECT_NE(std::string("89ab").find(id[3 + 16]), std::string::npos) << "the UUID's variant digit: " << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace ravel::storage
