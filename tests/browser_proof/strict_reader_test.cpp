#include <functional>

#include <gtest/gtest.h>

#include "browser_proof/schemas.h"
#include "json/json.h"

namespace ravel::browser_proof {
namespace {

// The answer of read_strict as one text: the written JSON, or "error: " and
// the message.
std::string outcome(std::string_view text, Type const& type) {
    auto r = read_strict(text, type);
    return r ? dump_json(*r) : "error: " + r.error();
}

Json config() {
    return {{"version", 1},          {"enabled", true},      {"catalogueCommitted", false},
            {"evidenceStorage", "local"}, {"nextFindingSeq", 4}, {"createdAt", "c"},
            {"updatedAt", "u"}};
}

Json schedule() {
    return {{"id", "s1"},
            {"name", "Nightly"},
            {"environmentId", "staging"},
            {"runType", "smoke"},
            {"trigger", {{"kind", "interval"}, {"everyMinutes", 30}}},
            {"personaSet", Json::array()},
            {"journeyFilter", Json::array()},
            {"failureSeverityPolicy", "high"},
            {"artifactRetentionPolicy", {{"keep", 3}}},
            {"notificationPolicy", "toast"},
            {"autoHandoffPolicy", "off"},
            {"enabled", true}};
}

Json environment() {
    return {{"id", "e1"},
            {"displayName", "Staging"},
            {"baseUrl", "https://staging.example"},
            {"envType", "test"},
            {"allowedRunScopes", {"smoke"}},
            {"loginStrategy", {{"kind", "none"}}},
            {"credentialRefs", Json::array()},
            {"safeTestDataPolicy", "any"},
            {"destructiveActionPolicy", "forbidden"},
            {"hasSafeProdTenant", false},
            {"requiredPersonas", Json::array()}};
}

Json catalogue_item() {
    Json item = {{"id", "j1"},          {"title", "Sign in"},   {"productArea", "auth"},
                 {"route", "/login"},   {"persona", "user"},    {"requiredEnvironments", {"e1"}},
                 {"riskLevel", "high"}, {"userGoal", "enter"},  {"preconditions", "none"},
                 {"testData", "user"},  {"expectedOutcome", "in"}, {"businessAssertions", Json::array()},
                 {"securityAssertions", Json::array()}, {"negativeProofRequired", false}, {"prodSafe", true},
                 {"locatorStrategy", "roles"}, {"sourceFiles", Json::array()}, {"linkedApis", Json::array()},
                 {"lastProofStatus", Json::object()}, {"lifecycleState", "active"}, {"createdAt", "c"},
                 {"updatedAt", "u"}};
    item["steps"] = Json::array({{{"index", 1}, {"action", "open"}}});
    return item;
}

struct MutationCase {
    char const* name;
    Json (*base)();
    Type const* type;
    std::function<void(Json&)> change;
    std::string expected;  ///< a text the outcome must contain
};

// Each case changes one member of a valid record and names what the reader
// must answer: the written form, or the failure with its position.
TEST(StrictReader, RecordRules) {
    MutationCase const cases[] = {
        {"optional null is left out, defaults filled, keys in table order", config, &kBrowserProofConfig,
         [](Json& c) {
             c["lastDiscoveryCommit"] = nullptr;
             c["playwrightRuntime"] = {{"error", "x"}, {"status", "ready"}};
             c["later"] = {{"nested", {1, 2}}};
         },
         R"({"version":1,"enabled":true,"catalogueCommitted":false,"evidenceStorage":"local","nextFindingSeq":4,)"
         R"("createdAt":"c","updatedAt":"u","playwrightRuntime":{"status":"ready","preferredBrowser":"chromium","error":"x"}})"},
        {"first missing required in table order", config, &kBrowserProofConfig,
         [](Json& c) {
             c.erase("nextFindingSeq");
             c.erase("version");
         },
         "error: missing field `version` at line 1 column"},
        {"u32 refuses a negative number", config, &kBrowserProofConfig, [](Json& c) { c["version"] = -1; },
         "error: invalid value: integer `-1`, expected u32"},
        {"u32 refuses a fraction", config, &kBrowserProofConfig, [](Json& c) { c["version"] = 1.5; },
         "error: invalid type: floating point `1.5`, expected u32"},
        {"u32 refuses 2^32", config, &kBrowserProofConfig, [](Json& c) { c["version"] = 4294967296ULL; },
         "error: invalid value: integer `4294967296`, expected u32"},
        {"u32 takes 2^32-1", config, &kBrowserProofConfig, [](Json& c) { c["version"] = 4294967295ULL; },
         R"("version":4294967295)"},
        {"a value set is case-sensitive and lists its values", config, &kBrowserProofConfig,
         [](Json& c) { c["evidenceStorage"] = "Local"; },
         "error: unknown variant `Local`, expected one of `local`, `committed`, `export`"},
        {"a value set read from a one-key object", config, &kBrowserProofConfig,
         [](Json& c) { c["evidenceStorage"] = {{"export", nullptr}}; }, R"("evidenceStorage":"export")"},
        {"a required value set refuses null", config, &kBrowserProofConfig,
         [](Json& c) { c["evidenceStorage"] = nullptr; }, "error: expected value"},
        {"a default member refuses null", config, &kBrowserProofConfig,
         [](Json& c) { c["playwrightRuntime"] = {{"status", "ready"}, {"preferredBrowser", nullptr}}; },
         "error: expected value"},
        {"a nested record's missing member fails the file", config, &kBrowserProofConfig,
         [](Json& c) { c["playwrightRuntime"] = Json::object(); }, "error: missing field `status`"},
        {"a trigger is written kind first; other variants' keys are dropped", schedule, &kSchedulesFile,
         [](Json& s) { s["trigger"] = {{"everyMinutes", 5}, {"kind", "after-commit"}}; },
         R"("trigger":{"kind":"after-commit"})"},
        {"a trigger without kind", schedule, &kSchedulesFile, [](Json& s) { s["trigger"] = {{"everyMinutes", 5}}; },
         "error: missing field `kind`"},
        {"a trigger of an unknown kind lists the kinds", schedule, &kSchedulesFile,
         [](Json& s) { s["trigger"] = {{"kind", "hourly"}}; },
         "error: unknown variant `hourly`, expected one of `interval`, `daily`, `after-commit`, `after-deploy`"},
        {"a half time window", schedule, &kSchedulesFile,
         [](Json& s) { s["allowedTimeWindow"] = {{"startHHMM", "09:00"}}; }, "error: missing field `endHHMM`"},
        {"an empty retention policy", schedule, &kSchedulesFile,
         [](Json& s) { s["artifactRetentionPolicy"] = Json::object(); }, "error: missing field `keep`"},
        {"a form login without loginUrl", environment, &kEnvironmentsFile,
         [](Json& e) { e["loginStrategy"] = {{"passwordRef", "p"}, {"kind", "form"}, {"usernameRef", "u"}}; },
         R"("loginStrategy":{"kind":"form","usernameRef":"u","passwordRef":"p"})"},
        {"a required list refuses null", environment, &kEnvironmentsFile,
         [](Json& e) { e["requiredPersonas"] = nullptr; }, "error: invalid type: null, expected a sequence"},
        {"a run scope outside the run types", environment, &kEnvironmentsFile,
         [](Json& e) { e["allowedRunScopes"] = {"smoke", "nightly"}; }, "error: unknown variant `nightly`"},
        {"a map keeps keys in byte order", catalogue_item, &kCatalogueFile,
         [](Json& i) { i["lastProofStatus"] = {{"z", "stale"}, {"B", "passing"}, {"a", "failing"}}; },
         R"("lastProofStatus":{"B":"passing","a":"failing","z":"stale"})"},
        {"a defaulted list refuses null", catalogue_item, &kCatalogueFile,
         [](Json& i) { i["instrumentationNotes"] = nullptr; }, "error: invalid type: null, expected a sequence"},
        {"a step without action fails the whole file", catalogue_item, &kCatalogueFile,
         [](Json& i) { i["steps"] = Json::array({{{"index", 1}}}); }, "error: missing field `action`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = c.base();
        c.change(record);
        Json doc = c.type->kind == Kind::List ? Json::array({record}) : record;
        EXPECT_NE(outcome(dump_json(doc), *c.type).find(c.expected), std::string::npos)
            << outcome(dump_json(doc), *c.type);
    }
}

struct TextCase {
    char const* name;
    std::string text;
    Type const* type;
    std::string expected;  ///< the whole outcome, or its beginning when it ends at "column" or a backtick
};

// What only the text shows: repeated keys, positions, the array form,
// whitespace, a byte-order mark and trailing text.
TEST(StrictReader, DocumentRules) {
    std::string const health = R"({"status":"healthy","checkedAt":"t"})";
    TextCase const cases[] = {
        {"a repeated member fails even with equal values", R"({"status":"healthy","status":"healthy","checkedAt":"t"})",
         &kEnvHealth, "error: duplicate field `status` at line 1 column 38"},
        {"a repeated member fails even when the first was null",
         R"({"status":"healthy","checkedAt":"t","detail":null,"detail":"x"})", &kEnvHealth,
         "error: duplicate field `detail`"},
        {"unknown keys may repeat", R"({"x":1,"x":{"y":[2]},"status":"unknown","checkedAt":"t"})", &kEnvHealth,
         R"({"status":"unknown","checkedAt":"t"})"},
        {"the missing member is reported at the object's end", "[\n  " + health + ",\n  {\"status\":\"healthy\"}\n]",
         nullptr, "error: missing field `checkedAt` at line 3 column 22"},
        {"an empty text", "", &kEnvHealth, "error: EOF while parsing a value at line 1 column 0"},
        {"whitespace around the value", " \n" + health + "\n\t", &kEnvHealth, health},
        {"text after the value", health + " x", &kEnvHealth, "error: trailing characters at line 1 column"},
        {"a byte-order mark", "\xEF\xBB\xBF" + health, &kEnvHealth, "error: expected value at line 1 column 1"},
        {"the array form", R"(["healthy","t"])", &kEnvHealth, health},
        {"a short array form", R"(["healthy"])", &kEnvHealth,
         "error: invalid length 1, expected struct EnvHealth with 3 elements at line 1 column 11"},
        {"a long array form", R"(["healthy","t",null,1])", &kEnvHealth, "error: trailing characters at line 1 column 21"},
        {"a step in array form may stop after its required members", R"([1,"open","passed"])", &kEvidenceStep,
         R"({"index":1,"description":"open","status":"passed"})"},
        {"an object where a list belongs", R"({"a":1})", &kSchedulesFile,
         "error: invalid type: map, expected a sequence at line 1 column 7"},
    };
    static Type const health_list = list_of(kEnvHealth);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = outcome(c.text, c.type ? *c.type : health_list);
        if (c.expected.ends_with("column") || c.expected.ends_with('`'))
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

// Strings are written escaping only quotes, backslashes and control bytes.
TEST(StrictReader, WritesStringsCompactly) {
    auto r = read_strict("{\"status\":\"unknown\",\"checkedAt\":\"a\\u0001\\b\\t\\n\\f\\r\\\"\\\\/é\"}", kEnvHealth);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_json(*r), "{\"status\":\"unknown\",\"checkedAt\":\"a\\u0001\\b\\t\\n\\f\\r\\\"\\\\/é\"}");
}

}  // namespace
}  // namespace ravel::browser_proof

namespace ravel::browser_proof {
namespace {

// The declared results of the retired runtime commands keep their form: keys
// in table order, absent optional members left out, empty lists written.
TEST(StrictReader, RetiredResultsHaveTheirForm) {
    Json snapshot = {{"canInstall", false}, {"checkedAt", "t"}, {"checklist", {{{"status", "pass"}, {"label", "Node"}, {"id", "node"}}}},
                     {"installedBrowsers", Json::array()}, {"preferredBrowser", "chromium"},
                     {"mode", "isolated-runner"}, {"executionBackend", "hybrid"}, {"status", "missing"}};
    Json result = {{"runtime", snapshot}, {"logPath", "l"}, {"message", "m"}, {"success", false}};
    auto written = check(result, kInstallResult);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(dump_json(*written),
              R"({"success":false,"message":"m","logPath":"l","runtime":{"status":"missing","executionBackend":"hybrid",)"
              R"("mode":"isolated-runner","preferredBrowser":"chromium","installedBrowsers":[],)"
              R"("checklist":[{"id":"node","label":"Node","status":"pass"}],"checkedAt":"t","canInstall":false}})");
}

}  // namespace
}  // namespace ravel::browser_proof
