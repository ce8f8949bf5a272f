// Preflight: reading a 200-capability preflight.yaml beside libyaml's bare
// event parse of the same text, and verifying 20 capabilities whose checks
// are `true` beside 20 bare `sh -c true` runs.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdlib>
#include <string>

#include "preflight/manifest.h"
#include "preflight/verification/verify.h"
#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using namespace ravel::preflight;

// The text is built on the first call and kept for the life of the process, so both manifest
// benchmarks read the same bytes and the reference stays valid.
std::string const& large_manifest() {
    static std::string const text = [] {
        Manifest m;
        m.schema_version = "1.0";
        m.project = "bench";
        m.generated_by = "Ravelthorn DedeRevoro (openai/gpt-x)";
        for (int i = 0; i < 200; ++i) {
            Capability c;
            c.id = "PREFLIGHT-CAP-" + std::to_string(i);
            c.catalog_ref = "service" + std::to_string(i) + ".api_key";
            c.name = "Service " + std::to_string(i);
            c.purpose = "Needed by the payment flow of session " + std::to_string(i);
            c.sessions_requiring = {"SESS-001", "SESS-002"};
            // Takes catalog_ref as its key, so that field has to be set before this line.
            c.storage = Storage{StorageKind::SecretBox, c.catalog_ref};
            // Even capabilities get an API probe and odd ones a shell command, 100 of each, so the
            // reader meets both shapes.
            if (i % 2 == 0)
                c.verification = Verification{Verification::ApiProbe{"GET", "https://api.example.com/v1/" + std::to_string(i),
                                                                     "bearer", {{"X-Version", "2"}}, "status == 200", 5000}};
            else
                c.verification = Verification{Verification::ShellCommand{"tool --version", "stdout matches '^1\\.'", 5000}};
            c.value_validation = ValueValidation{ValueValidation::Regex{"^sk_[A-Za-z0-9]+$", "Starts with sk_", "sk_…"}};
            c.detection_hints.env_vars = {"SERVICE_" + std::to_string(i) + "_KEY"};
            m.capabilities.push_back(std::move(c));
        }
        // Written by the project's own serialiser, so the text has the layout that
        // manifest_to_yaml produces.
        return manifest_to_yaml(m).value();
    }();
    return text;
}

// The floor: every event of the document, nothing built from them.
void BM_LibyamlEventParse(benchmark::State& state) {
    std::string const& text = large_manifest();
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        // libyaml reads from this buffer without copying it, so the text has to outlive the
        // parser.
        yaml_parser_set_input_string(&parser, reinterpret_cast<unsigned char const*>(text.data()), text.size());
        std::size_t events = 0;
        for (bool done = false; !done;) {
            yaml_event_t event;
            // A parse error ends the loop early; the failed call leaves no event to delete.
            if (!yaml_parser_parse(&parser, &event)) break;
            // Has to be read before yaml_event_delete, which clears the event and its type. Read
            // afterwards, the end of the stream would never be seen.
            done = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
            ++events;
        }
        yaml_parser_delete(&parser);
        benchmark::DoNotOptimize(events);
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_LibyamlEventParse)->Unit(benchmark::kMicrosecond);

void BM_ReadManifest(benchmark::State& state) {
    std::string const& text = large_manifest();
    for (auto _ : state) {
        auto m = Manifest::from_yaml(text);
        if (!m) state.SkipWithError(m.error().c_str());
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMicrosecond);

// The floor: 20 runs of `sh -c true`, one after the other.
void BM_TwentyBareShellRuns(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            SpawnOptions options;
            options.argv = {"/bin/sh", "-c", "true"};
            auto child = spawn(options);
            if (!child) state.SkipWithError("spawn failed");
            // Waiting here keeps the runs one after the other; without it the 20 shells would
            // overlap.
            benchmark::DoNotOptimize(child->wait());
        }
    }
}
// The work is done in child processes, which this thread's CPU time would leave out, so real time
// is what counts.
BENCHMARK(BM_TwentyBareShellRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 contained shell checks (own group, ledger record, group kill, record
// settled), eight at a time.
void BM_VerifyTwentyShellChecks(benchmark::State& state) {
    // Holds the application data as well as serving as the project folder. The variable is set
    // before the first verification and removed after the last, so it does not carry over to a
    // later benchmark.
    test::TempDir dir;
    ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
    std::vector<Capability> capabilities;
    for (int i = 0; i < 20; ++i) {
        Capability c;
        // Only the ids differ, c0 to c19; reference, name and check are the same for all.
        c.id = "c" + std::to_string(i);
        c.catalog_ref = "r";
        c.name = "N";
        // With no expression on the output, unlike the manifest's shell checks, the command is all
        // there is to run.
        c.verification = Verification{Verification::ShellCommand{"true", std::nullopt, 5000}};
        capabilities.push_back(std::move(c));
    }
    // One pool serves the untimed first call and all the timed ones, so making it is not measured.
    TaskPool pool;
    verify_capabilities(pool, dir.path().string(), capabilities);  // the login-shell PATH, computed once
    for (auto _ : state) benchmark::DoNotOptimize(verify_capabilities(pool, dir.path().string(), capabilities));
    ::unsetenv("RAVELTHORN_APP_DATA_DIR");
}
BENCHMARK(BM_VerifyTwentyShellChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
