/*
 * Checks the preview's JSON records in both directions: console batches and toolbar actions are
 * read from text, log entries and server records are written out. A reader gives either the value
 * or an error text. Written records are compared as text, which fixes the order of the keys and
 * the explicit nulls.
 */
#include "preview/preview_records.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

TEST(ConsoleBatch, IsReadWholeOrNotAtAll) {
    struct Case {
        char const* text;
        char const* error;  // null when it reads
    } const cases[] = {
        {R"([{"level":"warn","ts":"2024-01-31T12:00:00.000Z","msg":"m","url":"u","extra":1}])", nullptr},
        {R"([{"level":"error","ts":"t","msg":"m","url":"u","stack":null}])", nullptr},
        {R"([])", nullptr},
        {R"([{"level":"log","ts":"t","msg":"m"}])", "missing field `url`"},
        {R"([{"level":"log","ts":"t","ts":"t","msg":"m","url":"u"}])", "duplicate field `ts`"},
        {R"([{"level":"log","ts":"t","msg":"m","url":"u"},{"level":"log","ts":1,"msg":"m","url":"u"}])", ""},
        {R"({"level":"log"})", ""},
        {R"([)", ""},
    };
    for (auto const& c : cases) {
        auto read = read_console_batch(std::string_view(c.text));
        if (!c.error) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            // The wording is compared only where a row gives one. Rows with a wrong type or broken
            // JSON need merely to fail.
            if (*c.error) {
                EXPECT_EQ(read.error(), c.error);
            }
        }
    }
}

TEST(PreviewRecords, KeepTheirKeysInOrder) {
    // The keys come in reverse order and without a stack, yet the entry is written level first and
    // with a null stack.
    auto batch = read_console_batch(std::string_view(R"([{"url":"u","msg":"m","ts":"t","level":"warn"}])"));
    ASSERT_TRUE(batch);
    EXPECT_EQ(dump_json(console_log_entry_json(batch->at(0))),
              R"({"level":"warn","ts":"t","msg":"m","url":"u","stack":null})");
    EXPECT_EQ(dump_json(dev_server_info_json({"t1", "devserver-ef09e0f4", 5173, "http://localhost:5173",
                                              DevServerStatus::Detected})),
              R"({"terminalId":"t1","syntheticSessionId":"devserver-ef09e0f4","port":5173,)"
              R"("url":"http://localhost:5173","status":"detected"})");
    EXPECT_EQ(dump_json(dev_server_info_json({"t1", "s", std::nullopt, std::nullopt, DevServerStatus::Scanning})),
              R"({"terminalId":"t1","syntheticSessionId":"s","port":null,"url":null,"status":"scanning"})");
    // The unknown key is passed over, whereas a missing action below is an error.
    auto action = read_toolbar_action(std::string_view(R"({"action":"open","url":"http://x/","other":true})"));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->url, "http://x/");
    EXPECT_EQ(read_toolbar_action(std::string_view(R"({"url":"x"})")).error(), "missing field `action`");
}

}  // namespace
}  // namespace ravel
