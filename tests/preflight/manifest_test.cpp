/*
 * Checks the reading and writing of preflight manifests: YAML to records, records back to YAML and
 * to JSON, and loading from a project folder. One test writes a manifest made of awkward texts and
 * reads it back; others start from short YAML texts and look at defaults, unknown kinds and
 * faults. The expected error positions count from the layout that the YAML helpers produce, so a
 * change to the header or the indentation shifts them.
 */
#include "preflight/manifest.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::preflight {
namespace {

using test::TempDir;
using test::write_text;

// The version is quoted because a plain 1.0 reads as a floating point number and is refused where
// a string is expected.
constexpr char const* kHeader = "schema_version: \"1.0\"\nproject: demo\n";

std::string with_capability(std::string const& body) {
    return std::string(kHeader) + "capabilities:\n  - " + body;
}

// Builds one capability each for the shell, probe, variable, secret and unsupported checks. Many
// of the texts would change their type or break the layout if written without quotes, so a writer
// that forgets them produces a difference after reading.
Manifest full_manifest() {
    Manifest m;
    m.schema_version = "1.0";
    m.project = "true";  // a text that reads as a boolean when written plain
    m.generated_by = "Ravelthorn DedeRevoro (openai/gpt-5)";
    m.generated_at = "2025-01-02T03:04:05.123+00:00";

    Capability shell;
    shell.id = "PREFLIGHT-SYSTEM-NODE-20";
    shell.catalog_ref = "system.node.20";
    shell.name = "Node.js 20+";
    shell.category = Category::AutoResolvable;
    // The line break, the colon followed by a space and the number sign each have a meaning in
    // YAML, so this cannot be written as a plain one-line value.
    shell.purpose = "Runs the build:\n  two lines, a colon: and a # sign";
    // A plain 123 would come back as an integer and an empty item as null, so both need quotes.
    shell.sessions_requiring = {"SESS-001", "123", ""};
    shell.storage = Storage{StorageKind::EnvVar, "null"};
    shell.verification = Verification{Verification::ShellCommand{"node --version", "stdout matches '^v2[0-9]'", 7000}};
    shell.required = false;
    shell.blocks_self_drive = true;
    shell.detection_hints.env_vars = {"NODE_HOME", "~"};

    Capability probe;
    probe.id = "api";
    probe.catalog_ref = "stripe.api_key.secret";
    probe.name = "- looks like a list item";
    probe.category = Category::PreExistingDetection;
    probe.storage = Storage{StorageKind::DeskshellStore, "k"};
    // The method is kept in lower case as given, and the header value 1.5 has to be quoted to stay
    // a text.
    probe.verification = Verification{Verification::ApiProbe{
        "post", "https://api.example.com/v1?x=1", "query_param:key", {{"X-One", "1.5"}, {"Accept", "yes"}}, "status == 204", 5000}};
    probe.value_validation = ValueValidation{ValueValidation::Regex{"^sk_[0-9]+$", "starts with sk_", "0x1F"}};
    probe.required = true;
    probe.blocks_self_drive = false;

    Capability env;
    env.id = "env";
    env.catalog_ref = "openai.api_key";
    env.name = "Env";
    env.category = Category::GuidedHuman;
    // The rule nested in the check is separate from the capability's own value_validation, which
    // stays unset here. An unsupported rule has to survive the round trip too.
    env.verification = Verification{Verification::EnvVarPresent{
        "OPENAI_API_KEY", ValueValidation{ValueValidation::Unsupported{}}}};

    Capability secret;
    secret.id = "secret";
    secret.catalog_ref = "x.y";
    secret.name = "Secret ünïcödé";
    secret.storage = Storage{StorageKind::ProjectEnvFile, ".env"};
    secret.verification = Verification{Verification::SecretPresent{"x.y"}};

    Capability unknown;
    unknown.id = "odd";
    unknown.catalog_ref = "odd";
    unknown.name = "Odd";
    unknown.verification = Verification{Verification::Unsupported{}};
    unknown.storage = Storage{StorageKind::SecretBox, "odd"};

    m.capabilities = {shell, probe, env, secret, unknown};
    return m;
}

TEST(PreflightManifest, WrittenYamlReadsBackAsTheSameRecords) {
    Manifest const original = full_manifest();
    auto text = manifest_to_yaml(original);
    ASSERT_TRUE(text) << text.error();
    auto back = Manifest::from_yaml(*text);
    ASSERT_TRUE(back) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, original) << *text;
    // Every key is written, nulls and empty lists included, and the version is quoted.
    EXPECT_NE(text->find("schema_version: \"1.0\""), std::string::npos) << *text;
    EXPECT_NE(text->find("sessions_requiring: []"), std::string::npos) << *text;
    EXPECT_NE(text->find("value_validation: null"), std::string::npos) << *text;
}

TEST(PreflightManifest, AbsentKeysTakeTheirDefaults) {
    // The command true is quoted in the first item, since a plain one would be read as a boolean.
    auto m = Manifest::from_yaml(with_capability(
        "id: a\n    catalog_ref: r\n    name: N\n    category: guided_human\n"
        "    verification:\n      kind: shell_command\n      command: \"true\"\n    storage:\n"
        "  - id: b\n    catalog_ref: r\n    name: N\n    category: auto_resolvable\n    required: false\n"
        "    verification: {kind: api_probe, url: \"http://x\"}\n"));
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->capabilities.size(), 2u);
    EXPECT_FALSE(m->generated_by);
    EXPECT_FALSE(m->generated_at);
    auto const& a = m->capabilities[0];
    EXPECT_TRUE(a.required);
    EXPECT_TRUE(a.blocks_self_drive);
    EXPECT_TRUE(a.sessions_requiring.empty());
    EXPECT_TRUE(a.detection_hints.env_vars.empty());
    EXPECT_FALSE(a.purpose);
    EXPECT_FALSE(a.storage) << "a storage key without a value reads as null";
    EXPECT_EQ(a.verification, (Verification{Verification::ShellCommand{"true", std::nullopt, 5000}}));
    auto const& b = m->capabilities[1];
    EXPECT_FALSE(b.required);
    // The two flags are read independently: required set to false leaves blocks_self_drive at its
    // default of true.
    EXPECT_TRUE(b.blocks_self_drive);
    // The absent method becomes GET and the absent time limit 5000, the same limit as for a shell
    // command.
    EXPECT_EQ(b.verification, (Verification{Verification::ApiProbe{"GET", "http://x", std::nullopt, {}, std::nullopt, 5000}}));

    // An unknown key is skipped, and an absent capabilities key gives an empty list. The same key
    // with a null value is refused instead, as the fault cases below show.
    auto bare = Manifest::from_yaml("schema_version: '1'\nproject: p\nnotes: ignored\n");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->capabilities.empty());
}

TEST(PreflightManifest, UnknownKindsReadAsUnsupported) {
    struct Case {
        std::string verification;
        bool unsupported;
    };
    // Kinds are matched with their case, so Shell_Command is unknown. The fields of an unknown
    // kind do not cause an error. In the sequence form the kind comes first and the fields follow
    // by position; those after the command may be left out.
    Case const cases[] = {
        {"{kind: dns_probe, host: example.com}", true},
        {"{kind: unsupported}", true},
        {"{kind: Shell_Command, command: x}", true},
        {"[shell_command, \"ls\"]", false},
        {"[secret_present, k]", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.verification);
        auto m = Manifest::from_yaml(with_capability("id: a\n    catalog_ref: r\n    name: N\n    category: guided_human\n"
                                                     "    verification: " + c.verification + "\n"));
        ASSERT_TRUE(m) << m.error();
        bool const unsupported = std::holds_alternative<Verification::Unsupported>(m->capabilities[0].verification.check);
        EXPECT_EQ(unsupported, c.unsupported);
        if (unsupported) {
            // The unknown name and its fields are not kept: dns_probe and its host come out as
            // plain unsupported, so reading and writing such a manifest loses them.
            EXPECT_EQ(dump_json(verification_json(m->capabilities[0].verification)), R"({"kind":"unsupported"})");
        }
    }
    // Validation rules treat kind names the same way: Regex with a capital letter is unknown.
    auto v = Manifest::from_yaml(with_capability(
        "id: a\n    catalog_ref: r\n    name: N\n    category: guided_human\n    verification: {kind: secret_present, key: k}\n"
        "    value_validation: {kind: Regex, pattern: x}\n"));
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(v->capabilities[0].value_validation);
    EXPECT_TRUE(std::holds_alternative<ValueValidation::Unsupported>(v->capabilities[0].value_validation->rule));
}

TEST(PreflightManifest, ReaderMessagesNameTheFaultAndItsPlace) {
    std::string const cap = "id: a\n    catalog_ref: r\n    name: N\n    category: guided_human\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // A missing field is placed at the start of the mapping that lacks it, a duplicate at the
    // second key and a wrong type at the value. With the mapping opening in column 19, the first
    // kind and its value a fill 20 to 26, a comma and a space follow, and the second kind stands
    // in column 29. The length in the sequence messages leaves out the kind, so a lone
    // shell_command has length 0. A plain yes is a string, not a boolean.
    Case const cases[] = {
        {"project: p\n", "missing field `schema_version` at line 1 column 1"},
        {with_capability(cap), "missing field `verification` at line 4 column 5"},
        {with_capability(cap + "    verification: {kind: secret_present, key: k}\n    name: again\n"),
         "duplicate field `name` at line 9 column 5"},
        {with_capability("id: a\n    catalog_ref: r\n    name: N\n    category: manual\n"),
         "unknown variant `manual`, expected one of `auto_resolvable`, `guided_human`, `pre_existing_detection` at line "
         "7 column 15"},
        {with_capability(cap + "    verification: {kind: secret_present, key: k}\n    storage: {key: K}\n"),
         "missing field `kind` at line 9 column 14"},
        {with_capability(cap + "    verification: {command: ls}\n"), "missing field `kind` at line 8 column 19"},
        {with_capability(cap + "    verification: {kind: a, kind: b}\n"), "duplicate field `kind` at line 8 column 29"},
        {with_capability(cap + "    verification: {kind: {x: 1}}\n"),
         "invalid type: map, expected variant identifier at line 8 column 26"},
        {with_capability(cap + "    verification: 5\n"),
         "invalid type: integer `5`, expected internally tagged enum Verification at line 8 column 19"},
        {with_capability(cap + "    verification: {kind: shell_command}\n"), "missing field `command` at line 8 column 19"},
        {with_capability(cap + "    verification: {kind: shell_command, command: ls, timeout_ms: \"5\"}\n"),
         "invalid type: string \"5\", expected u64 at line 8 column 66"},
        {with_capability(cap + "    verification: {kind: shell_command, command: ls, timeout_ms: -1}\n"),
         "invalid value: integer `-1`, expected u64 at line 8 column 66"},
        {with_capability(cap + "    verification: {kind: secret_present, key: k}\n    value_validation: {kind: regex, pattern: 123}\n"),
         "invalid type: integer `123`, expected a string at line 9 column 46"},
        {with_capability(cap + "    verification: {kind: api_probe, url: u, extra_headers: [a]}\n"),
         "invalid type: sequence, expected a map at line 8 column 60"},
        {with_capability(cap + "    verification: [shell_command]\n"),
         "invalid length 0, expected struct variant Verification::ShellCommand with 3 elements at line 8 column 19"},
        {with_capability(cap + "    verification: [secret_present, a, b]\n"),
         "invalid length 2, expected 1 element in sequence at line 8 column 19"},
        {with_capability(cap + "    verification: []\n"), "missing field `kind` at line 8 column 19"},
        {with_capability(cap + "    verification: {kind: secret_present, key: k}\n    required: yes\n"),
         "invalid type: string \"yes\", expected a boolean at line 9 column 15"},
        {std::string(kHeader) + "capabilities: ~\n", "invalid type: unit value, expected a sequence at line 3 column 15"},
        {"schema_version: 1.0\nproject: p\n", "invalid type: floating point `1.0`, expected a string at line 1 column 17"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
        {"- a\n", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = Manifest::from_yaml(c.text);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), c.message);
    }
}

TEST(PreflightManifest, JsonFormKeepsSnakeCaseKeysAndNulls) {
    // Category and the two flags are left alone, so the text below also fixes their defaults. It
    // is compared as a whole, so the order of the keys counts.
    Capability c;
    c.id = "a";
    c.catalog_ref = "r";
    c.name = "N";
    c.verification = Verification{Verification::ShellCommand{"ls", std::nullopt, 5000}};
    EXPECT_EQ(dump_json(capability_json(c)),
              R"({"id":"a","catalog_ref":"r","name":"N","category":"guided_human","purpose":null,)"
              R"("sessions_requiring":[],"storage":null,"verification":{"kind":"shell_command","command":"ls",)"
              R"("success_when":null,"timeout_ms":5000},"value_validation":null,"required":true,)"
              R"("blocks_self_drive":true,"detection_hints":{"env_vars":[]}})");
    Manifest m;
    m.schema_version = "1.0";
    m.project = "p";
    EXPECT_EQ(dump_json(manifest_json(m)),
              R"({"schema_version":"1.0","project":"p","generated_by":null,"generated_at":null,"capabilities":[]})");
}

TEST(PreflightManifest, LoadingFromAProjectFolder) {
    TempDir dir;
    // The folder exists but holds no manifest, which gets a message of its own with the path.
    auto missing = load_manifest_from_project(dir.path().string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No preflight.yaml at " + (dir.path() / "preflight.yaml").string());

    // A reader error is passed on behind a prefix, without the path.
    write_text(dir / "bad" / "preflight.yaml", "project: p\n");
    auto bad = load_manifest_from_project((dir / "bad").string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid manifest: missing field `schema_version` at line 1 column 1");

    // A directory passes the check for a missing file and fails on reading, so the system's
    // message appears without a prefix.
    std::filesystem::create_directories(dir / "folder" / "preflight.yaml");
    auto folder = load_manifest_from_project((dir / "folder").string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

    write_text(dir / "ok" / "preflight.yaml", "schema_version: '1.0'\nproject: p\n");
    auto ok = load_manifest_from_project((dir / "ok").string());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->project, "p");
}

}  // namespace
}  // namespace ravel::preflight
