#include "platform/invocation.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

struct Delivered {
    bool ok = false;
    std::string text;
    int count = 0;
};

struct RecordingSink : ReplySink {
    Delivered* out;
    explicit RecordingSink(Delivered* d) : out(d) {}
    void deliver(bool ok, std::string json_text) override {
        out->ok = ok;
        out->text = std::move(json_text);
        ++out->count;
    }
};

// An answer holding bytes that are not UTF-8 (a file name, a commit subject)
// is delivered as the answer, each ill-formed sequence shown as U+FFFD,
// never as the serialiser's failure.
TEST(ReplyHandle, AnswerWithTextThatIsNotUtf8IsDeliveredWithReplacement) {
    Delivered d;
    {
        ReplyHandle reply(std::make_unique<RecordingSink>(&d), "get_git_changes");
        reply.resolve(Json{{"path", "solo-\xff.txt"}, {"plain", "caf\xc3\xa9"}});
    }
    EXPECT_EQ(d.count, 1);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.text, "{\"path\":\"solo-\xEF\xBF\xBD.txt\",\"plain\":\"caf\xc3\xa9\"}");
    EXPECT_EQ(d.text.find("json.exception"), std::string::npos);
}

}  // namespace
}  // namespace ravel
