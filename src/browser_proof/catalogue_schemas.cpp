// The proof definitions: configuration, journey catalogue, compiled journey
// contracts, environments and schedules, with the value sets they share.
#include "browser_proof/schemas.h"

namespace ravel::browser_proof {

namespace {

// The strings are the spelling used in the stored files, so changing one also changes which
// existing records fit. Schedules use this set for their run type and environments for the runs
// they allow.
constexpr std::string_view kRunTypeNames[] = {"smoke",     "changed-area",     "full",           "release-gate",
                                              "discovery", "visual-discovery", "recheck-findings"};
// Reaches other sources through kRunStatus; no table in this source has a member of this type.
constexpr std::string_view kRunStatusNames[] = {
    "queued",  "preparing",         "checking-gateway", "starting-environment", "logging-in", "running-journey",
    "capturing-evidence", "passed", "failed",           "blocked",              "cancelled",  "timed-out"};
constexpr std::string_view kEvidenceStorageNames[] = {"local", "committed", "export"};
constexpr std::string_view kExecutionBackendNames[] = {"playwright-native", "stable-browser-mcp", "hybrid"};
constexpr std::string_view kRuntimeModeNames[] = {"project-integrated", "isolated-runner"};
// Shared by the stored runtime configuration and the runtime snapshot, so a new state becomes
// valid in both.
constexpr std::string_view kRuntimeStateNames[] = {"not-checked", "missing", "installing", "ready", "broken", "blocked"};
constexpr std::string_view kPackageManagerNames[] = {"pnpm", "npm", "yarn", "bun"};
constexpr std::string_view kBrowserNames[] = {"chromium", "firefox", "webkit"};
// These are the values of a catalogue item's lastProofStatus map, not its keys.
constexpr std::string_view kProofStatusNames[] = {"passing", "failing", "not-run", "stale", "blocked"};
constexpr std::string_view kLifecycleNames[] = {"draft",      "active",     "needs-instrumentation",
                                                "blocked",    "deprecated", "rejected"};
constexpr std::string_view kRiskNames[] = {"low", "medium", "high", "critical"};
constexpr std::string_view kDiscoveryNames[] = {"code", "visual", "chat", "manual"};
// "missing" is a written value and differs from leaving out the optional contractStatus member.
constexpr std::string_view kContractStatusNames[] = {"missing", "draft",   "compiled",
                                                     "stale",   "blocked", "repair-needed"};
// The op member of a contract step is optional, so code that switches on these names also has to
// handle a step without one.
constexpr std::string_view kStepOpNames[] = {"goto",           "login",         "click",       "fill",  "select",
                                             "press",          "check",         "uncheck",     "expect-visible",
                                             "expect-hidden",  "expect-text",   "expect-url",  "wait-for"};
constexpr std::string_view kLocatorKindNames[] = {"testid", "role", "label", "placeholder", "text", "css"};
constexpr std::string_view kConfidenceNames[] = {"high", "medium", "low"};
constexpr std::string_view kEnvTypeNames[] = {"dev", "test", "prod"};
constexpr std::string_view kDestructiveNames[] = {"forbidden", "allowed-with-safe-data", "allowed"};
constexpr std::string_view kCredentialSourceNames[] = {"mcp-secret", "env-var", "project-secret"};
constexpr std::string_view kHealthNames[] = {"healthy", "unhealthy", "unknown"};
// Used for a finding's severity, and also as a schedule's failureSeverityPolicy.
constexpr std::string_view kSeverityNames[] = {"blocking", "high", "medium", "low", "info"};
constexpr std::string_view kNotificationNames[] = {"none", "toast", "toast-and-dot"};
constexpr std::string_view kHandoffNames[] = {"off", "draft", "auto-open"};

// These types serve only the tables of this source. They are named objects because a field keeps a
// pointer to its type, as the written-out preferredBrowser row shows; a temporary would not live
// long enough.
constexpr Type kEvidenceStorage = enum_type(kEvidenceStorageNames);
constexpr Type kPackageManager = enum_type(kPackageManagerNames);
constexpr Type kProofStatus = enum_type(kProofStatusNames);
constexpr Type kLifecycleState = enum_type(kLifecycleNames);
constexpr Type kRiskLevel = enum_type(kRiskNames);
constexpr Type kDiscoverySource = enum_type(kDiscoveryNames);
constexpr Type kContractStatus = enum_type(kContractStatusNames);
constexpr Type kStepOp = enum_type(kStepOpNames);
constexpr Type kLocatorKind = enum_type(kLocatorKindNames);
constexpr Type kConfidence = enum_type(kConfidenceNames);
constexpr Type kEnvType = enum_type(kEnvTypeNames);
constexpr Type kDestructivePolicy = enum_type(kDestructiveNames);
constexpr Type kCredentialSource = enum_type(kCredentialSourceNames);
constexpr Type kHealthStatus = enum_type(kHealthNames);
constexpr Type kNotificationPolicy = enum_type(kNotificationNames);
constexpr Type kHandoffPolicy = enum_type(kHandoffNames);

}  // namespace

// Defined outside the unnamed namespace because other sources use these names; inside it they
// would be private to this one. The initializers are constant expressions, so the types are ready
// before any run-time initialization.
Type const kRunType = enum_type(kRunTypeNames);
Type const kRunStatus = enum_type(kRunStatusNames);
Type const kExecutionBackend = enum_type(kExecutionBackendNames);
Type const kRuntimeMode = enum_type(kRuntimeModeNames);
Type const kPlaywrightRuntimeState = enum_type(kRuntimeStateNames);
Type const kBrowserName = enum_type(kBrowserNames);
Type const kFindingSeverity = enum_type(kSeverityNames);

namespace {

// ---- config.json -----------------------------------------------------------

constexpr Field kRuntimeConfigFields[] = {
    req("status", kPlaywrightRuntimeState),
    opt("packageManager", kPackageManager),
    opt("runnerPath", kText),
    opt("playwrightVersion", kText),
    opt("installedBrowsers", kTextList),
    {"preferredBrowser", &kBrowserName, Presence::Default, Output::Always, {}, "chromium"},
    opt("lastCheckedAt", kText),
    opt("lastInstallAt", kText),
    opt("lastSmokeRunId", kText),
    opt("error", kText),
};
// Only status is required. The preferredBrowser row is written out in full because it carries a
// default and is always output: {"status":"ready"} reads as a record that also has
// "preferredBrowser":"chromium", while the other absent members stay out.
constexpr RecordSchema kRuntimeConfigRecord{"PlaywrightRuntimeConfig", kRuntimeConfigFields};
constexpr Type kRuntimeConfig = record_type(kRuntimeConfigRecord);

constexpr Field kConfigFields[] = {
    req("version", kU32),
    req("enabled", kBool),
    req("catalogueCommitted", kBool),
    req("evidenceStorage", kEvidenceStorage),
    req("nextFindingSeq", kU32),
    req("createdAt", kText),
    req("updatedAt", kText),
    opt("lastDiscoveryCommit", kText),
    opt("executionBackend", kExecutionBackend),
    opt("runtimeMode", kRuntimeMode),
    opt("playwrightRuntime", kRuntimeConfig),
};
// Seven members are required and four optional. The order of the rows is the order of the keys in
// the written form, so moving a row changes the output. When playwrightRuntime is present, its own
// required status applies too.
constexpr RecordSchema kConfigRecord{"BrowserProofConfig", kConfigFields};

// ---- catalogue.json --------------------------------------------------------

constexpr Field kJourneyStepFields[] = {
    req("index", kU32),
    req("action", kText),
    opt("expected", kText),
    opt("screen", kText),
    opt("functionName", kText),
    listed("uiTargets", kTextList, Output::SkipIfEmpty),
    opt("selector", kText),
};
// An empty uiTargets list is not written, so after a round trip an empty list and an absent one
// look the same. The index is stored beside the step's place in the array, and this table does not
// tie the two together.
constexpr RecordSchema kJourneyStepRecord{"JourneyStep", kJourneyStepFields};
constexpr Type kJourneyStep = record_type(kJourneyStepRecord);
// Types build on each other: the fields form a record, the record a type, the type a list. Each
// stage is a named constant so that the next can refer to it.
constexpr Type kJourneySteps = list_of(kJourneyStep);
// Each value must be one of the five proof statuses. The keys have no value set here.
constexpr Type kProofStatusMap = map_of(kProofStatus);
constexpr Type kTextMap = map_of(kText);

constexpr Field kCatalogueItemFields[] = {
    req("id", kText),
    req("title", kText),
    req("productArea", kText),
    req("route", kText),
    req("persona", kText),
    req("requiredEnvironments", kTextList),
    req("riskLevel", kRiskLevel),
    req("userGoal", kText),
    req("preconditions", kText),
    req("testData", kText),
    req("steps", kJourneySteps),
    req("expectedOutcome", kText),
    req("businessAssertions", kTextList),
    req("securityAssertions", kTextList),
    req("negativeProofRequired", kBool),
    req("prodSafe", kBool),
    req("locatorStrategy", kText),
    req("sourceFiles", kTextList),
    req("linkedApis", kTextList),
    req("lastProofStatus", kProofStatusMap),
    opt("lastSuccessfulRun", kTextMap),
    req("lifecycleState", kLifecycleState),
    req("createdAt", kText),
    req("updatedAt", kText),
    opt("proposedByRunId", kText),
    opt("discoverySource", kDiscoverySource),
    opt("authoredAtCommit", kText),
    opt("lastVerifiedCommit", kText),
    opt("contractStatus", kContractStatus),
    opt("runtimeBackend", kExecutionBackend),
    opt("generatedSpecRef", kText),
    listed("instrumentationNotes", kTextList, Output::SkipIfEmpty),
};
// A required list must be present even when it is empty, as with sourceFiles, while
// instrumentationNotes may be absent and is dropped when empty. In the same way lastProofStatus
// has to be there before any proof has run, but lastSuccessfulRun does not.
constexpr RecordSchema kCatalogueItemRecord{"CatalogueItem", kCatalogueItemFields};
constexpr Type kCatalogueItem = record_type(kCatalogueItemRecord);

// ---- contracts/*.contract.json ---------------------------------------------

constexpr Field kLocatorFields[] = {
    req("kind", kLocatorKind),
    req("value", kText),
    opt("name", kText),
};
// All locator kinds share one shape, with a required value. The table does not limit name to a
// particular kind.
constexpr RecordSchema kLocatorRecord{"ContractLocator", kLocatorFields};
constexpr Type kLocator = record_type(kLocatorRecord);
constexpr Type kLocatorList = list_of(kLocator);

constexpr Field kContractStepFields[] = {
    req("index", kU32),
    req("action", kText),
    opt("expected", kText),
    listed("uiTargets", kTextList, Output::SkipIfEmpty),
    opt("op", kStepOp),
    opt("locator", kLocator),
    listed("fallbackLocators", kLocatorList, Output::SkipIfEmpty),
    opt("value", kText),
    opt("secretRef", kText),
    opt("text", kText),
    opt("url", kText),
    opt("confidence", kConfidence),
};
// The op does not choose which members are needed, unlike the tagged records further down. A step
// {"index":1,"action":"Open"} fits, and so does a "fill" step without a value, so code that runs
// steps must check for the members it needs.
constexpr RecordSchema kContractStepRecord{"JourneyContractStep", kContractStepFields};
constexpr Type kContractStep = record_type(kContractStepRecord);
constexpr Type kContractSteps = list_of(kContractStep);

constexpr Field kContractFields[] = {
    req("schemaVersion", kU32),
    req("id", kText),
    req("itemId", kText),
    req("title", kText),
    req("productArea", kText),
    req("route", kText),
    req("persona", kText),
    req("userGoal", kText),
    req("preconditions", kText),
    req("testData", kText),
    req("expectedOutcome", kText),
    req("steps", kContractSteps),
    listed("businessAssertions", kTextList, Output::SkipIfEmpty),
    listed("securityAssertions", kTextList, Output::SkipIfEmpty),
    listed("sourceFiles", kTextList, Output::SkipIfEmpty),
    listed("linkedApis", kTextList, Output::SkipIfEmpty),
    opt("discoverySource", kDiscoverySource),
    {"signature", &kText, Presence::Default, Output::Always, {}, ""},
    req("compiledAt", kText),
};
// The assertion, source and API lists may be absent here although a catalogue item requires them.
// The signature has a default and is always output, so a contract without one can still be read
// and gains the key when written.
constexpr RecordSchema kContractRecord{"JourneyContract", kContractFields};

// ---- environments.json -----------------------------------------------------

constexpr Field kHealthFields[] = {
    req("status", kHealthStatus),
    req("checkedAt", kText),
    opt("detail", kText),
};
// checkedAt is plain text in this table, which sets no time format for it.
constexpr RecordSchema kHealthRecord{"EnvHealth", kHealthFields};

constexpr Field kCredentialFields[] = {
    req("personaId", kText),
    req("label", kText),
    req("source", kCredentialSource),
    req("ref", kText),
};
// The record holds a reference and the kind of place it belongs to; it has no member for the
// secret itself.
constexpr RecordSchema kCredentialRecord{"CredentialRef", kCredentialFields};
constexpr Type kCredentialRef = record_type(kCredentialRecord);
constexpr Type kCredentialRefs = list_of(kCredentialRef);

// Shared by the variants that carry nothing beyond their tag: the login "none" and the two "after"
// triggers.
constexpr RecordSchema kNoMembers{"variant", {}};
constexpr Field kFormLoginFields[] = {
    req("usernameRef", kText),
    req("passwordRef", kText),
    opt("loginUrl", kText),
};
constexpr RecordSchema kFormLoginRecord{"variant", kFormLoginFields};
constexpr Field kManualNoteFields[] = {req("instructions", kText)};
constexpr RecordSchema kManualNoteRecord{"variant", kManualNoteFields};
constexpr Variant kLoginVariants[] = {
    {"none", &kNoMembers},
    {"form", &kFormLoginRecord},
    {"manual-note", &kManualNoteRecord},
};
// The "kind" member selects the row whose table covers the rest.
// {"kind":"form","usernameRef":"u","passwordRef":"p"} is checked against the form fields, where
// only loginUrl may be missing; {"kind":"none"} needs nothing more.
constexpr TaggedSchema kLoginTagged{"kind", kLoginVariants};
// Built by position: a tagged type leaves the middle slots empty and sets only the last pointer. A
// change to the member order of Type has to be carried over here and to kTrigger.
constexpr Type kLoginStrategy{Kind::Tagged, {}, nullptr, nullptr, &kLoginTagged};
// Built on the same kRunType as a schedule's runType, so both accept the same names.
constexpr Type kRunTypeList = list_of(kRunType);

}  // namespace

// The unnamed namespace is closed for this one definition because the name is also visible outside
// this source, and the environment table below refers to it.
Type const kEnvHealth = record_type(kHealthRecord);

namespace {

constexpr Field kEnvironmentFields[] = {
    req("id", kText),
    req("displayName", kText),
    req("baseUrl", kText),
    req("envType", kEnvType),
    req("allowedRunScopes", kRunTypeList),
    req("loginStrategy", kLoginStrategy),
    req("credentialRefs", kCredentialRefs),
    req("safeTestDataPolicy", kText),
    req("destructiveActionPolicy", kDestructivePolicy),
    req("hasSafeProdTenant", kBool),
    req("requiredPersonas", kTextList),
    opt("setupCommand", kText),
    opt("healthCheckUrl", kText),
    opt("notes", kText),
    opt("owner", kText),
    opt("lastHealthStatus", kEnvHealth),
};
// The health record is optional, so an environment that has never been checked is valid. When it
// is present, its status and checkedAt are required.
constexpr RecordSchema kEnvironmentRecord{"Environment", kEnvironmentFields};
constexpr Type kEnvironment = record_type(kEnvironmentRecord);

// ---- schedules.json --------------------------------------------------------

constexpr Field kIntervalFields[] = {req("everyMinutes", kU32)};
// The type admits any unsigned 32-bit number, zero included; a useful lower bound is up to the
// code that runs schedules.
constexpr RecordSchema kIntervalRecord{"variant", kIntervalFields};
constexpr Field kDailyFields[] = {req("atHHMM", kText)};
// The time is text, and this table does not check its digits or its range.
constexpr RecordSchema kDailyRecord{"variant", kDailyFields};
constexpr Variant kTriggerVariants[] = {
    {"interval", &kIntervalRecord},
    {"daily", &kDailyRecord},
    {"after-commit", &kNoMembers},
    {"after-deploy", &kNoMembers},
};
// A half-hourly schedule has {"kind":"interval","everyMinutes":30}; {"kind":"after-commit"} is
// complete as it stands. A new trigger needs a row in the variant list, with kNoMembers if it
// carries no data.
constexpr TaggedSchema kTriggerTagged{"kind", kTriggerVariants};
constexpr Type kTrigger{Kind::Tagged, {}, nullptr, nullptr, &kTriggerTagged};

constexpr Field kWindowFields[] = {req("startHHMM", kText), req("endHHMM", kText)};
// The window may be left out of a schedule, but one that is given needs both ends. The table does
// not order them, so a window from 2200 to 0600 fits as well.
constexpr RecordSchema kWindowRecord{"AllowedTimeWindow", kWindowFields};
constexpr Type kTimeWindow = record_type(kWindowRecord);
constexpr Field kRetentionFields[] = {req("keep", kU32)};
constexpr RecordSchema kRetentionRecord{"ArtifactRetentionPolicy", kRetentionFields};
constexpr Type kRetention = record_type(kRetentionRecord);

constexpr Field kScheduleFields[] = {
    req("id", kText),
    req("name", kText),
    req("environmentId", kText),
    req("runType", kRunType),
    req("trigger", kTrigger),
    opt("allowedTimeWindow", kTimeWindow),
    req("personaSet", kTextList),
    req("journeyFilter", kTextList),
    req("failureSeverityPolicy", kFindingSeverity),
    req("artifactRetentionPolicy", kRetention),
    req("notificationPolicy", kNotificationPolicy),
    req("autoHandoffPolicy", kHandoffPolicy),
    req("enabled", kBool),
    opt("lastRunAt", kText),
    opt("nextRunAt", kText),
};
// The environmentId is plain text here, so a schedule can name an environment that is not in
// environments.json; whoever uses the schedule has to look it up. The two run times may be absent,
// as for a schedule that has not run yet.
constexpr RecordSchema kScheduleRecord{"Schedule", kScheduleFields};
constexpr Type kSchedule = record_type(kScheduleRecord);

// ---- results of the retired commands -----------------------------------------
// Their commands answer the retired message, so nothing produces these; the
// tables fix their form.

constexpr Field kCompileResultFields[] = {
    req("success", kBool), req("itemId", kText),   req("contractId", kText),
    req("contractPath", kText), req("message", kText), req("contract", kJourneyContract),
    req("reused", kBool),  req("structured", kBool), req("needsInfo", kTextList),
};
// The contract field refers to kJourneyContract, which is defined only at the end of this source.
// That works because the field needs just the address of the type, and the included header
// declares it.
constexpr RecordSchema kCompileResultRecord{"CompileResult", kCompileResultFields};

constexpr std::string_view kCheckStateNames[] = {"pass", "missing", "warning", "checking", "blocked"};
// A separate set from the runtime states: "missing" and "blocked" occur in both, but a checklist
// item has no "ready" and a runtime no "pass".
constexpr Type kCheckState = enum_type(kCheckStateNames);
constexpr Field kCheckItemFields[] = {
    req("id", kText), req("label", kText), req("status", kCheckState), opt("detail", kText), opt("action", kText),
};
constexpr RecordSchema kCheckItemRecord{"PlaywrightRuntimeCheckItem", kCheckItemFields};
constexpr Type kCheckItem = record_type(kCheckItemRecord);
constexpr Type kChecklist = list_of(kCheckItem);
constexpr Field kInstallStepFields[] = {req("label", kText), req("command", kText), req("cwd", kText)};
constexpr RecordSchema kInstallStepRecord{"PlaywrightInstallStep", kInstallStepFields};
constexpr Type kInstallStep = record_type(kInstallStepRecord);
constexpr Type kInstallSteps = list_of(kInstallStep);
constexpr Field kInstallPlanFields[] = {
    req("id", kText),           req("mode", kRuntimeMode),     req("packageManager", kPackageManager),
    req("browser", kBrowserName), req("cwd", kText),           req("modifiesProject", kBool),
    req("summary", kText),      opt("estimatedDownload", kText), req("steps", kInstallSteps),
};
// Mode, browser and package manager use the same types as the stored configuration, but here all
// three are required.
constexpr RecordSchema kInstallPlanRecord{"PlaywrightInstallPlan", kInstallPlanFields};
constexpr Field kRuntimeSnapshotFields[] = {
    req("status", kPlaywrightRuntimeState), req("executionBackend", kExecutionBackend), req("mode", kRuntimeMode),
    req("preferredBrowser", kBrowserName),  opt("packageManager", kPackageManager),   opt("nodeVersion", kText),
    opt("runnerPath", kText),               opt("playwrightVersion", kText),          req("installedBrowsers", kTextList),
    req("checklist", kChecklist),           opt("installPlan", kInstallPlan),          opt("logPath", kText),
    opt("error", kText),                    req("checkedAt", kText),                   req("canInstall", kBool),
};
// Here preferredBrowser and installedBrowsers are required, whereas the stored runtime
// configuration supplies a default for the first and may leave out the second. The optional
// installPlan points to a type defined below.
constexpr RecordSchema kRuntimeSnapshotRecord{"PlaywrightRuntimeSnapshot", kRuntimeSnapshotFields};
constexpr Type kRuntimeSnapshot = record_type(kRuntimeSnapshotRecord);
constexpr Field kInstallResultFields[] = {
    req("success", kBool), req("message", kText), req("logPath", kText), req("runtime", kRuntimeSnapshot),
};
// The runtime snapshot is required whatever success says, so a failed result has to carry one too.
constexpr RecordSchema kInstallResultRecord{"PlaywrightInstallResult", kInstallResultFields};

}  // namespace

// These definitions stand last because they wrap tables from the unnamed namespace above. They are
// the entry points through which other sources reach those tables.
Type const kCompileResult = record_type(kCompileResultRecord);
Type const kInstallPlan = record_type(kInstallPlanRecord);
Type const kInstallResult = record_type(kInstallResultRecord);
Type const kBrowserProofConfig = record_type(kConfigRecord);
// The whole file is one array of items with no enclosing object, which is why its reader can
// answer a missing file with an empty array. The environment and schedule files have the same
// form, while the configuration and each contract are single records.
Type const kCatalogueFile = list_of(kCatalogueItem);
Type const kJourneyContract = record_type(kContractRecord);
Type const kEnvironmentsFile = list_of(kEnvironment);
Type const kSchedulesFile = list_of(kSchedule);

}  // namespace ravel::browser_proof
