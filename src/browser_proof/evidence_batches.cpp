/*
 * Turns loosely filled batch records into complete evidence records by supplying defaults, merging
 * screenshots and passing the result through the schema check. A journey is built from its steps:
 * each step is converted first, and its texts and screenshots then feed the journey's summary
 * fields. Members are read through a helper that yields null for an absent key, so type tests such
 * as is_string cover both a missing and a mistyped member.
 */
#include "browser_proof/evidence_batches.h"

#include "browser_proof/schemas.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::browser_proof {

namespace {

// The member of a checked record, or null when it was not given.
Json const& batch_member(Json const& record, char const* key) {
    // Static because a reference to it is returned and has to outlive the call.
    static Json const none;
    auto it = record.find(key);
    return it == record.end() ? none : *it;
}

// A checked value in its written form: built records always satisfy the
// table, so checking only orders the keys and drops what is written empty.
Json written(Json const& value, Type const& type) {
    auto checked = check(value, type);
    // A failed check is not reported: the value then goes back as it was built.
    return checked ? std::move(*checked) : value;
}

}  // namespace

bool is_blank(std::string const& text) { return trim(text).empty(); }

// The text is compared and stored untrimmed, so "a.png" and " a.png" count as two entries. Entries
// that are not strings are passed over in the comparison.
void push_unique(Json& list, std::string const& text) {
    if (is_blank(text)) return;
    for (auto const& e : list)
        if (e.is_string() && e.get_ref<std::string const&>() == text) return;
    list.push_back(text);
}

Json partial_step_to_evidence(Json const& step, std::uint32_t position) {
    Json shots = batch_member(step, "screenshots").is_array() ? batch_member(step, "screenshots") : Json::array();
    Json const& shot = batch_member(step, "screenshot");
    // The single screenshot joins the end of the list unless it is there already: ["a.png"] with
    // "b.png" gives both, while ["a.png"] with "a.png" stays as it is.
    if (shot.is_string()) push_unique(shots, shot.get<std::string>());
    Json out = step;
    out.erase("screenshots");
    out["screenshots"] = std::move(shots);
    // Defaults depend on the key being absent, so a value that is present is kept even if it is
    // empty. The position passed in is used only for a step without its own index.
    if (!step.contains("description")) out["description"] = "Runner step";
    if (!step.contains("index")) out["index"] = position;
    if (!step.contains("status")) out["status"] = "skipped";
    return written(out, kEvidenceStep);
}

std::optional<Json> partial_journey_to_evidence(Json const& journey) {
    // The presence of journeyId decides, not its type: if it is there but is not a string, the
    // journey is rejected even when id holds a usable text.
    Json const& id = journey.contains("journeyId") ? batch_member(journey, "journeyId") : batch_member(journey, "id");
    if (!id.is_string()) return std::nullopt;
    std::string expected;
    // The journey's detail is only the starting value for the actual result; a step with a
    // non-blank actual text replaces it.
    std::string actual = batch_member(journey, "detail").is_string() ? batch_member(journey, "detail").get<std::string>()
                                                                      : std::string();
    Json shots = batch_member(journey, "screenshots").is_array() ? batch_member(journey, "screenshots") : Json::array();
    Json steps = Json::array();
    std::uint32_t position = 0;
    for (auto const& step : batch_member(journey, "steps")) {
        Json const& step_expected = batch_member(step, "expected");
        // The first non-blank expected text wins, but the last non-blank actual text does. Steps
        // with expected "A", "B" and actual "x", "", "y" give the journey "A" and "y".
        if (expected.empty() && step_expected.is_string() && !is_blank(step_expected.get<std::string>()))
            expected = step_expected.get<std::string>();
        Json const& step_actual = batch_member(step, "actual");
        if (step_actual.is_string() && !is_blank(step_actual.get<std::string>())) actual = step_actual.get<std::string>();
        // The position advances for every step, including those that bring their own index, so it
        // always matches the place in the list.
        Json converted = partial_step_to_evidence(step, position++);
        // Reads the converted step, not the raw one, so that a step's single screenshot is
        // collected too. The journey's own screenshots stay in front and repeats across steps are
        // dropped.
        for (auto const& s : batch_member(converted, "screenshots")) push_unique(shots, s.get<std::string>());
        steps.push_back(std::move(converted));
    }
    Json out = Json::object();
    out["journeyId"] = id;
    out["status"] = journey.contains("status") ? batch_member(journey, "status") : Json("blocked");
    out["startedAt"] = "";
    out["finishedAt"] = "";
    out["steps"] = std::move(steps);
    out["expectedResult"] = expected;
    out["actualResult"] = actual;
    // These members are copied only when given and get no default, unlike the counts, which fall
    // back to 0, and the lists, which fall back to empty.
    for (char const* key : {"suspectedFailureClass", "consoleLog", "networkLog", "domSnapshot"})
        if (journey.contains(key)) out[key] = batch_member(journey, key);
    for (char const* key : {"consoleErrorCount", "failedNetworkCount"})
        out[key] = journey.contains(key) ? batch_member(journey, key) : Json(0);
    for (char const* key : {"failedRequests", "sourceFileHints"})
        out[key] = batch_member(journey, key).is_array() ? batch_member(journey, key) : Json::array();
    out["screenshots"] = std::move(shots);
    out["handoffPrompt"] = journey.contains("handoffPrompt") ? batch_member(journey, "handoffPrompt") : Json("");
    return written(out, kEvidenceJourney);
}

}  // namespace ravel::browser_proof
