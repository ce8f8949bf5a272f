// Project preflight through the headless application: a real project folder
// with its preflight.yaml, real shell checks, a loopback probe target, a
// loopback stand-in of the LLM that generates manifests, and a copy of the
// application beside a catalogue of its own for the installers.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/build_paths.h"
#include "support/fake_stream_service.h"
#include "support/harness.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Four capabilities, each with a verification kind of its own, and only env is optional. PROBE_URL
// is a placeholder, because the probe's address is known only once the fake service exists; SetUp
// fills it in. The secret capability lists an unset variable and a set one as hints, so detection
// has something to find besides the stored value.
std::string const kManifest = R"(schema_version: "1.0"
project: demo
capabilities:
  - id: shell
    catalog_ref: system.git
    name: A shell check
    category: auto_resolvable
    verification: {kind: shell_command, command: "echo v2.4.1", success_when: "stdout matches '^v2'"}
  - id: env
    catalog_ref: env.var
    name: A variable
    category: guided_human
    required: false
    blocks_self_drive: false
    verification: {kind: env_var_present, var_name: PREFLIGHT_BB_VAR}
  - id: secret
    catalog_ref: stripe.api_key.secret
    name: A stored secret
    category: pre_existing_detection
    detection_hints: {env_vars: [PREFLIGHT_BB_UNSET, PREFLIGHT_BB_VAR]}
    verification: {kind: secret_present, key: stripe.api_key.secret}
    value_validation: {kind: regex, pattern: "^sk_"}
  - id: probe
    catalog_ref: probe.target
    name: A probe
    category: guided_human
    verification: {kind: api_probe, url: "PROBE_URL", auth: bearer}
)";

// Each test gets its own folder, fake service and project. The order of the members matters:
// project is built from dir, so dir must be declared first, and it is also destroyed last, after
// everything that uses its path.
struct PreflightBlackBox : ::testing::Test {
    TempDir dir;
    FakeStreamService fake;
    fs::path project = dir / "project";

    void SetUp() override {
        std::string manifest = kManifest;
        // The 9 is the length of "PROBE_URL". If the placeholder were missing from the manifest,
        // find would return npos and replace would throw, so the two must be changed together.
        manifest.replace(manifest.find("PROBE_URL"), 9, fake.base() + "/probe");
        write_text(project / "preflight.yaml", manifest);
        fs::create_directories(dir / "data");
        // Both endpoints lead to the loopback fake: generation requests arrive there under openai,
        // and the CLI installer script is fetched from there under opencode-install. The key given
        // here is the one GenerationKeepsTheCatalogueReferences expects in the Authorization
        // header.
        write_text(dir / "data/settings.json",
                   dump_json(Json{{"apiKeys", {{"openai", "sk-generate"}}},
                                  {"providerEndpoints", {{"openai", fake.base()}, {"opencode-install", fake.base()}}}}));
        fake.answer("/probe", 200, "{}");
    }

    // Setting PREFLIGHT_BB_VAR is what makes the env capability verify as satisfied;
    // PREFLIGHT_BB_UNSET is left out on purpose. The data folder is the same on each call, so a
    // second Harness made from these options finds what the first one left.
    Harness::Options options(fs::path executable = {}) {
        return {.data_dir = dir / "data",
                .home = dir / "home",
                .env = {{"PREFLIGHT_BB_VAR", "present"}, {"RAVELTHORN_HOME", (dir / "worktrees").string()}},
                .executable = std::move(executable)};
    }

    // Takes extra by value, so a caller can pass a temporary and the project path is added to the
    // copy.
    Json args(Json extra = Json::object()) {
        extra["projectPath"] = project.string();
        return extra;
    }

    // Collects events grouped by name in the order of the list below, not in the order they were
    // sent. An event without a capabilityId, such as preflight:all_complete, gives its name
    // followed by a single space, which expected values must include.
    std::vector<std::string> event_names(Harness& h, std::string const& prefix) {
        std::vector<std::string> out;
        for (auto const& name : {"preflight:verification_started", "preflight:verification_complete",
                                 "preflight:all_complete", "preflight:detection_hit", "preflight:installer_progress"})
            if (std::string(name).starts_with(prefix))
                for (auto const& e : h.events(name)) out.push_back(std::string(name) + " " + e["payload"].value("capabilityId", ""));
        return out;
    }

    // Child processes still on record in the data folder: 1 while the slow install runs, 0 once
    // everything has been settled.
    std::size_t ledger_records() { return test::ledger_record_count(dir / "data"); }

    // This build's harness linked into a folder with its own catalogue.
    fs::path app_with_catalog(std::map<std::string, std::string> const& entries) {
        fs::path const app = dir / "app";
        fs::create_directories(app);
        // The programs must sit beside the catalogue folder. A hard link is a real name in this
        // folder, where a symbolic link would resolve back to the build folder.
        for (auto const* name : {"ravelthorn-headless", "ravelthorn-http.so", "ravelthorn-hook"}) {
            std::error_code ec;
            // The error_code form reports failure instead of throwing. Hard links cannot cross
            // file systems, so when the temporary folder is on another one than the build, the
            // program is copied instead.
            fs::create_hard_link(build_program(name), app / name, ec);
            if (ec) fs::copy_file(build_program(name), app / name, fs::copy_options::overwrite_existing);
        }
        for (auto const& [name, text] : entries) write_text(app / "catalog" / "system" / name, text);
        return app / "ravelthorn-headless";
    }
};

// The steps build on one another: the secrets are stored before verify_all because two of the
// checks need them, and the single check of shell comes first, so its events appear twice in the
// list compared later.
TEST_F(PreflightBlackBox, LoadVerifyStoreSkipAndDetect) {
    Harness h(options());
    auto loaded = h.call("preflight_load_manifest", args());
    ASSERT_TRUE(loaded.contains("ok")) << dump_json(loaded);
    EXPECT_EQ(loaded["ok"]["capabilities"].size(), 4u);
    EXPECT_TRUE(loaded["ok"]["capabilities"][0]["storage"].is_null());
    auto none = h.call("preflight_load_manifest", Json{{"projectPath", (dir / "elsewhere").string()}});
    // The error names the full path of the file looked for, not just the project folder.
    EXPECT_EQ(none["err"], "No preflight.yaml at " + (dir / "elsewhere" / "preflight.yaml").string());

    // sk_live_1 fits the capability's value_validation pattern ^sk_. The probe has no such rule,
    // so its token needs no prefix.
    EXPECT_TRUE(h.call("preflight_store_secret", args({{"capabilityId", "secret"}, {"value", "sk_live_1"}}))["ok"].is_null());
    EXPECT_TRUE(h.call("preflight_store_secret", args({{"capabilityId", "probe"}, {"value", "probe-token"}}))["ok"].is_null());
    EXPECT_TRUE(fs::exists(dir / "data" / "preflight_secrets.json"));
    // The stored value must not be readable as plain text in the file.
    EXPECT_EQ(read_text(dir / "data" / "preflight_secrets.json").find("sk_live_1"), std::string::npos);

    auto one = h.call("preflight_verify_one", args({{"capabilityId", "shell"}}));
    ASSERT_TRUE(one.contains("ok")) << dump_json(one);
    // The command prints v2.4.1, which matches '^v2', and the message shows both the command and
    // its output.
    EXPECT_EQ(one["ok"]["state"], "satisfied");
    EXPECT_EQ(one["ok"]["message"], "`echo v2.4.1` → v2.4.1");
    // Capability ids are compared with case: Shell is not shell.
    EXPECT_EQ(h.call("preflight_verify_one", args({{"capabilityId", "Shell"}}))["err"], "Capability Shell not in manifest");

    auto all = h.call("preflight_verify_all", args());
    ASSERT_TRUE(all.contains("ok")) << dump_json(all);
    std::vector<std::string> states;
    // Joined as id=state, so one comparison checks the states and also that results come in
    // manifest order.
    for (auto const& s : all["ok"]) states.push_back(s["capabilityId"].get<std::string>() + "=" + s["state"].get<std::string>());
    EXPECT_EQ(states, (std::vector<std::string>{"shell=satisfied", "env=satisfied", "secret=satisfied", "probe=satisfied"}));
    // The probe is the last check to reach the fake, so the last request is its own. It carries
    // the token stored for that capability, as auth: bearer asks.
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer probe-token");
    auto events = event_names(h, "preflight:");
    // One start and one completion from verify_one, four of each from verify_all, then one
    // all_complete. The trailing space there comes from event_names, as that event has no
    // capabilityId.
    std::vector<std::string> const want = {
        "preflight:verification_started shell", "preflight:verification_started shell",
        "preflight:verification_started env",   "preflight:verification_started secret",
        "preflight:verification_started probe", "preflight:verification_complete shell",
        "preflight:verification_complete shell", "preflight:verification_complete env",
        "preflight:verification_complete secret", "preflight:verification_complete probe",
        "preflight:all_complete "};
    EXPECT_EQ(events, want);
    EXPECT_EQ(h.events("preflight:all_complete").back()["payload"]["status"]["allSatisfied"], true);

    auto skipped = h.call("preflight_acknowledge_skip", args({{"capabilityId", "env"}}));
    ASSERT_TRUE(skipped.contains("ok")) << dump_json(skipped);
    // Acknowledging the skip leaves env satisfied and adds the flag beside the state.
    EXPECT_EQ(skipped["ok"]["state"], "satisfied");
    EXPECT_EQ(skipped["ok"]["userAcknowledgedOptionalSkip"], true);
    auto status = h.call("preflight_status", args());
    ASSERT_TRUE(status.contains("ok")) << dump_json(status);
    // The count is of capabilities that can block, not of those still open: shell, secret and
    // probe count although all were satisfied above. Only env is optional.
    EXPECT_EQ(status["ok"]["blockingCount"], 3);
    EXPECT_EQ(status["ok"]["optionalCount"], 1);
    EXPECT_EQ(status["ok"]["capabilities"].size(), 4u);

    auto hits = h.call("preflight_detect_existing", args());
    ASSERT_TRUE(hits.contains("ok")) << dump_json(hits);
    // PREFLIGHT_BB_VAR is also set and is among the hints, yet there is a single hit: the saved
    // secret is reported rather than the variable. Comparing the dumped text fixes the order of
    // the keys too.
    EXPECT_EQ(dump_json(hits["ok"]),
              R"([{"capabilityId":"secret","source":"secret_store","confidence":1.0,"suggestion":"Already saved for this project"}])");
    EXPECT_EQ(h.events("preflight:detection_hit").size(), 1u);
    // Standard error is read only after the instance has ended, so the search for the secret
    // covers the whole run. The shell check must leave no child on record either.
    EXPECT_EQ(h.close_and_wait(), 0);
    EXPECT_EQ(h.stderr_text().find("sk_live_1"), std::string::npos);
    EXPECT_EQ(ledger_records(), 0u);
}

// The model's reply names catalogue references, and the application turns them into a manifest
// file. The test follows one reply through the answer, the written file and two failures that come
// after it.
TEST_F(PreflightBlackBox, GenerationKeepsTheCatalogueReferences) {
    // One reference tied to session 1, one with no sessions and its own display name, and one that
    // the catalogue does not know.
    Json reply = Json{{"capabilities",
                       Json::array({{{"catalog_ref", "system.git"}, {"session_indices", {1}}},
                                    {{"catalog_ref", "openai.api_key"}, {"display_name", "OpenAI"}, {"required", false}},
                                    {{"catalog_ref", "mystery.thing"}}})}};
    // The reply is wrapped in a Markdown code fence, so the application has to take the JSON out
    // of it before parsing.
    fake.answer("/v1/chat/completions", 200,
                dump_json(Json{{"choices", Json::array({{{"message", {{"content", "```json\n" + dump_json(reply) + "\n```"}}}}})},
                               {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 80}}}}));
    // A folder without a manifest, unlike project, so the file read back later can only come from
    // the generation.
    fs::path const fresh = dir / "fresh";
    fs::create_directories(fresh);
    Harness h(options());
    Json request = {{"projectPath", fresh.string()}, {"projectName", "Fresh"}, {"specContent", "Uses git and OpenAI."},
                    {"sessions", Json::array({{{"index", 1}, {"name", "Setup"}, {"body", "init"}}})},
                    {"aiProvider", "openai"}, {"aiModel", "gpt-x"}};
    auto generated = h.call("preflight_generate_manifest", Json{{"request", request}});
    ASSERT_TRUE(generated.contains("ok")) << dump_json(generated);
    // system.git becomes the id PREFLIGHT-SYSTEM-GIT under session 1. The OpenAI entry named no
    // session, so it is absent here, and the unknown reference is reported instead of failing the
    // call.
    EXPECT_EQ(dump_json(generated["ok"]["requiresBySession"]), R"({"1":["PREFLIGHT-SYSTEM-GIT"]})");
    EXPECT_EQ(dump_json(generated["ok"]["unresolvedRefs"]), R"(["mystery.thing"])");
    EXPECT_EQ(generated["ok"]["inputTokens"], 900);
    EXPECT_EQ(generated["ok"]["manifest"]["generated_by"], "Ravelthorn DedeRevoro (openai/gpt-x)");
    auto reread = h.call("preflight_load_manifest", Json{{"projectPath", fresh.string()}});
    ASSERT_TRUE(reread.contains("ok")) << dump_json(reread);
    // What was returned and what was written must be the same manifest, so nothing is lost on the
    // way through YAML.
    EXPECT_EQ(reread["ok"], generated["ok"]["manifest"]);
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer sk-generate");

    // A failed generation leaves the written file alone.
    std::string const written = read_text(fresh / "preflight.yaml");
    // Replaces the earlier answer for the same path, so the same request now fails.
    fake.answer("/v1/chat/completions", 500, "oops");
    auto failed = h.call("preflight_generate_manifest", Json{{"request", request}});
    EXPECT_EQ(failed["err"], "API error: OpenAI API error 500 Internal Server Error: oops");
    EXPECT_EQ(read_text(fresh / "preflight.yaml"), written);
    // The settings hold a key for openai alone. The message repeats the provider as the request
    // spelled it.
    request["aiProvider"] = "Anthropic";
    EXPECT_EQ(h.call("preflight_generate_manifest", Json{{"request", request}})["err"],
              "No API key configured for `Anthropic`. Add it in Settings → AI Providers.");
    EXPECT_EQ(h.close_and_wait(), 0);
}

// Runs the installers from a catalogue made for this test, then kills the application in the
// middle of one. The second start on the same data folder must end the child left behind and clear
// its record.
TEST_F(PreflightBlackBox, InstallersRunContainedWithTheirLinesReported) {
    // Replaces the manifest from SetUp. Each capability finds its installer through catalog_ref;
    // fake.gone has no entry in the catalogue below, to reach the error for a missing one.
    write_text(project / "preflight.yaml", std::string(R"(schema_version: "1.0"
project: demo
capabilities:
  - {id: tool, catalog_ref: fake.tool, name: Tool, category: auto_resolvable, verification: {kind: unsupported}}
  - {id: guide, catalog_ref: fake.guide, name: Guide, category: guided_human, verification: {kind: unsupported}}
  - {id: root, catalog_ref: fake.root, name: Root, category: auto_resolvable, verification: {kind: unsupported}}
  - {id: slow, catalog_ref: fake.slow, name: Slow, category: auto_resolvable, verification: {kind: unsupported}}
  - {id: gone, catalog_ref: fake.gone, name: Gone, category: auto_resolvable, verification: {kind: unsupported}}
)"));
    // Only the reference and the remediation differ between entries. The remediation goes onto one
    // line, so it must be a YAML flow mapping.
    auto entry = [](std::string const& ref, std::string const& remediation) {
        return "schema_version: '1'\ncatalog_ref: " + ref +
               "\ndisplay_name: D\nservice: {name: S}\nverification_recipe: {kind: unsupported}\nremediation: " +
               remediation + "\n";
    };
    // The slow script writes its shell's process id before it prints, and exec keeps that id for
    // sleep. So once "started" is reported, the file exists and names the process that must later
    // be gone.
    fs::path const app = app_with_catalog({
        {"tool.yaml", entry("fake.tool", "{kind: automated, command: sh, args: [-c, 'echo installing; echo careful >&2; pwd'], "
                                         "success_message: Tool ready.}")},
        {"guide.yaml", entry("fake.guide", "{kind: guided_steps, steps: [{id: a, title: Do it}]}")},
        {"root.yaml", entry("fake.root", "{kind: automated, command: sudo, args: [make, install]}")},
        {"slow.yaml", entry("fake.slow", "{kind: automated, command: sh, args: [-c, 'echo $$ > " +
                                             (dir / "slow.pid").string() + "; echo started; exec sleep 300']}")},
    });
    // Served as the installer script for the CLI. It writes to both streams and ends with 0.
    fake.answer("/install", 200, "echo opencode installer ran; echo to stderr >&2\n", "text/plain");

    {
        Harness h(options(app));
        auto installed = h.call("preflight_run_auto_install", args({{"capabilityId", "tool"}}));
        ASSERT_TRUE(installed.contains("ok")) << dump_json(installed);
        EXPECT_EQ(dump_json(installed["ok"]), R"({"success":true,"exitCode":0,"message":"Tool ready."})");
        std::vector<std::string> lines;
        for (auto const& e : h.events("preflight:installer_progress"))
            lines.push_back(e["payload"]["stream"].get<std::string>() + ":" + e["payload"]["line"].get<std::string>());
        // Lines from two pipes arrive in no fixed order, so they are sorted before comparing; the
        // path comes before "installing" because '/' sorts before 'i'. The pwd line shows that the
        // installer runs in the project folder, with links resolved.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"stderr:careful", "stdout:" + fs::canonical(project).string(),
                                                   "stdout:installing"}));
        // Three refusals, each with its own reason: a guide has steps but no command, sudo is
        // blocked, and the last reference has no catalogue entry.
        EXPECT_EQ(h.call("preflight_run_auto_install", args({{"capabilityId", "guide"}}))["err"],
                  "not an automated remediation kind");
        EXPECT_EQ(h.call("preflight_run_auto_install", args({{"capabilityId", "root"}}))["err"],
                  "blocked: command requires elevated privileges (`sudo`/`su`)");
        EXPECT_EQ(h.call("preflight_run_auto_install", args({{"capabilityId", "gone"}}))["err"],
                  "Catalog entry fake.gone not found");

        auto cli = h.call("install_or_update_cli", Json{{"agent", "opencode"}, {"channel", "beta"}});
        ASSERT_TRUE(cli.contains("ok")) << dump_json(cli);
        EXPECT_EQ(dump_json(cli["ok"]),
                  R"({"success":true,"exitCode":0,"message":"OpenCode installed successfully. Re-checking…"})");
        auto progress = h.events("cli-setup:progress");
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress[0]["payload"]["agent"], "opencode");
        auto bad = h.call("install_or_update_cli", Json{{"agent", "cursor"}});
        // An unknown agent is turned down as an invalid argument. Only the start of the message is
        // compared, up to the reason.
        EXPECT_TRUE(bad["err"].get<std::string>().starts_with("invalid args `agent` for command `install_or_update_cli`: "))
            << dump_json(bad);

        // The application dies during an install: the child stays recorded.
        h.send_line(dump_json(Json{{"id", 77}, {"cmd", "preflight_run_auto_install"}, {"args", args({{"capabilityId", "slow"}})}}));
        // The request was sent without waiting for its answer, since the install sleeps for 300
        // seconds. The progress event shows that the child is running and has written its id.
        ASSERT_TRUE(h.wait_for([](Json const& j) { return j.value("event", "") == "preflight:installer_progress" &&
                                                          j["payload"]["capabilityId"] == "slow"; }));
        // Exactly one record: the installs that finished earlier have left none.
        EXPECT_EQ(ledger_records(), 1u);
        // SIGKILL cannot be caught, so the application gets no chance to end its child or clear
        // the record.
        h.signal_and_wait(SIGKILL);
    }
    pid_t const orphan = std::stoi(read_text(dir / "slow.pid"));
    EXPECT_FALSE(process_gone(orphan)) << "nothing ended the install's child yet";
    // Uses the same data folder, which is how this instance learns of the orphan.
    Harness next(options(app));
    EXPECT_TRUE(eventually_gone(orphan)) << "the next start settles the record it left";
    // Polled, because the record may go a moment after the process does.
    EXPECT_TRUE(eventually([&] { return ledger_records() == 0; }));
    EXPECT_EQ(next.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
