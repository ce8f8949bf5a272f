#include <gtest/gtest.h>

#include "practice/locale.h"

namespace ravel::practice {
namespace {

TEST(PracticeLocale, ParsesOnlyTheThreeExactTexts) {
    for (auto text : {"ro-RO", "de-DE", "generic"}) EXPECT_TRUE(PracticeLocale::parse(text)) << text;
    for (auto text : {"ro-ro", "ro_RO", "ro-RO ", "", "Generic"}) {
        auto parsed = PracticeLocale::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(),
                  std::string("Unknown practice locale '") + text + "'. Expected ro-RO, de-DE, or generic.");
    }
}

TEST(PracticeLocale, ValidatesCaseNumbersByLocale) {
    struct Case {
        char const* locale;
        char const* number;
        char const* error;  // nullptr: accepted
    };
    Case const cases[] = {
        {"ro-RO", "12345/3/2026", nullptr},
        {"ro-RO", "  12345/3/2026 ", nullptr},
        {"ro-RO", "1/1/0000", nullptr},
        {"ro-RO", "12345/3/26", "Invalid Romanian case number '12345/3/26'. Expected format like 12345/3/2026."},
        {"ro-RO", "1/3/20261", "Invalid Romanian case number '1/3/20261'. Expected format like 12345/3/2026."},
        {"ro-RO", "1//2026", "Invalid Romanian case number '1//2026'. Expected format like 12345/3/2026."},
        {"ro-RO", "/3/2026", "Invalid Romanian case number '/3/2026'. Expected format like 12345/3/2026."},
        {"ro-RO", "1/3/2026/", "Invalid Romanian case number '1/3/2026/'. Expected format like 12345/3/2026."},
        {"ro-RO", "1/3/2026/4", "Invalid Romanian case number '1/3/2026/4'. Expected format like 12345/3/2026."},
        {"ro-RO", "1/3/2026*", "Invalid Romanian case number '1/3/2026*'. Expected format like 12345/3/2026."},
        {"ro-RO", "1-3-2026", "Invalid Romanian case number '1-3-2026'. Expected format like 12345/3/2026."},
        {"ro-RO", "1 /3/2026", "Invalid Romanian case number '1 /3/2026'. Expected format like 12345/3/2026."},
        {"ro-RO", "\u0661/3/2026", "Invalid Romanian case number '\u0661/3/2026'. Expected format like 12345/3/2026."},
        {"ro-RO", " \t ", "Case number cannot be empty."},
        {"de-DE", "   ", "Case number cannot be empty."},
        {"generic", "", "Case number cannot be empty."},
        {"de-DE", "12 O 345/26 x", nullptr},
        {"generic", "12/3", nullptr},
    };
    for (auto const& c : cases) {
        auto locale = PracticeLocale::parse(c.locale);
        ASSERT_TRUE(locale);
        auto r = locale->validate_case_number(c.number);
        if (c.error) {
            ASSERT_FALSE(r) << c.number;
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r) << c.number << ": " << r.error();
        }
    }
}

TEST(PracticeLocale, SlugsCollapseSeparators) {
    std::pair<char const*, char const*> const cases[] = {
        {"12345/3/2026", "12345-3-2026"}, {" 12345 / 3 / 2026 ", "12345-3-2026"},
        {"Dosar 7/2/2025", "Dosar-7-2-2025"}, {"Nr. 5", "Nr.-5"},
        {"/12/", "12"}, {"---", ""},
        {"   ", ""}, {"a--b", "a-b"},
        {"Ștefan|x?y", "Ștefan-x-y"}, {"a\tb", "a\tb"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(case_number_to_slug(in), out) << in;
}

TEST(PracticeLocale, PartyNamesCompareRegardlessOfFormAndOrder) {
    std::pair<char const*, char const*> const cases[] = {
        {"Dobre Vasile", "DOBRE VASILE"},
        {"vasile dobre", "DOBRE VASILE"},
        {"S.C. Alfa Construct S.R.L.", "ALFA CONSTRUCT"},
        {"SC Alfa Construct SRL", "ALFA CONSTRUCT"},
        {"Stoica Elena PFA", "ELENA STOICA"},
        {"Ana-Maria \u015Etef\u0103nescu", "ANA MARIA STEFANESCU"},
        {"\u021A\u0103nd\u0103ric\u0103 \u0218tefan", "STEFAN TANDARICA"},
        {"\u0162\u0103nd\u0103ric\u0103 \u015Etefan", "STEFAN TANDARICA"},
        {"M\u00FCller & S\u00F6hne KG", "KG MULLER SOHNE"},
        {"Stra\u00DFe", "STRASSE"},
        {"Alfa 2000 SRL", "2000 ALFA"},
        {"alfa_srl", "ALFA SRL"},
        {"Dan Dan", "DAN DAN"},
        {"SRL", ""},
        {"S.R.L. - S.A.", ""},
        {"SARA SNCX", "SARA SNCX"},
        {"S\u0306tefan", "STEFAN"},          // a decomposed letter folds like its precomposed form
        {"\u0141ukasz \u00C6ble", "\u00C6BLE \u0141UKASZ"},  // letters outside the table stay distinct
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_party_name(in), out) << in;
}

}  // namespace
}  // namespace ravel::practice
