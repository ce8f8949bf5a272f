#include <cstdlib>

#include <gtest/gtest.h>

#include "practice/portal.h"
#include "support/fake_http_service.h"

namespace ravel::practice {
namespace {

TEST(PortalEndpoint, ResolvesOrRefusesUrls) {
    struct Case {
        char const* url;  // nullptr: none
        char const* endpoint;
        char const* ns;
        char const* error;
    };
    Case const cases[] = {
        {nullptr, "http://portalquery.just.ro/query.asmx", "http://portalquery.just.ro/", nullptr},
        {"   ", "http://portalquery.just.ro/query.asmx", "http://portalquery.just.ro/", nullptr},
        {" https://h.example:8443 ", "https://h.example:8443", "https://h.example:8443/", nullptr},
        {"https://PortalQuery.Just.RO/q", "https://PortalQuery.Just.RO/q", "http://portalquery.just.ro/", nullptr},
        {"HTTP://h/x", nullptr, nullptr, "Portal URL must start with http:// or https://"},
        {"ftp://h/x", nullptr, nullptr, "Portal URL must start with http:// or https://"},
        {"https://", nullptr, nullptr, "Portal URL is missing a host."},
    };
    for (auto const& c : cases) {
        auto r = resolve_portal_endpoint(c.url ? std::optional<std::string_view>(c.url) : std::nullopt);
        if (c.error) {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->endpoint, c.endpoint);
            EXPECT_EQ(r->soap_namespace, c.ns);
            EXPECT_EQ(r->soap_action, std::string(c.ns) + "CautareDosare");
        }
    }
}

TEST(PortalAdapters, ChosenByLocaleAndMode) {
    EXPECT_EQ(adapter_for("generic", std::nullopt).error(), "Portal not configured for this locale");
    EXPECT_EQ(adapter_for("ro-ro", std::nullopt).error(), "Unknown practice locale 'ro-ro'.");
    EXPECT_EQ(adapter_for("ro-RO", "ftp://x").error(), "Portal URL must start with http:// or https://");
    auto de = adapter_for("de-DE", "ftp://x");
    ASSERT_TRUE(de);
    EXPECT_EQ((*de)->fetch_case("1").error(), "Portal not configured for this locale");
    std::pair<char const*, PortalMode> const modes[] = {
        {"LIVE", PortalMode::Live}, {"Live", PortalMode::Live}, {"live ", PortalMode::Fixture},
        {"1", PortalMode::Fixture}, {"", PortalMode::Fixture}};
    for (auto [value, mode] : modes) {
        ::setenv("ZQ_STUDIO_PORTAL", value, 1);
        EXPECT_EQ(portal_mode(), mode) << value;
    }
    ::unsetenv("ZQ_STUDIO_PORTAL");
    EXPECT_EQ(portal_mode(), PortalMode::Fixture);
}

TEST(RomanianPortal, AnswersFromTheSampleCaseUnlessLive) {
    ::unsetenv("ZQ_STUDIO_PORTAL");
    // No portal listens at this address: a fixture answer never calls it.
    auto adapter = adapter_for("ro-RO", "http://127.0.0.1:9/query.asmx");
    ASSERT_TRUE(adapter) << adapter.error();
    for (char const* number : {"12345/3/2026", "7/2/2025"}) {
        auto found = (*adapter)->fetch_case(number);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->number, number);
        EXPECT_EQ(found->court, "Tribunalul Bucuresti");
        ASSERT_EQ(found->hearings.size(), 1u);
        EXPECT_EQ(found->hearings[0].date, "2026-03-15");
    }
    auto listed = (*adapter)->search_by_party_name("Exemplu");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().number, "12345/3/2026");
    EXPECT_EQ(listed->front().parties.size(), 2u);
}

TEST(PortalChanges, ListsAreComparedAsTheirDisplayText) {
    CaseSnapshot before{"1/2/2026", "Tribunal", std::nullopt, "Fond", std::nullopt,
                        {{"A", "reclamant"}, {"B", "parat"}}, {{"2026-03-15", std::nullopt, "Prim termen"}}, {}};
    CaseSnapshot after = before;
    after.number = "other";
    EXPECT_TRUE(diff(before, after).empty());
    after.stage = "  Fond ";
    EXPECT_TRUE(diff(before, after).empty());
    after.stage = "fond";
    after.court.reset();
    after.parties = {{"B", "parat"}, {"A", "reclamant"}};
    after.hearings.push_back({std::nullopt, std::nullopt, std::nullopt});
    after.appeals = {"Apel"};
    auto changes = diff(before, after);
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(changes[0].field, "stage");
    EXPECT_EQ(changes[1].field, "court");
    EXPECT_EQ(changes[1].old_value, "Tribunal");
    EXPECT_FALSE(changes[1].new_value);
    EXPECT_EQ(changes[2].old_value, "A (reclamant); B (parat)");
    EXPECT_EQ(changes[2].new_value, "B (parat); A (reclamant)");
    EXPECT_EQ(changes[3].old_value, "2026-03-15  Prim termen");
    EXPECT_EQ(changes[3].new_value, "2026-03-15  Prim termen;");
    EXPECT_FALSE(changes[4].old_value);
    EXPECT_EQ(format_parties({{" A ", "   "}}), " A ");
}

TEST(PortalChanges, FingerprintAndLatestDate) {
    CaseSnapshot s{"1/2/2026", "Tribunal", std::nullopt, std::nullopt, std::nullopt, {}, {}, {}};
    std::string hash = snapshot_hash(s);
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    CaseSnapshot empty_section = s;
    empty_section.section = "";
    EXPECT_EQ(snapshot_hash(empty_section), hash);
    CaseSnapshot changed = s;
    changed.court = "Tribunal ";
    EXPECT_NE(snapshot_hash(changed), hash);

    CaseSnapshot dated{"n", {}, {}, {}, {}, {}, {{"2026-03-15", {}, {}}, {"2026-04-01", {}, {}}, {}, {" ", {}, {}}}, {}};
    EXPECT_EQ(latest_portal_date(dated), "2026-04-01");
    dated.hearings = {{"15.03.2026", {}, {}}, {"01.04.2026", {}, {}}};
    EXPECT_EQ(latest_portal_date(dated), "15.03.2026");
    dated.hearings = {{" ", {}, {}}};
    EXPECT_FALSE(latest_portal_date(dated));
}

TEST(RomanianPortal, AnswersAreReadByLocalNames) {
    std::string xml = R"(<soap:Envelope><soap:Body><CautareDosareResponse><CautareDosareResult>
<ns:Dosar a="1"><ns:numar>  </ns:numar><numarDosar>12/3/2026</numarDosar><institutie>Trib &amp;lt; <b>Buc</b>uresti &gt;x</institutie>
<DosarParte><nume>Alfa SRL</nume><calitateParte>Reclamant</calitateParte></DosarParte><DosarParte><calitate>x</calitate></DosarParte>
<DosarSedinta></DosarSedinta><DosarSedinta><data>2026-03-15</data><ora>10:00</ora><complet>C1</complet></DosarSedinta>
<caiAtac><DosarCaleAtac><dataDeclarare>2026-01-02</dataDeclarare><parteDeclaratoare>X</parteDeclaratoare><tipCaleAtac>Apel</tipCaleAtac></DosarCaleAtac></caiAtac>
</ns:Dosar><DOSAR><numar>9/9/2026</numar></DOSAR><Dosar/></CautareDosareResult></CautareDosareResponse></soap:Body></soap:Envelope>)";
    auto cases = parse_dosare_xml(xml);
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases[0].number, "12/3/2026");
    EXPECT_EQ(cases[0].court, "Trib &lt; Bucuresti >x");
    ASSERT_EQ(cases[0].parties.size(), 1u);
    EXPECT_EQ(cases[0].parties[0].role, "Reclamant");
    ASSERT_EQ(cases[0].hearings.size(), 2u);
    EXPECT_FALSE(cases[0].hearings[0].date);
    EXPECT_EQ(cases[0].hearings[1].description, "C1");
    EXPECT_EQ(cases[0].appeals, (std::vector<std::string>{"2026-01-02", "2026-01-02XApel"}));
    EXPECT_EQ(cases[1].number, "9/9/2026");
}

TEST(RomanianPortal, PostsTheEnvelopeAndJudgesTheStatus) {
    test::FakeHttpService service;
    service.answer("/query.asmx", 200,
                   "<Dosar><numar>12/3/2026</numar><stadiuProcesualNume>Fond</stadiuProcesualNume></Dosar>"
                   "<Dosar><numar>012/3/2026</numar></Dosar>");
    service.answer("/broken", 500, "oops");
    auto endpoint = resolve_portal_endpoint(service.base() + "/query.asmx");
    ASSERT_TRUE(endpoint);
    ::setenv("ZQ_STUDIO_PORTAL", "live", 1);
    auto adapter = adapter_for("ro-RO", service.base() + "/query.asmx");
    ::unsetenv("ZQ_STUDIO_PORTAL");
    ASSERT_TRUE(adapter);
    auto found = (*adapter)->fetch_case("12/3/2026");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->stage, "Fond");
    EXPECT_EQ((*adapter)->fetch_case("2/3/2026").error(), "Portal returned no case for '2/3/2026'.");
    auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("SOAPAction"), "\"" + endpoint->soap_namespace + "CautareDosare\"");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(requests[0].body, soap_envelope(endpoint->soap_namespace, "12/3/2026", std::nullopt));

    auto broken = resolve_portal_endpoint(service.base() + "/broken");
    EXPECT_EQ(soap_cautare_dosare(*broken, std::nullopt, "x").error(), "Portal returned HTTP 500 Internal Server Error.");
    auto closed = resolve_portal_endpoint("http://127.0.0.1:1/q");
    EXPECT_EQ(soap_cautare_dosare(*closed, "1", std::nullopt).error().rfind("Portal request failed: ", 0), 0u);
}

TEST(RomanianPortal, EnvelopeEscapesItsValues) {
    std::string envelope = soap_envelope("http://ns/", std::nullopt, "A & B <x> &amp;");
    EXPECT_NE(envelope.find("\n      \n      <numeParte>A &amp; B &lt;x&gt; &amp;amp;</numeParte>\n    </CautareDosare>"),
              std::string::npos)
        << envelope;
    EXPECT_EQ(envelope.substr(0, 39), R"(<?xml version="1.0" encoding="utf-8"?>)" "\n");
}

}  // namespace
}  // namespace ravel::practice
