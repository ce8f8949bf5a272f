#include "json/lone_surrogates.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/token_tape.h"

namespace ravel::json {
namespace {

TEST(LoneSurrogates, AHalfWithoutItsPairReadsAsTheReplacementCharacter) {
    struct Case {
        char const* name;
        std::string text;
        std::optional<std::string> rewritten;  // nothing: left as it is
        std::optional<std::string> value;      // the string it reads as; nothing: refused
    };
    Case const cases[] = {
        {"a high half at the end", R"("cut \ud83d")", R"("cut \ufffd")", "cut \ufffd"},
        {"a low half alone", R"("\ude00x")", R"("\ufffdx")", "\ufffdx"},
        {"a pair stays", R"("\ud83d\ude00")", std::nullopt, "\U0001F600"},
        {"a half before a pair", R"("\uD83D\ud83d\ude00")", R"("\ufffd\ud83d\ude00")", "\ufffd\U0001F600"},
        {"a high half before another escape", R"("\ud83d\u0041")", R"("\ufffd\u0041")", "\ufffdA"},
        {"two high halves", R"("\ud83d\ud83d")", R"("\ufffd\ufffd")", "\ufffd\ufffd"},
        {"an escaped backslash is no escape", R"("\\ud83d")", std::nullopt, "\\ud83d"},
        {"other escapes", R"("\n\"\u00e9")", std::nullopt, "\n\"\u00e9"},
        {"still not JSON", R"("\ud83d)", R"("\ufffd)", std::nullopt},
        {"a bad escape stays bad", R"("\ud83d\uZZZZ")", R"("\ufffd\uZZZZ")", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replace_lone_surrogates(c.text), c.rewritten);
        std::string storage;
        auto const parsed = parse_json(lone_surrogates_replaced(c.text, storage));
        TokenTape tape;
        std::string error;
        // The tape gets the original text, so replacing while reading must accept and refuse the
        // same cases as rewriting first.
        bool const tokenized = tokenize_json_line(tape, c.text, error, LoneSurrogates::Replace);
        ASSERT_EQ(parsed.has_value(), c.value.has_value());
        ASSERT_EQ(tokenized, c.value.has_value()) << error;
        if (!c.value) continue;
        EXPECT_EQ(parsed->get<std::string>(), *c.value);
        EXPECT_EQ(tape.tokens[0].text, *c.value);
    }
}

TEST(LoneSurrogates, StrictReadersStillRefuseThem) {
    for (std::string_view text : {R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")"}) {
        SCOPED_TRACE(text);
        TokenTape tape;
        std::string error;
        EXPECT_FALSE(tokenize_json_line(tape, text, error));
        EXPECT_FALSE(parse_json(text).has_value());
    }
}

}  // namespace
}  // namespace ravel::json
