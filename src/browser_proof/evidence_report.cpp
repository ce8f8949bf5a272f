/*
 * Turns what a run left on disk into one evidence report shaped by kEvidenceReport.
 * read_bp_evidence_report picks the route: a report.json that passes the strict schema is returned
 * as read, one that only parses as JSON goes to lenient_report, and an absent one is rebuilt by
 * partial_evidence_report. The lenient route passes each journey through compat_evidence_journey,
 * which calls compat_evidence_step for its steps, and each finding through
 * compat_evidence_finding. The rebuild collects journeys from the batch files, then lets
 * add_summary_journeys append those that only the run record lists. Both of these routes fill
 * required members with fallbacks and end in written_form.
 */
#include "browser_proof/evidence_report.h"

#include <algorithm>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "browser_proof/evidence_batches.h"
#include "browser_proof/record_readers.h"
#include "browser_proof/schemas.h"
#include "browser_proof/store_layout.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/members.h"

namespace ravel::browser_proof {

namespace {

// Fills the required expectedResult when neither the journey nor its steps give one.
constexpr std::string_view kSeeCatalogue = "See the active journey definition in the Catalogue.";

// ---- lenient values ------------------------------------------------------------

Json const* lenient_member(Json const& value, std::string_view key) { return json::member(&value, key); }

// A string member with line feeds made spaces and trimmed; none when empty.
std::optional<std::string> value_string(Json const& value, std::string_view key) {
    // A member of another type counts as absent, so a number where text belongs makes the caller
    // use its fallback instead of failing the report.
    Json const* m = lenient_member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    std::string text = m->get<std::string>();
    // Line feeds become spaces before the trim, so those at the ends go and those inside still
    // separate words: "\nLogin\nfails\n" gives "Login fails".
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::string trimmed(trim(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The order of the keys is their priority. A blank text counts as absent, so {"detail": "  ",
// "note": "down"} read with detail, note gives "down".
std::optional<std::string> first_text(Json const& value, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (auto text = value_string(value, key)) return text;
    return std::nullopt;
}

// Gives an array in every case, empty when the member is absent or not an array. Entries that are
// not strings or are blank are dropped, so ["a ", 3, ""] gives ["a"]. Order and duplicates stay,
// and unlike value_string, line feeds inside an entry are kept.
Json text_list(Json const& value, std::string_view key) {
    Json out = Json::array();
    Json const* m = lenient_member(value, key);
    if (!m || !m->is_array()) return out;
    for (auto const& e : *m) {
        if (!e.is_string()) continue;
        std::string_view trimmed = trim(e.get_ref<std::string const&>());
        if (!trimmed.empty()) out.push_back(std::string(trimmed));
    }
    return out;
}

// The schemas store counts as kU32. A larger number gives none, because the cast would wrap it:
// 4294967296 would turn into 0.
std::optional<std::uint32_t> count_value(Json const& value, char const* key) {
    auto count = json::count_member(value, key);
    if (!count || *count > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*count);
}

// The text must equal a name exactly, without trimming or case folding: "Passed" gives none. Each
// caller decides what none means.
std::optional<std::string> exact_name(Json const& value, std::string_view key,
                                      std::initializer_list<std::string_view> names) {
    Json const* m = lenient_member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    for (auto n : names)
        if (m->get_ref<std::string const&>() == n) return std::string(n);
    return std::nullopt;
}

// An absent text leaves the key out instead of writing null, which suits the optional members of
// the schemas.
void put_text(Json& out, char const* key, std::optional<std::string> const& text) {
    if (text) out[key] = *text;
}

// Sets every key, with an empty array where the source has no usable list.
void put_all_lists(Json& out, Json const& from, std::initializer_list<char const*> keys) {
    for (char const* key : keys) out[key] = text_list(from, key);
}

// Gives back the form that check produced, or the value as it was built when check refuses it. No
// error is reported, so a caller cannot tell the two apart from the result.
Json written_form(Json const& value, Type const& type) {
    auto checked = check(value, type);
    return checked ? std::move(*checked) : value;
}

// Searches for parts of words without regard to ASCII case, so "Crashed" matches through "crash".
// compat_evidence_step uses it to choose a status for a step that has none.
bool mentions_failure(std::string const& text) {
    std::string lower = to_lower_ascii(text);
    for (std::string_view word : {"fail", "crash", "error", "blank", "exception"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// ---- rebuilding ------------------------------------------------------------------

std::string summary_actual(std::string const& status) {
    return fmt::format("Run summary recorded this journey as {} before final report generation.", status);
}

// The journeys only the run record knows: its results without a batch journey.
void add_summary_journeys(Json const& run, Json& journeys) {
    // Seeded with the batch journeys, so a journey with detailed evidence is not replaced by its
    // summary. Members of the run are read without a presence check, which relies on those that
    // kRun declares as required.
    std::set<std::string> known;
    for (auto const& j : journeys) known.insert(j["journeyId"].get<std::string>());
    Json const& timeline = run["stepTimeline"];
    for (auto const& result : run["journeyResults"]) {
        std::string const id = result["journeyId"].get<std::string>();
        // The insert fails both for a journey from the batches and for an id already taken from an
        // earlier result, so the first result of an id wins.
        if (!known.insert(id).second) continue;
        std::string const status = result["status"].get<std::string>();
        Json steps = Json::array();
        Json shots = Json::array();
        for (auto const& event : timeline) {
            // An event without a journeyId belongs to no single journey and is passed over.
            auto jid = event.find("journeyId");
            if (jid == event.end() || *jid != id) continue;
            std::string const kind = event["kind"].get<std::string>();
            auto ref = event.find("ref");
            if (ref != event.end()) push_unique(shots, ref->get<std::string>());
            Json step = Json::object();
            // Taken before the step is appended, so the kept events are numbered 0, 1, 2 without
            // gaps from events of other journeys.
            step["index"] = steps.size();
            step["description"] = event["label"];
            // The timeline has its own words. Kinds such as "info" or "console" tell no outcome,
            // and "skipped" is the one step status left for them.
            step["status"] = kind == "pass" ? "passed" : kind == "fail" ? "failed" : "skipped";
            step["screenshots"] = Json::array();
            // Only a "screenshot" event puts its ref on the step itself.
            if (kind == "screenshot" && ref != event.end()) {
                step["screenshot"] = *ref;
                push_unique(step["screenshots"], ref->get<std::string>());
            }
            auto detail = event.find("detail");
            step["detail"] = detail != event.end() ? *detail
                                                   : Json("Recovered from the live run timeline because the detailed "
                                                          "evidence report was not written before timeout.");
            steps.push_back(written_form(step, kEvidenceStep));
        }
        // A result without timeline events still gets one step, so the journey shows its outcome.
        if (steps.empty()) {
            Json step = Json::object();
            step["index"] = 0;
            step["description"] = "Run result recorded before timeout";
            // A journey can be "blocked" but a step cannot, so that status becomes "skipped".
            // "passed" and "failed" are valid for both.
            step["status"] = status == "blocked" ? "skipped" : status;
            step["detail"] =
                "The run summary contains this journey result, but no detailed journey batch was written before timeout.";
            steps.push_back(written_form(step, kEvidenceStep));
        }
        Json j = Json::object();
        j["journeyId"] = id;
        j["status"] = status;
        // A journey result carries no times of its own, so the journey takes those of the whole
        // run. They are optional there and required here, hence the empty text.
        j["startedAt"] = run.value("startedAt", "");
        j["finishedAt"] = run.value("finishedAt", "");
        j["steps"] = std::move(steps);
        j["expectedResult"] = kSeeCatalogue;
        j["actualResult"] = summary_actual(status);
        if (result.contains("suspectedFailureClass")) j["suspectedFailureClass"] = result["suspectedFailureClass"];
        // The schema requires the counts and lists from here on, and a journey result has nothing
        // to fill them with.
        j["consoleErrorCount"] = 0;
        j["failedNetworkCount"] = 0;
        j["failedRequests"] = Json::array();
        j["screenshots"] = std::move(shots);
        j["sourceFileHints"] = Json::array();
        j["handoffPrompt"] = "";
        journeys.push_back(written_form(j, kEvidenceJourney));
    }
}

// Sets what the run record supplies to a report: environment, run type, commit.
void put_run_defaults(Json& report, std::optional<Json> const& run) {
    // environment is required by the report schema and gets "unknown" without a run record, while
    // runType and commit are optional and are left out.
    report["environment"] = run ? (*run)["environmentId"] : Json("unknown");
    if (run) report["runType"] = (*run)["runType"];
    if (run && run->contains("commitTested")) report["commit"] = (*run)["commitTested"];
}

// The batch files of the journeys folder, ascending by name.
std::expected<std::vector<fs::path>, std::string> batch_files(fs::path const& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(fmt::format("Failed to list partial journey evidence: {}", os_error_text(errno)));
    std::vector<fs::path> files;
    while (dirent* e = ::readdir(d)) {
        fs::path p = dir / e->d_name;
        // The extension test also drops the "." and ".." entries, whose extension is empty.
        if (p.extension() == ".json") files.push_back(std::move(p));
    }
    ::closedir(d);
    // readdir promises no order, so sorting keeps the journeys in the same order from one reading
    // to the next. Names compare as text: "10.json" comes before "2.json".
    std::stable_sort(files.begin(), files.end(), [](fs::path const& a, fs::path const& b) {
        return a.native() < b.native();
    });
    return files;
}

// Builds the report member by member, with the run record's defaults first and the document's own
// values over them. Journeys without an id and findings without a title are dropped, and the rest
// is kept.
Json lenient_report(Json const& doc, std::string_view run_id, std::optional<Json> const& run) {
    Json report = Json::object();
    Json journeys = Json::array();
    // Reads "journeys" without a check, since read_bp_evidence_report has already made sure that
    // it is an array.
    for (auto const& element : doc["journeys"])
        if (auto j = compat_evidence_journey(element)) journeys.push_back(std::move(*j));
    Json findings = Json::array();
    if (Json const* f = lenient_member(doc, "findings"); f && f->is_array())
        for (auto const& element : *f)
            if (auto finding = compat_evidence_finding(element)) findings.push_back(std::move(*finding));
    report["runId"] = value_string(doc, "runId").value_or(std::string(run_id));
    report["schemaVersion"] = 1;
    put_run_defaults(report, run);
    // The environment may be a text or an object. In an object a persona text wins over
    // displayName, and when neither is a text the default set above stays.
    if (Json const* env = lenient_member(doc, "environment")) {
        if (env->is_string()) {
            report["environment"] = *env;
        } else if (env->is_object()) {
            if (Json const* persona = lenient_member(*env, "persona"); persona && persona->is_string())
                report["environment"] = *persona;
            else if (Json const* name = lenient_member(*env, "displayName"); name && name->is_string())
                report["environment"] = *name;
        }
    }
    if (auto run_type = value_string(doc, "runType")) report["runType"] = *run_type;
    if (auto commit = value_string(doc, "commit")) report["commit"] = *commit;
    Json const empty = Json::object();
    // Without a gatewayStatus the lookups run on an empty object and give none, so the health
    // record comes out "unknown" instead of being left out, as the schema requires it.
    Json const* gateway = lenient_member(doc, "gatewayStatus");
    Json const& g = gateway ? *gateway : empty;
    Json health = Json::object();
    health["status"] = exact_name(g, "status", {"healthy", "unhealthy"}).value_or("unknown");
    // Falls back from the check's own time to the report's generatedAt, and last to the time of
    // this reading.
    health["checkedAt"] = value_string(g, "checkedAt").value_or(value_string(doc, "generatedAt").value_or(rfc3339_seconds_z()));
    put_text(health, "detail", first_text(g, {"detail", "note"}));
    report["gatewayStatus"] = std::move(health);
    // "totals" is looked at only when there is no "counts".
    Json const* tally = lenient_member(doc, "counts");
    if (!tally) tally = lenient_member(doc, "totals");
    auto overall = exact_name(doc, "overallStatus", {"passed", "failed", "blocked"});
    // Without a valid overallStatus the tally decides first, then the journeys, and failed
    // outranks blocked. With {"passed": 3} and one failed journey, the tally shows no failure and
    // the journey makes it "failed".
    if (!overall) {
        auto any = [&](char const* status) {
            return std::any_of(journeys.begin(), journeys.end(), [&](Json const& j) { return j["status"] == status; });
        };
        if (tally && count_value(*tally, "failed").value_or(0) >= 1) overall = "failed";
        else if (tally && count_value(*tally, "blocked").value_or(0) >= 1) overall = "blocked";
        else overall = any("failed") ? "failed" : any("blocked") ? "blocked" : "passed";
    }
    report["overallStatus"] = *overall;
    report["summaryMarkdown"] = value_string(doc, "summaryMarkdown").value_or("summary.md");
    // Moved only now, because the status choice above still looks through the journeys.
    report["journeys"] = std::move(journeys);
    report["findings"] = std::move(findings);
    report["notes"] = text_list(doc, "notes");
    if (tally) {
        Json counts = Json::object();
        // A count that is absent or out of range is left out, not written as 0, so readers can
        // tell unknown from none.
        for (char const* key : {"total", "passed", "failed", "blocked", "skipped"})
            if (auto n = count_value(*tally, key)) counts[key] = *n;
        report["counts"] = std::move(counts);
    }
    return written_form(report, kEvidenceReport);
}

}  // namespace

// The loop runs one step past the end so that the last part is closed like the others. Parts are
// trimmed and blank ones dropped: "login / checkout,,pay" gives login, checkout, pay, and an empty
// text gives no references.
std::vector<std::string> split_journey_refs(std::string_view text) {
    std::vector<std::string> refs;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '/' && text[i] != ',') continue;
        std::string_view part = trim(text.substr(start, i - start));
        if (!part.empty()) refs.emplace_back(part);
        start = i + 1;
    }
    return refs;
}

// position counts from 0 and count is the number of steps in the journey. Both serve the fallbacks
// for a step that lacks an index, a description or a status.
Json compat_evidence_step(Json const& element, std::size_t position, std::size_t count,
                          std::string_view journey_status) {
    Json step = Json::object();
    Json shots = text_list(element, "screenshots");
    std::optional<std::string> shot = value_string(element, "screenshot");
    // Brings the two screenshot members into line: a step with only a list takes its first entry
    // as screenshot, and a screenshot outside the list is added to it.
    if (!shot && !shots.empty()) shot = shots[0].get<std::string>();
    if (shot) push_unique(shots, *shot);
    step["description"] = first_text(element, {"description", "action", "functionName", "expected"})
                              .value_or(fmt::format("Step {}", position + 1));
    // A recorded index is kept as it is, and otherwise the first step gets 1.
    step["index"] = count_value(element, "index").value_or(static_cast<std::uint32_t>(position + 1));
    auto status = exact_name(element, "status", {"passed", "failed", "skipped"});
    // A step without a valid status takes one from its journey. In a failed journey the last step
    // counts as failed, as does any step whose texts mention a failure. Of three silent steps, the
    // first two are "passed" and the third "failed".
    if (!status) {
        if (journey_status == "blocked") {
            status = "skipped";
        } else if (journey_status == "passed") {
            status = "passed";
        } else {
            std::string said;
            for (char const* key : {"failureReason", "actual", "detail"}) {
                // The space keeps the last word of one text apart from the first word of the next,
                // so the search finds no word made of both.
                if (auto text = value_string(element, key)) said += (said.empty() ? "" : " ") + *text;
            }
            status = position + 1 == count || mentions_failure(said) ? "failed" : "passed";
        }
    }
    step["status"] = *status;
    put_text(step, "screenshot", shot);
    step["screenshots"] = std::move(shots);
    for (char const* key : {"screen", "functionName", "selector", "expected", "actual", "failureReason", "detail"})
        put_text(step, key, value_string(element, key));
    put_all_lists(step, element, {"uiTargets", "browserLogRefs", "consoleLogRefs", "networkLogRefs", "dbLogRefs"});
    return written_form(step, kEvidenceStep);
}

// Fills every member the schema requires, so only an element without an id is refused. A status
// other than "passed" or "failed", or none, becomes "blocked", and the steps inherit that choice.
std::optional<Json> compat_evidence_journey(Json const& element) {
    auto id = first_text(element, {"journeyId", "id"});
    if (!id) return std::nullopt;
    std::string const status = exact_name(element, "status", {"passed", "failed"}).value_or("blocked");
    Json const* step_values = lenient_member(element, "steps");
    Json const no_steps = Json::array();
    // Both branches are named objects, so the reference binds to one of them without copying the
    // steps.
    Json const& values = step_values && step_values->is_array() ? *step_values : no_steps;
    Json shots = text_list(element, "screenshots");
    std::string expected = value_string(element, "expectedResult").value_or("");
    std::string actual = first_text(element, {"actualResult", "detail"}).value_or("");
    Json steps = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        Json step = compat_evidence_step(values[i], i, values.size(), status);
        // The expected result comes from the first step that has one, and only when the journey
        // gives none. The actual result comes from the last step that has one and replaces the
        // journey's own text.
        if (expected.empty() && step.contains("expected")) expected = step["expected"].get<std::string>();
        if (step.contains("actual")) actual = step["actual"].get<std::string>();
        if (step.contains("screenshots"))
            for (auto const& s : step["screenshots"]) push_unique(shots, s.get<std::string>());
        steps.push_back(std::move(step));
    }
    if (expected.empty()) expected = kSeeCatalogue;
    if (actual.empty()) actual = status == "passed" ? "Journey passed." : status == "failed" ? "Journey failed." : "Journey blocked.";
    Json j = Json::object();
    j["journeyId"] = *id;
    j["status"] = status;
    j["screenshots"] = std::move(shots);
    j["expectedResult"] = expected;
    j["actualResult"] = actual;
    j["steps"] = std::move(steps);
    j["startedAt"] = value_string(element, "startedAt").value_or("");
    j["finishedAt"] = value_string(element, "finishedAt").value_or("");
    // An unlisted class is left out, not turned into "unknown".
    if (auto failure = exact_name(element, "suspectedFailureClass",
                                  {"auth", "network", "ui-locator", "assertion", "timeout", "console-error", "gateway",
                                   "unknown"}))
        j["suspectedFailureClass"] = *failure;
    j["consoleErrorCount"] = count_value(element, "consoleErrorCount").value_or(0);
    j["failedNetworkCount"] = count_value(element, "failedNetworkCount").value_or(0);
    Json requests = Json::array();
    // The list is taken or dropped as a whole: when check refuses it, the journey gets an empty
    // list.
    if (Json const* given = lenient_member(element, "failedRequests")) {
        if (auto checked = check(*given, kFailedRequestList)) requests = std::move(*checked);
    }
    j["failedRequests"] = std::move(requests);
    for (char const* key : {"consoleLog", "networkLog", "domSnapshot"}) put_text(j, key, value_string(element, key));
    j["sourceFileHints"] = text_list(element, "sourceFileHints");
    j["handoffPrompt"] = value_string(element, "handoffPrompt").value_or("");
    return written_form(j, kEvidenceJourney);
}

std::optional<Json> compat_evidence_finding(Json const& element) {
    auto title = value_string(element, "title");
    if (!title) return std::nullopt;
    // One text may name several journeys. "login/checkout" gives journeyId "login" and both names
    // in relatedJourneyIds.
    std::vector<std::string> related = split_journey_refs(first_text(element, {"journey", "journeyId"}).value_or(""));
    Json evidence = text_list(element, "evidence");
    for (auto const& e : text_list(element, "evidenceRefs")) evidence.push_back(e);
    Json logs = Json::array();
    for (auto const& e : evidence) {
        // Every reference stays in the evidence, and those without a picture ending are also
        // listed as logs. Endings are compared exactly, case included.
        std::string const& ref = e.get_ref<std::string const&>();
        bool picture = false;
        for (std::string_view end : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) picture = picture || ref.ends_with(end);
        if (!picture) logs.push_back(ref);
    }
    // A severity that is absent or unlisted becomes "high", and "critical" is written as
    // "blocking".
    std::string severity = "high";
    if (auto named = exact_name(element, "severity", {"blocking", "critical", "high", "medium", "low", "info"}))
        severity = *named == "critical" ? "blocking" : *named;
    Json f = Json::object();
    f["severity"] = severity;
    f["journeyId"] = related.empty() ? std::string("unknown.journey") : related.front();
    f["relatedJourneyIds"] = related;
    f["title"] = *title;
    f["detail"] = first_text(element, {"detail", "summary", "actualResult"})
                      .value_or("Browser Proof reported this issue without a detail field.");
    f["evidenceRefs"] = std::move(evidence);
    f["logRefs"] = std::move(logs);
    // Not checked here: lenient_report checks the findings together with the whole report.
    return f;
}

std::expected<Json, std::string> partial_evidence_report(std::string_view project, std::string_view run_id) {
    fs::path const dir = evidence_dir(project, run_id) / "journeys";
    struct stat st {};
    // No journeys folder means no evidence, which is null and not an error.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Json(nullptr);
    auto files = batch_files(dir);
    if (!files) return std::unexpected(files.error());
    Json journeys = Json::array();
    for (auto const& file : *files) {
        auto text = read_text_file(file);
        if (!text)
            return std::unexpected(
                fmt::format("Failed to read partial journey evidence '{}': {}", path_text(file), text.error()));
        // One batch file that cannot be read or parsed ends the rebuild with an error naming it,
        // so a report is not built from only part of the batches.
        auto batch = read_strict(*text, kJourneyBatchFile);
        if (!batch)
            return std::unexpected(
                fmt::format("Failed to parse partial journey evidence '{}': {}", path_text(file), batch.error()));
        for (auto const& element : *batch)
            if (auto j = partial_journey_to_evidence(element)) journeys.push_back(std::move(*j));
    }
    // Tested before the run record is read: a run with results but no batch journey gives null.
    if (journeys.empty()) return Json(nullptr);
    std::optional<Json> run = read_run_record(project, run_id);
    // Must come before the counting, so that the totals include the journeys from the run record.
    if (run) add_summary_journeys(*run, journeys);
    std::uint32_t passed = 0, failed = 0, blocked = 0;
    for (auto const& j : journeys) {
        std::string const& s = j["status"].get_ref<std::string const&>();
        passed += s == "passed";
        failed += s == "failed";
        blocked += s == "blocked";
    }
    Json report = Json::object();
    report["runId"] = std::string(run_id);
    report["schemaVersion"] = 1;
    put_run_defaults(report, run);
    Json health = Json::object();
    health["status"] = "unknown";
    health["checkedAt"] = rfc3339_seconds_z();
    health["detail"] = "Partial evidence read from journey batch files; final report.json was not written.";
    report["gatewayStatus"] = std::move(health);
    // Here blocked outranks failed, the reverse of lenient_report. Journeys passed, failed,
    // blocked give a total of 3 and "blocked".
    report["overallStatus"] = blocked > 0 ? "blocked" : failed > 0 ? "failed" : "passed";
    report["summaryMarkdown"] = "journeys/";
    report["journeys"] = std::move(journeys);
    report["notes"] = Json::array({"Partial evidence recovered from journey batch files because report.json is missing."});
    Json counts = Json::object();
    counts["total"] = passed + failed + blocked;
    counts["passed"] = passed;
    counts["failed"] = failed;
    counts["blocked"] = blocked;
    report["counts"] = std::move(counts);
    return written_form(report, kEvidenceReport);
}

std::expected<Json, std::string> read_bp_evidence_report(std::string_view project, std::string_view run_id) {
    // The id becomes part of a path, so it is checked before any path is built from it.
    if (auto refused = refuse_identifier(run_id)) return std::unexpected(*refused);
    fs::path const path = evidence_dir(project, run_id) / "report.json";
    // Only a report.json that is not found leads to the rebuild. One that exists but cannot be
    // read is an error.
    if (!path_has_metadata(path)) return partial_evidence_report(project, run_id);
    auto text = read_text_file(path);
    if (!text) return std::unexpected(fmt::format("Failed to read evidence report: {}", text.error()));
    auto strict = read_strict(*text, kEvidenceReport);
    // The strict result is kept after a failure, because its error goes into the messages below
    // beside that of the lenient reading.
    if (strict) return std::move(*strict);
    auto generic = read_generic(*text);
    if (!generic)
        return std::unexpected(fmt::format("Failed to parse evidence report: {}; compatibility parse also failed: {}",
                                           strict.error(), generic.error()));
    Json const* journeys = lenient_member(*generic, "journeys");
    // The one demand the lenient route makes on a document. lenient_report relies on it.
    if (!journeys || !journeys->is_array())
        return std::unexpected(fmt::format(
            "Failed to parse evidence report: {}; compatibility parse also failed: {}", strict.error(),
            "Evidence report compatibility parse failed: journeys must be an array"));
    return lenient_report(*generic, run_id, read_run_record(project, run_id));
}

}  // namespace ravel::browser_proof
