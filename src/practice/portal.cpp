/*
 * Asks a court portal about cases and turns its answers into snapshots that can be hashed and
 * compared. adapter_for picks an adapter by locale; the Romanian one either returns the sample
 * case or builds a SOAP envelope, posts it and cuts the XML answer apart with regular expressions
 * instead of an XML parser. Failures travel back as texts in Outcome. Snapshots then go to
 * snapshot_hash for a fingerprint or to diff for a list of changes, and neither needs an adapter.
 * The only state kept by the adapters is the endpoint and mode that a Romanian one receives when
 * it is made.
 */
#include "practice/portal.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/sha256_text.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/patterns.h"
#include "providers/http_client.h"

namespace ravel::json {

// Only the name is required. This agrees with parse_dosar_block, which drops a party without a
// name but keeps one without a role.
template <>
struct RecordSpec<practice::SnapshotParty> {
    using R = practice::SnapshotParty;
    static constexpr std::string_view name = "SnapshotParty";
    static constexpr FieldSpec fields[] = {required<&R::name>("name"), optional<&R::role>("role")};
};

template <>
struct RecordSpec<practice::SnapshotHearing> {
    using R = practice::SnapshotHearing;
    static constexpr std::string_view name = "SnapshotHearing";
    static constexpr FieldSpec fields[] = {optional<&R::date>("date"), optional<&R::time>("time"),
                                           optional<&R::description>("description")};
};

// The number is the one required key, because an answer may lack any of the other elements and
// parse_dosar_block then leaves those members empty.
template <>
struct RecordSpec<practice::CaseSnapshot> {
    using R = practice::CaseSnapshot;
    static constexpr std::string_view name = "CaseSnapshot";
    static constexpr FieldSpec fields[] = {
        required<&R::number>("number"),     optional<&R::court>("court"),       optional<&R::section>("section"),
        optional<&R::stage>("stage"),       optional<&R::category>("category"), optional<&R::parties>("parties"),
        optional<&R::hearings>("hearings"), optional<&R::appeals>("appeals"),
    };
};

template <>
struct RecordSpec<practice::PortalChange> {
    using R = practice::PortalChange;
    static constexpr std::string_view name = "PortalChange";
    // A side that is absent carries meaning: push_change leaves old_value empty when something
    // appears for the first time and new_value empty when it has gone.
    static constexpr FieldSpec fields[] = {required<&R::field>("field"), optional<&R::old_value>("oldValue"),
                                           optional<&R::new_value>("newValue")};
};

}  // namespace ravel::json

// These stand after the specs because a template specialization must be declared before the first
// use that would instantiate it.
RAVEL_JSON_DEFINE_RECORD(ravel::practice::SnapshotParty)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::SnapshotHearing)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::CaseSnapshot)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::PortalChange)

namespace ravel::practice {

namespace {

constexpr std::string_view kNotConfigured = "Portal not configured for this locale";

// ---- the fixture ---------------------------------------------------------

// The one case the portal answers with while it is not live: every number
// fetched gets it under that number, and every search finds it.
CaseSnapshot sample_case() {
    CaseSnapshot s;
    s.number = "12345/3/2026";
    s.court = "Tribunalul Bucuresti";
    s.section = "Civil";
    s.stage = "Fond";
    s.category = "civil";
    s.parties = {{"SC Exemplu Reclamant SRL", "reclamant"}, {"SC Exemplu Parat SA", "parat"}};
    s.hearings = {{"2026-03-15", "10:00", "Prim termen"}};
    return s;
}

// ---- the Romanian service's answer -----------------------------------------

std::string tag_pattern(std::string_view name) {
    // White space or the closing bracket must follow the name, so Dosar does not match a
    // DosarParte element. Either tag may carry a namespace prefix. The content is group 1 and
    // matches lazily, ending at the first closing tag of that name. The name goes in unescaped, so
    // it must hold no regular-expression characters.
    return fmt::format(R"(<(?:[\w.-]+:)?{0}(?:\s[^>]*)?>(.*?)</(?:[\w.-]+:)?{0}>)", name);
}

// Tag names match in any letter case, and the dot also matches line breaks, without which an
// element spread over several lines would not be found.
constexpr std::uint32_t kTagFlags = patterns::kCaseless | patterns::kDotAll;

// Returns the inner text of each match, without the element's own tags. A pattern that does not
// compile gives the same empty list as an element that does not occur.
std::vector<std::string> xml_blocks(std::string_view xml, std::string_view name) {
    return patterns::find_all(tag_pattern(name), kTagFlags, xml, 1).value_or(std::vector<std::string>{});
}

// Copies the characters outside tags in one pass, so a "b" element holding "x" leaves just "x". A
// closing bracket outside a tag is dropped as well.
std::string strip_markup(std::string_view text) {
    std::string out;
    bool in_tag = false;
    for (char c : text) {
        if (in_tag) {
            if (c == '>') in_tag = false;
            continue;
        }
        if (c == '<') in_tag = true;
        else if (c != '>') out.push_back(c);
    }
    return out;
}

// Tries the names in order of preference and returns the first one with visible text. An element
// that is present but blank counts as missing, so the next name gets its turn; for each name only
// the first match in the text is looked at.
std::optional<std::string> first_tag(std::string_view xml, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        auto inner = patterns::find_first(tag_pattern(name), kTagFlags, xml, 1);
        if (!inner) continue;
        // Tags go before entities are decoded; the other way round, an escaped "&lt;" in the text
        // would turn into a bracket and be stripped as markup.
        std::string value = strip_markup(*inner);
        value = patterns::replace_text(value, "&apos;", "'");
        value = patterns::replace_text(value, "&quot;", "\"");
        value = patterns::replace_text(value, "&gt;", ">");
        value = patterns::replace_text(value, "&lt;", "<");
        // The ampersand comes last so that nothing is decoded twice: "&amp;lt;" ends as the text
        // "&lt;", not as a bracket.
        value = patterns::replace_text(value, "&amp;", "&");
        std::string_view trimmed = trim(value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

CaseSnapshot parse_dosar_block(std::string_view block) {
    CaseSnapshot s;
    // number is a plain string, so a block without one yields an empty number instead of being
    // rejected.
    s.number = first_tag(block, {"numar", "numarDosar"}).value_or("");
    s.court = first_tag(block, {"institutie", "institutieNume"});
    s.section = first_tag(block, {"departament", "departamentNume"});
    s.stage = first_tag(block, {"stadiuProcesualNume", "stadiuProcesual"});
    s.category = first_tag(block, {"categorieCazNume", "categorieCaz"});
    // Both element names are searched, and parties found under the first come before those under
    // the second. The order matters later, since snapshot_hash and format_parties follow it.
    for (auto element : {"DosarParte", "parte"}) {
        for (auto const& party : xml_blocks(block, element)) {
            auto name = first_tag(party, {"nume", "numeParte"});
            if (!name) continue;
            s.parties.push_back(SnapshotParty{*name, first_tag(party, {"calitateParte", "calitate"})});
        }
    }
    for (auto element : {"DosarSedinta", "sedinta"}) {
        for (auto const& hearing : xml_blocks(block, element)) {
            s.hearings.push_back(SnapshotHearing{first_tag(hearing, {"data", "dataSedinta"}),
                                                 first_tag(hearing, {"ora", "oraSedinta"}),
                                                 first_tag(hearing, {"solutie", "complet", "descriere"})});
        }
    }
    for (auto element : {"CaleAtac", "caiAtac"}) {
        for (auto const& appeal : xml_blocks(block, element))
            if (auto v = first_tag(appeal, {"dataDeclarare", "tipCale", "caleAtac"})) s.appeals.push_back(*v);
    }
    if (auto whole = first_tag(block, {"caiAtac"})) s.appeals.push_back(*whole);
    return s;
}

// ---- adapters ------------------------------------------------------------

class RoJustPortal final : public PortalAdapter {
public:
    RoJustPortal(PortalEndpoint endpoint, PortalMode mode) : endpoint_(std::move(endpoint)), mode_(mode) {}
    std::string id() const override { return "ro-just"; }
    std::string label() const override { return "Court portal (Romania)"; }

    // In fixture mode the sample is returned under the requested number without looking at the
    // endpoint. In live mode the service is searched by number and the answer narrowed to one
    // case.
    Outcome<CaseSnapshot> fetch_case(std::string_view number) const override {
        if (mode_ == PortalMode::Fixture) {
            CaseSnapshot chosen = sample_case();
            chosen.number = std::string(number);
            return chosen;
        }
        auto answer = soap_cautare_dosare(endpoint_, number, std::nullopt);
        if (!answer) return std::unexpected(std::move(answer.error()));
        // The comparison is exact, and parsed numbers are already trimmed, so a requested number
        // with outer spaces finds nothing. Moving the element out is fine because the list is a
        // local that ends here.
        for (auto& c : *answer)
            if (c.number == number) return std::move(c);
        return std::unexpected(fmt::format("Portal returned no case for '{}'.", number));
    }

    // An empty list is a successful answer here, whereas fetch_case turns a missing case into an
    // error.
    Outcome<std::vector<CaseSnapshot>> search_by_party_name(std::string_view name) const override {
        if (mode_ == PortalMode::Fixture) return std::vector<CaseSnapshot>{sample_case()};
        return soap_cautare_dosare(endpoint_, std::nullopt, name);
    }

private:
    PortalEndpoint endpoint_;
    // Fixed at construction, so a later change of the environment variable does not affect an
    // adapter that already exists.
    PortalMode mode_;
};

// Lets adapter_for succeed for de-DE, so the error comes only when a case is asked for; the
// generic locale fails earlier, in adapter_for itself.
class DeJustAdapter final : public PortalAdapter {
public:
    std::string id() const override { return "de-just"; }
    std::string label() const override { return std::string(kNotConfigured); }
    Outcome<CaseSnapshot> fetch_case(std::string_view) const override {
        return std::unexpected(std::string(kNotConfigured));
    }
    Outcome<std::vector<CaseSnapshot>> search_by_party_name(std::string_view) const override {
        return std::unexpected(std::string(kNotConfigured));
    }
};

// Trims the text and turns a blank one into none, so that push_change sees none, "" and "  " as
// the same value.
std::optional<std::string> normalised(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string_view t = trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

PortalMode portal_mode() {
    char const* value = std::getenv("ZQ_STUDIO_PORTAL");
    if (value && to_lower_ascii(value) == "live") return PortalMode::Live;
    return PortalMode::Fixture;
}

// Locale texts match exactly, including letter case. An unknown locale gets an error that names
// it.
Outcome<std::shared_ptr<PortalAdapter const>> adapter_for(std::string_view locale,
                                                          std::optional<std::string> const& portal_url) {
    if (locale == "ro-RO") {
        PortalMode mode = portal_mode();
        // The endpoint is resolved in fixture mode too, so a malformed portal URL is an error even
        // when no call will be made. The view borrows from portal_url only during this call; the
        // endpoint owns its strings.
        auto endpoint = resolve_portal_endpoint(portal_url ? std::optional<std::string_view>(*portal_url) : std::nullopt);
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        return std::make_shared<RoJustPortal>(std::move(*endpoint), mode);
    }
    if (locale == "de-DE") return std::make_shared<DeJustAdapter>();
    if (locale == "generic") return std::unexpected(std::string(kNotConfigured));
    return std::unexpected(fmt::format("Unknown practice locale '{}'.", locale));
}

std::string xml_escape_text(std::string_view text) { return patterns::xml_escape(text); }

// Either argument may be absent, in which case its element is left out and only its indented line
// remains. Both values are escaped, so an ampersand in a party name cannot break the XML.
std::string soap_envelope(std::string_view soap_namespace, std::optional<std::string_view> number,
                          std::optional<std::string_view> party) {
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?>)";
    out += "\n";
    out += R"(<soap:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">)";
    out += "\n  <soap:Body>\n";
    out += fmt::format("    <CautareDosare xmlns=\"{}\">\n", soap_namespace);
    out += "      ";
    if (number) out += fmt::format("<numarDosar>{}</numarDosar>", xml_escape_text(*number));
    out += "\n      ";
    if (party) out += fmt::format("<numeParte>{}</numeParte>", xml_escape_text(*party));
    out += "\n    </CautareDosare>\n  </soap:Body>\n</soap:Envelope>";
    return out;
}

// Text without a Dosar element gives an empty list, not an error.
std::vector<CaseSnapshot> parse_dosare_xml(std::string_view xml) {
    std::vector<CaseSnapshot> out;
    for (auto const& block : xml_blocks(xml, "Dosar")) out.push_back(parse_dosar_block(block));
    return out;
}

// Returns an error text for a failed transport, an unreadable body or a status outside 200 to 299;
// otherwise the parsed cases, possibly none.
Outcome<std::vector<CaseSnapshot>> soap_cautare_dosare(PortalEndpoint const& endpoint,
                                                       std::optional<std::string_view> number,
                                                       std::optional<std::string_view> party) {
    providers::HttpRequest request;
    request.method = "POST";
    request.url = endpoint.endpoint;
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"},
                       {"SOAPAction", fmt::format("\"{}\"", endpoint.soap_action)}};
    request.raw_body = soap_envelope(endpoint.soap_namespace, number, party);
    request.time_limit = std::chrono::seconds(20);
    auto response = providers::perform_http(request);
    if (!response) {
        if (response.error().kind == providers::HttpFailure::Kind::ClientInit)
            return std::unexpected(fmt::format("Failed to build portal client: {}", response.error().text));
        return std::unexpected(fmt::format("Portal request failed: {}", response.error().text));
    }
    // Checked before the status, so a response with both problems reports the reading error.
    if (response->body_error)
        return std::unexpected(fmt::format("Portal response could not be read: {}", *response->body_error));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("Portal returned HTTP {}.", providers::http_status_text(response->status)));
    return parse_dosare_xml(response->body);
}

// Joins the members in a fixed order with separators and hashes the result; the sample hearing
// contributes "2026-03-15/10:00/Prim termen;". Changing the order or a separator changes the hash
// of every snapshot. White space counts here but not in push_change, and the number is hashed but
// not compared by diff, so two hashes can differ while diff returns nothing.
std::string snapshot_hash(CaseSnapshot const& s) {
    std::string text;
    // An absent value adds nothing, and so hashes like an empty one; the separators around it are
    // still written.
    auto add = [&](std::optional<std::string> const& v) { text += v.value_or(""); };
    text += s.number;
    text += "|";
    add(s.court);
    text += "|";
    add(s.section);
    text += "|";
    add(s.stage);
    text += "|";
    add(s.category);
    text += "|";
    for (auto const& p : s.parties) {
        text += p.name;
        text += "/";
        add(p.role);
        text += ";";
    }
    text += "|";
    for (auto const& h : s.hearings) {
        add(h.date);
        text += "/";
        add(h.time);
        text += "/";
        add(h.description);
        text += ";";
    }
    text += "|";
    for (auto const& a : s.appeals) {
        text += a;
        text += ";";
    }
    return sha256_text_hex(text);
}

// Adds an entry only when the trimmed values differ. " Fond " against "Fond" adds nothing, while
// "Fond" against a blank text adds an entry without a new value. The stored values are the trimmed
// ones.
void push_change(std::vector<PortalChange>& changes, std::string_view field, std::optional<std::string> old_value,
                 std::optional<std::string> new_value) {
    auto o = normalised(std::move(old_value));
    auto n = normalised(std::move(new_value));
    if (!o && !n) return;
    if (o && n && *o == *n) return;
    changes.push_back(PortalChange{std::string(field), std::move(o), std::move(n)});
}

// Gives a text such as "A (reclamant); B", where B has no role or a blank one.
std::string format_parties(std::vector<SnapshotParty> const& parties) {
    std::string out;
    for (std::size_t i = 0; i < parties.size(); ++i) {
        if (i) out += "; ";
        out += parties[i].name;
        if (parties[i].role && !trim(*parties[i].role).empty()) out += fmt::format(" ({})", trim(*parties[i].role));
    }
    return out;
}

std::string format_hearings(std::vector<SnapshotHearing> const& hearings) {
    std::string out;
    for (std::size_t i = 0; i < hearings.size(); ++i) {
        if (i) out += "; ";
        auto const& h = hearings[i];
        // Missing parts leave their spaces behind and trim removes only the outer ones: a date and
        // a description without a time end up two spaces apart.
        std::string line = fmt::format("{} {} {}", h.date.value_or(""), h.time.value_or(""), h.description.value_or(""));
        out += trim(line);
    }
    return out;
}

// Compares lists as one formatted text each, so a reordered list counts as a change and the entry
// shows the whole list before and after. Empty lists format to an empty text, which push_change
// treats as absent. Entries follow the order of the calls below.
std::vector<PortalChange> diff(CaseSnapshot const& previous, CaseSnapshot const& current) {
    std::vector<PortalChange> out;
    push_change(out, "stage", previous.stage, current.stage);
    push_change(out, "court", previous.court, current.court);
    push_change(out, "section", previous.section, current.section);
    push_change(out, "category", previous.category, current.category);
    push_change(out, "parties", format_parties(previous.parties), format_parties(current.parties));
    push_change(out, "hearings", format_hearings(previous.hearings), format_hearings(current.hearings));
    push_change(out, "appeals", join(previous.appeals, "; "), join(current.appeals, "; "));
    return out;
}

// Returns none when no hearing has a date that is more than white space.
std::optional<std::string> latest_portal_date(CaseSnapshot const& snapshot) {
    std::optional<std::string> best;
    for (auto const& h : snapshot.hearings) {
        if (!h.date || trim(*h.date).empty()) continue;
        // Dates are compared as text, which follows the calendar for year-first forms:
        // "2026-03-15" sorts after "2026-02-28".
        if (!best || *h.date >= *best) best = h.date;
    }
    return best;
}

}  // namespace ravel::practice
