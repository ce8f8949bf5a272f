// The records of runs, findings and evidence: run files, finding files,
// evidence reports with their journeys and steps, and journey batch files.
#include "browser_proof/schemas.h"

namespace ravel::browser_proof {

namespace {

// Journeys and whole reports use these names, steps the next ones. They differ in the last name,
// so code that carries a status from a journey to a step must turn "blocked" into "skipped".
constexpr std::string_view kPassFailBlockedNames[] = {"passed", "failed", "blocked"};
constexpr std::string_view kStepStatusNames[] = {"passed", "failed", "skipped"};
// compat_evidence_journey repeats these eight names. One added only here would be accepted by the
// strict reading and dropped by the lenient one.
constexpr std::string_view kFailureClassNames[] = {"auth",    "network",       "ui-locator", "assertion",
                                                   "timeout", "console-error", "gateway",    "unknown"};
// The timeline says "pass" and "fail" where steps say "passed" and "failed". add_summary_journeys
// translates these two and makes any other kind "skipped", so a new kind with an outcome needs a
// case there.
constexpr std::string_view kStepKindNames[] = {"info", "screenshot", "console", "network", "pass", "fail"};
constexpr std::string_view kStepCategoryNames[] = {"browser", "shell",   "file",       "gateway",
                                                   "network", "console", "screenshot", "other"};
constexpr std::string_view kFindingStatusNames[] = {"new",          "triaged",  "assigned-to-agent", "fix-in-progress",
                                                    "awaiting-commit", "awaiting-proof", "verified", "done",
                                                    "reopened",     "waived"};
constexpr std::string_view kCommitConfidenceNames[] = {"confirmed", "tentative"};

constexpr Type kStepKind = enum_type(kStepKindNames);
constexpr Type kStepCategory = enum_type(kStepCategoryNames);
constexpr Type kFindingStatus = enum_type(kFindingStatusNames);
constexpr Type kCommitConfidence = enum_type(kCommitConfidenceNames);

}  // namespace

// These stand outside the unnamed namespace, which would make them local to this source. The
// namespace is closed and reopened around each such group, because later tables refer to the types
// defined before them.
Type const kPassFailBlocked = enum_type(kPassFailBlockedNames);
Type const kStepStatus = enum_type(kStepStatusNames);
Type const kFailureClass = enum_type(kFailureClassNames);

namespace {

// ---- journeys, steps, failed requests ----------------------------------------

constexpr Field kFailedRequestFields[] = {req("url", kText), req("method", kText), req("status", kU32)};
// All three members are required. An entry without a status fails the check, and
// compat_evidence_journey then drops the whole list it stands in.
constexpr RecordSchema kFailedRequestRecord{"FailedRequest", kFailedRequestFields};
constexpr Type kFailedRequest = record_type(kFailedRequestRecord);

// Only index, description and status are required. Empty lists are left out of the written form,
// so a reader must test for "screenshots" before using it, as compat_evidence_journey does.
constexpr Field kEvidenceStepFields[] = {
    req("index", kU32),
    req("description", kText),
    req("status", kStepStatus),
    opt("screenshot", kText),
    listed("screenshots", kTextList, Output::SkipIfEmpty),
    opt("screen", kText),
    opt("functionName", kText),
    listed("uiTargets", kTextList, Output::SkipIfEmpty),
    opt("selector", kText),
    opt("expected", kText),
    opt("actual", kText),
    opt("failureReason", kText),
    listed("browserLogRefs", kTextList, Output::SkipIfEmpty),
    listed("consoleLogRefs", kTextList, Output::SkipIfEmpty),
    listed("networkLogRefs", kTextList, Output::SkipIfEmpty),
    listed("dbLogRefs", kTextList, Output::SkipIfEmpty),
    opt("detail", kText),
};
constexpr RecordSchema kEvidenceStepRecord{"EvidenceStep", kEvidenceStepFields};

}  // namespace

// Used on its own by the step builders, which bring each step into written form before it joins
// its journey.
Type const kEvidenceStep = record_type(kEvidenceStepRecord);
// The list has a name outside this source because the lenient reading checks failedRequests apart
// from the rest of the journey.
Type const kFailedRequestList = list_of(kFailedRequest);

namespace {

// kEvidenceStep is const but not constexpr, so this constant can refer to it but cannot read its
// value. Types are linked by address, and the referred type must live as long as the program.
constexpr Type kEvidenceSteps = list_of(kEvidenceStep);

// Only the failure class and the three log texts may be absent. Lists are required here, unlike in
// a step, so a builder has to set them even when empty, along with 0 for the counts and "" for
// unknown times.
constexpr Field kEvidenceJourneyFields[] = {
    req("journeyId", kText),
    req("status", kPassFailBlocked),
    req("startedAt", kText),
    req("finishedAt", kText),
    req("steps", kEvidenceSteps),
    req("expectedResult", kText),
    req("actualResult", kText),
    opt("suspectedFailureClass", kFailureClass),
    req("consoleErrorCount", kU32),
    req("failedNetworkCount", kU32),
    req("failedRequests", kFailedRequestList),
    req("screenshots", kTextList),
    opt("consoleLog", kText),
    opt("networkLog", kText),
    opt("domSnapshot", kText),
    req("sourceFileHints", kTextList),
    req("handoffPrompt", kText),
};
constexpr RecordSchema kEvidenceJourneyRecord{"EvidenceJourney", kEvidenceJourneyFields};

}  // namespace

// Checked for each journey that the lenient reading or the run record supplies, and once more as
// part of the whole report.
Type const kEvidenceJourney = record_type(kEvidenceJourneyRecord);

namespace {

// ---- the evidence report -----------------------------------------------------

constexpr Type kEvidenceJourneys = list_of(kEvidenceJourney);

// Reaches a report only through the strict reading: neither lenient_report nor
// partial_evidence_report sets a runtime.
constexpr Field kRuntimeFields[] = {
    req("backend", kExecutionBackend),
    req("status", kPlaywrightRuntimeState),
    opt("mode", kRuntimeMode),
    opt("browser", kBrowserName),
    opt("playwrightVersion", kText),
};
constexpr RecordSchema kRuntimeRecord{"EvidenceRuntime", kRuntimeFields};

// Each count may be absent on its own. The lenient reading copies just the valid ones, and the
// rebuild gives no "skipped" because no journey has that status.
constexpr Field kCountsFields[] = {
    opt("total", kU32), opt("passed", kU32), opt("failed", kU32), opt("blocked", kU32), opt("skipped", kU32),
};
constexpr RecordSchema kCountsRecord{"EvidenceReportCounts", kCountsFields};

// A finding as a report tells it, without the id, status and history that a finding file has.
// journeyId is required, which is why the lenient reading writes "unknown.journey" when none is
// named.
constexpr Field kEvidenceFindingFields[] = {
    req("severity", kFindingSeverity),
    req("journeyId", kText),
    listed("relatedJourneyIds", kTextList, Output::SkipIfEmpty),
    req("title", kText),
    req("detail", kText),
    listed("evidenceRefs", kTextList, Output::SkipIfEmpty),
    listed("logRefs", kTextList, Output::SkipIfEmpty),
};
constexpr RecordSchema kEvidenceFindingRecord{"EvidenceFinding", kEvidenceFindingFields};
constexpr Type kEvidenceFinding = record_type(kEvidenceFindingRecord);
constexpr Type kEvidenceFindings = list_of(kEvidenceFinding);
constexpr Type kCounts = record_type(kCountsRecord);
constexpr Type kRuntime = record_type(kRuntimeRecord);

// A report.json lacking one of the required members fails the strict reading and goes to
// lenient_report, which fills gatewayStatus, overallStatus and the others itself. runType is free
// text here, while a run file limits it to kRunType. The reference lists at the end are not
// carried over by the lenient reading.
constexpr Field kReportFields[] = {
    req("runId", kText),
    req("schemaVersion", kU32),
    req("environment", kText),
    opt("runType", kText),
    opt("commit", kText),
    req("gatewayStatus", kEnvHealth),
    req("overallStatus", kPassFailBlocked),
    req("summaryMarkdown", kText),
    req("journeys", kEvidenceJourneys),
    listed("findings", kEvidenceFindings, Output::SkipIfEmpty),
    listed("notes", kTextList, Output::SkipIfEmpty),
    opt("counts", kCounts),
    opt("runtime", kRuntime),
    listed("generatedSpecRefs", kTextList, Output::SkipIfEmpty),
    listed("contractRefs", kTextList, Output::SkipIfEmpty),
    listed("traceRefs", kTextList, Output::SkipIfEmpty),
    listed("videoRefs", kTextList, Output::SkipIfEmpty),
};
constexpr RecordSchema kReportRecord{"EvidenceReport", kReportFields};

// ---- run files -----------------------------------------------------------------

constexpr Field kStepEventFields[] = {
    req("at", kText),        opt("journeyId", kText), req("label", kText), req("kind", kStepKind),
    opt("category", kStepCategory), opt("detail", kText), opt("ref", kText),
};
// journeyId is optional, as an event may concern the run as a whole. add_summary_journeys reads
// label and kind without looking for them first, so both have to stay required.
constexpr RecordSchema kStepEventRecord{"RunStepEvent", kStepEventFields};

// Only the time and the title are certain. The id may be absent, so code cannot count on it to
// tell candidates apart.
constexpr Field kCandidateFields[] = {
    req("at", kText),      opt("id", kText),          req("title", kText), opt("route", kText),
    opt("persona", kText), opt("productArea", kText), opt("reason", kText),
};
constexpr RecordSchema kCandidateRecord{"LiveJourneyCandidate", kCandidateFields};

// Holds the outcome alone, with no times, steps or error counts. A journey rebuilt from it
// therefore takes its times from the run and its steps from the timeline.
constexpr Field kJourneyResultFields[] = {
    req("journeyId", kText),
    req("status", kPassFailBlocked),
    opt("suspectedFailureClass", kFailureClass),
    opt("findingId", kText),
};
constexpr RecordSchema kJourneyResultRecord{"JourneyResult", kJourneyResultFields};

// The browser is the only required member. The three reference lists may be absent altogether.
constexpr Field kPlaywrightFields[] = {
    opt("version", kText),      req("browser", kBrowserName), opt("specRefs", kTextList),
    opt("traceRefs", kTextList), opt("videoRefs", kTextList),
};
constexpr RecordSchema kPlaywrightRecord{"RunPlaywrightMetadata", kPlaywrightFields};

constexpr Type kMetadataMap = map_of(kText);
constexpr Type kCandidate = record_type(kCandidateRecord);
constexpr Type kCandidates = list_of(kCandidate);
constexpr Type kStepEvent = record_type(kStepEventRecord);
constexpr Type kTimeline = list_of(kStepEvent);
constexpr Type kJourneyResult = record_type(kJourneyResultRecord);
constexpr Type kJourneyResults = list_of(kJourneyResult);
constexpr Type kPlaywright = record_type(kPlaywrightRecord);

// The rebuild of a report depends on this table: it reads environmentId, runType, stepTimeline and
// journeyResults directly, so making one of them optional would call for a presence check there.
// startedAt, finishedAt and commitTested are optional and are read with a fallback or a test.
constexpr Field kRunFields[] = {
    req("id", kText),
    req("runType", kRunType),
    req("environmentId", kText),
    req("status", kRunStatus),
    req("personaSet", kTextList),
    req("journeyFilter", kTextList),
    opt("startedAt", kText),
    opt("finishedAt", kText),
    opt("runnerSessionId", kText),
    opt("commitTested", kText),
    opt("buildMetadata", kMetadataMap),
    opt("currentPersona", kText),
    opt("currentJourneyId", kText),
    opt("liveJourneyCandidates", kCandidates),
    req("stepTimeline", kTimeline),
    req("consoleErrorCount", kU32),
    req("failedNetworkCount", kU32),
    req("passedCount", kU32),
    req("failedCount", kU32),
    req("blockedCount", kU32),
    req("journeyResults", kJourneyResults),
    req("newFindingIds", kTextList),
    req("updatedFindingIds", kTextList),
    req("resolvedFindingIds", kTextList),
    opt("evidenceBundlePath", kText),
    opt("gatewayStatus", kEnvHealth),
    opt("executionBackend", kExecutionBackend),
    opt("runtimeStatus", kPlaywrightRuntimeState),
    opt("runnerMode", kRuntimeMode),
    opt("playwright", kPlaywright),
    opt("error", kText),
};
constexpr RecordSchema kRunRecord{"Run", kRunFields};

// ---- finding files -------------------------------------------------------------

constexpr Field kCommitLinkFields[] = {
    req("hash", kText),   req("shortHash", kText), req("branch", kText),            req("subject", kText),
    req("author", kText), req("timestamp", kText), req("filesChanged", kTextList), req("confidence", kCommitConfidence),
};
// All eight members are required, so a finding has either a complete commit link or none.
constexpr RecordSchema kCommitLinkRecord{"CommitLink", kCommitLinkFields};
// A waiver needs a note and a scope. Without an expiry it names no end.
constexpr Field kWaiverFields[] = {req("note", kText), req("scope", kText), opt("expiry", kText)};
constexpr RecordSchema kWaiverRecord{"Waiver", kWaiverFields};

constexpr Type kCommitLink = record_type(kCommitLinkRecord);
constexpr Type kWaiver = record_type(kWaiverRecord);

// The finding as a lasting record, apart from the finding inside a report. Lists such as
// reproSteps and linkedApis must be present even when empty, while evidenceRefs, logRefs and
// relatedJourneyIds are left out when they have no entries.
constexpr Field kFindingFields[] = {
    req("id", kText),
    req("title", kText),
    req("severity", kFindingSeverity),
    req("status", kFindingStatus),
    req("environmentId", kText),
    opt("persona", kText),
    req("journeyId", kText),
    req("firstDetected", kText),
    req("lastSeen", kText),
    req("lastRunId", kText),
    opt("suspectedFailureClass", kFailureClass),
    req("summary", kText),
    req("reproSteps", kTextList),
    req("expectedResult", kText),
    req("actualResult", kText),
    req("evidenceBundlePath", kText),
    req("evidenceHistory", kTextList),
    listed("evidenceRefs", kTextList, Output::SkipIfEmpty),
    listed("logRefs", kTextList, Output::SkipIfEmpty),
    listed("relatedJourneyIds", kTextList, Output::SkipIfEmpty),
    req("linkedSourceFiles", kTextList),
    req("linkedApis", kTextList),
    opt("linkedSessionId", kText),
    opt("linkedBranch", kText),
    opt("commitLink", kCommitLink),
    opt("linkedProjectLogEntryId", kText),
    opt("verificationRunId", kText),
    opt("resolutionNote", kText),
    opt("waiver", kWaiver),
    opt("reopenedFromId", kText),
    req("createdAt", kText),
    req("updatedAt", kText),
};
constexpr RecordSchema kFindingRecord{"Finding", kFindingFields};

// ---- journey batch files ---------------------------------------------------------
// Every member may be absent; the array form gives all of them.

constexpr Field kPartialStepFields[] = {
    opt("index", kU32),
    {"description", &kText, Presence::Optional, Output::SkipIfNone, "action"},
    opt("status", kStepStatus),
    listed("screenshots", kTextList, Output::Always),
    opt("screenshot", kText),
    opt("screen", kText),
    opt("functionName", kText),
    listed("uiTargets", kTextList, Output::Always),
    opt("selector", kText),
    opt("expected", kText),
    opt("actual", kText),
    opt("failureReason", kText),
    listed("browserLogRefs", kTextList, Output::Always),
    listed("consoleLogRefs", kTextList, Output::Always),
    listed("networkLogRefs", kTextList, Output::Always),
    listed("dbLogRefs", kTextList, Output::Always),
    opt("detail", kText),
};
constexpr RecordSchema kPartialStepRecord{"PartialEvidenceStep", kPartialStepFields, true};

constexpr Type kPartialStep = record_type(kPartialStepRecord);
constexpr Type kPartialSteps = list_of(kPartialStep);

// The id may stand under "id" or "journeyId" and the table requires neither, so an entry without
// both passes the schema. partial_evidence_report keeps only entries for which
// partial_journey_to_evidence gives a journey. A status that is present must still be one of the
// three names.
constexpr Field kPartialJourneyFields[] = {
    opt("id", kText),
    opt("journeyId", kText),
    opt("status", kPassFailBlocked),
    opt("detail", kText),
    listed("steps", kPartialSteps, Output::Always),
    listed("screenshots", kTextList, Output::Always),
    opt("suspectedFailureClass", kFailureClass),
    opt("consoleErrorCount", kU32),
    opt("failedNetworkCount", kU32),
    listed("failedRequests", kFailedRequestList, Output::Always),
    opt("consoleLog", kText),
    opt("networkLog", kText),
    opt("domSnapshot", kText),
    listed("sourceFileHints", kTextList, Output::Always),
    opt("handoffPrompt", kText),
};
constexpr RecordSchema kPartialJourneyRecord{"PartialEvidenceJourney", kPartialJourneyFields, true};

constexpr Type kPartialJourney = record_type(kPartialJourneyRecord);

}  // namespace

// Serves both the strict reading of report.json and the written form of the lenient and rebuilt
// reports, so a change to its fields affects all three routes.
Type const kEvidenceReport = record_type(kReportRecord);
Type const kRun = record_type(kRunRecord);
Type const kFinding = record_type(kFindingRecord);
// A batch file is a bare array of journeys, with no object around it. partial_evidence_report
// walks its elements directly.
Type const kJourneyBatchFile = list_of(kPartialJourney);

}  // namespace ravel::browser_proof
