#include <set>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "shell/command_registry.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

// Every registered command, called with an empty argument object, is
// answered exactly once (success or an error of its own); none is refused as
// unknown and none leaves the call unanswered.
TEST(EveryCommand, AnswersThroughTheHarness) {
    CommandRegistry registry;
    register_all_commands(registry);
    TempDir dir;
    Harness h({.data_dir = dir / "data", .home = dir / "home"});

    auto names = registry.names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        Json call = Json::object();
        call["id"] = static_cast<std::int64_t>(i);
        call["cmd"] = names[i];
        call["args"] = Json::object();
        h.send_line(dump_json(call));
    }
    std::set<std::int64_t> answered;
    while (answered.size() < names.size()) {
        auto line = h.wait_for([](Json const& j) { return j.contains("id") && j["id"].is_number(); },
                               std::chrono::seconds(60));
        ASSERT_TRUE(line) << "no answer after " << answered.size() << " of " << names.size();
        auto id = (*line)["id"].get<std::int64_t>();
        ASSERT_TRUE(answered.insert(id).second) << "answered twice: " << names[static_cast<std::size_t>(id)];
        ASSERT_TRUE(line->contains("ok") || line->contains("err"));
        if (line->contains("err") && (*line)["err"].is_string()) {
            EXPECT_NE((*line)["err"], "Command " + names[static_cast<std::size_t>(id)] + " not found");
        }
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
