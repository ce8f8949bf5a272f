// The plaintext of a key envelope: its canonical form, and the reading that
// tells a malformed record apart from one bound to another board or device.
#include "task_collaboration/proofs.h"

#include <gtest/gtest.h>

#include <functional>

#include "json/json.h"

namespace ravel::task_collaboration {
namespace {

// Four different canonical UUIDs, so that mixing up project, recipient and sender would show. The
// last one is well formed but matches none of the expected bindings.
constexpr char kPlainProject[] = "11111111-1111-4111-8111-111111111111";
constexpr char kPlainRecipient[] = "22222222-2222-4222-8222-222222222222";
constexpr char kPlainSender[] = "33333333-3333-4333-8333-333333333333";
constexpr char kPlainOther[] = "44444444-4444-4444-8444-444444444444";
constexpr char kNotARecord[] = "The decrypted task-board key envelope is invalid.";
constexpr char kMisbound[] = "The decrypted task-board key envelope has unexpected bindings.";

// The bytes run 1, 8, 15 up to 31 * 7 + 1 = 218. None wraps around and no two are equal, so lost
// or reordered bytes change the key.
crypto::Key32 sample_epoch_key() {
    crypto::Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

std::string sealed_sample() { return key_envelope_plaintext(kPlainProject, 3, kPlainRecipient, kPlainSender, sample_epoch_key()).value(); }

// Reads with the same project, epoch and devices that sealed_sample() wrote. The expectations stay
// fixed and the tests vary the plaintext alone.
Outcome<crypto::Key32> read_sample(std::string_view plaintext) {
    return parse_key_envelope_plaintext(plaintext, kPlainProject, 3, kPlainRecipient, kPlainSender);
}

TEST(KeyEnvelopePlaintext, IsCanonicalAndReadsBack) {
    auto const text = sealed_sample();
    // The canonical form has its members in alphabetical order without white space. Start and end
    // are compared as text; the key between them is checked by reading it back.
    EXPECT_TRUE(text.starts_with(R"({"epoch_key":")")) << text;
    EXPECT_TRUE(text.ends_with(std::string(R"(","key_epoch":3,"kind":"key-envelope","project":")") + kPlainProject +
                               R"(","recipient_device":")" + kPlainRecipient + R"(","sender_device":")" + kPlainSender +
                               R"(","v":1})"))
        << text;
    EXPECT_EQ(text, sealed_sample());
    EXPECT_EQ(read_sample(text).value(), sample_epoch_key());

    // Member order and white space are the writer's business, not the reader's.
    Json members = Json::parse(text);
    // Writes the members in reverse order. The text starts at two characters, so the size check
    // leaves out the comma before the first member.
    std::string reordered = "{ ";
    for (auto const* key : {"v", "sender_device", "recipient_device", "project", "kind", "key_epoch", "epoch_key"})
        reordered += std::string(reordered.size() > 2 ? ",\n " : "") + "\"" + key + "\": " + members[key].dump();
    reordered += " }";
    EXPECT_EQ(read_sample(reordered).value(), sample_epoch_key());
}

// The dividing line is shape against value. Seven members with the right names and types make a
// record, and a wrong value in one of them is a wrong binding; version 2 as a number is therefore
// misbound, while "1" as text is malformed.
TEST(KeyEnvelopePlaintext, MalformedAndMisboundRecordsAreToldApart) {
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        char const* error;
    } const cases[] = {
        {"another project", [](Json& p) { p["project"] = kPlainOther; }, kMisbound},
        {"another recipient device", [](Json& p) { p["recipient_device"] = kPlainOther; }, kMisbound},
        {"another sender device", [](Json& p) { p["sender_device"] = kPlainOther; }, kMisbound},
        {"another key epoch", [](Json& p) { p["key_epoch"] = 4; }, kMisbound},
        {"version 2", [](Json& p) { p["v"] = 2; }, kMisbound},
        {"another kind", [](Json& p) { p["kind"] = "key-envelope "; }, kMisbound},
        {"an upper-case device id", [](Json& p) { p["recipient_device"] = "22222222-2222-4222-8222-22222222222A"; },
         kMisbound},
        {"an eighth member", [](Json& p) { p["note"] = "x"; }, kNotARecord},
        {"no version", [](Json& p) { p.erase("v"); }, kNotARecord},
        {"no key", [](Json& p) { p.erase("epoch_key"); }, kNotARecord},
        {"a member renamed",
         [](Json& p) {
             // The value moves to a new name, so the count stays at seven. Counting members would
             // not catch this row; the names have to be checked.
             Json const project = p["project"];
             p.erase("project");
             p["projects"] = project;
         },
         kNotARecord},
        {"the version as text", [](Json& p) { p["v"] = "1"; }, kNotARecord},
        {"a negative epoch", [](Json& p) { p["key_epoch"] = -3; }, kNotARecord},
        {"a fractional epoch", [](Json& p) { p["key_epoch"] = 3.5; }, kNotARecord},
        {"the project as a number", [](Json& p) { p["project"] = 1; }, kNotARecord},
        {"the key as an array", [](Json& p) { p["epoch_key"] = Json::array(); }, kNotARecord},
        {"not an object", [](Json& p) { p = Json::array({p}); }, kNotARecord},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Json plaintext = Json::parse(sealed_sample());
        c.change(plaintext);
        auto read = read_sample(plaintext.dump());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

// These rows work on the raw text, because a repeated member, a missing brace or a bad byte could
// not be produced by changing a parsed object.
TEST(KeyEnvelopePlaintext, TextThatIsNoRecordIsRefused) {
    auto const text = sealed_sample();
    // A repeated member, seven members in all.
    Json seven = Json::parse(text);
    // Seven less one plus the repeated one is seven again, so a count of the written members looks
    // right. Only six names are distinct.
    seven.erase("v");
    std::string repeated = seven.dump();
    // Position 1 is just after the opening brace. The repeated member has the same value as the
    // original, leaving the repetition as what is wrong with it besides the missing version.
    repeated.insert(1, std::string(R"("project":")") + kPlainProject + "\",");
    // Cutting one character removes the closing brace. In the UTF-8 row the opening {"epoch_key":"
    // takes 14 characters, so 0xff replaces the first character of the key text; this gets its own
    // message.
    struct Case {
        char const* name;
        std::string plaintext;
        char const* error;
    } const cases[] = {
        {"a repeated member", repeated, kNotARecord},
        {"cut short", text.substr(0, text.size() - 1), kNotARecord},
        {"empty", "", kNotARecord},
        {"not UTF-8", text.substr(0, 14) + "\xff" + text.substr(15),
         "The decrypted task-board key envelope is not UTF-8."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_sample(c.plaintext);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

}  // namespace
}  // namespace ravel::task_collaboration
