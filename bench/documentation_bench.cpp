// The documentation workspace and the spec writer's tree search beside their
// floors: documentation_search over 2,000 documents beside scan_documents
// alone; reconcile_root of an unchanged folder of 2,000 documents beside the
// scan; verify_action_parity over a 10,000-file tree beside `grep -rlF` of
// the same literal.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "documentation/filesystem.h"
#include "documentation/manifest.h"
#include "documentation/search.h"
#include "process/subprocess.h"
#include "spec_writer/action_parity.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
using namespace ravel::documentation;
namespace fs = std::filesystem;

// Times work over two generated trees on disk, a documentation workspace and a source tree, each
// written once on first use and then shared by the benchmarks that read it. Contents follow from
// the loop indices, so a benchmark and its floor see the same bytes. The folder names here double
// as the category value in each document's front matter.
constexpr std::string_view kCategoryFolders[] = {"deployment", "operations", "configuration", "coding", "end-user"};

// 2,000 documents of about 2 KB each, spread over the five categories.
struct DocumentationCorpus {
    test::TempDir dir;
    fs::path workspace = dir / "ws";
    DocumentationCorpus() {
        for (int i = 0; i < 2000; ++i) {
            std::string_view const category = kCategoryFolders[i % 5];
            // Whole paragraphs are added until the body reaches 2,000 bytes: document 7 takes 43
            // of 47 bytes, 2,021 in all, and document 1234 takes 40 of 50, exactly 2,000.
            std::string body;
            while (body.size() < 2000) body += fmt::format("Paragraph about service {} and its login flow.\n\n", i);
            test::write_text(workspace / "docs/documentation" / category / fmt::format("doc-{}.md", i),
                             fmt::format("---\nschema_version: 1\nid: doc-{}\ntitle: Document {}\ncategory: {}\n"
                                         "tags: [t{}, shared]\ncreated_at: 2026-01-01T00:00:00Z\n"
                                         "updated_at: 2026-01-01T00:00:00Z\n---\n\n# Document {}\n\n{}",
                                         i, i, category, i % 7, i, body));
        }
    }
    DocumentationRoot root() const { return *DocumentationRoot::from_workspace(workspace, false); }
};

// One corpus serves the three document benchmarks, so what reconciling writes to disk remains for
// whatever runs later in the same process.
DocumentationCorpus const& corpus() {
    static DocumentationCorpus const c;
    return c;
}

void BM_ScanDocuments2000(benchmark::State& state) {
    auto const root = corpus().root();
    for (auto _ : state) benchmark::DoNotOptimize(root.scan_documents());
}
BENCHMARK(BM_ScanDocuments2000)->Unit(benchmark::kMillisecond);

// Each document holds "login" and "service", but 1234 occurs only in document 1234, so the query
// mixes words common to the whole corpus with a rare one.
void BM_DocumentationSearch2000(benchmark::State& state) {
    DocumentationScope const scope{corpus().workspace.string(), std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(search(scope, "login service 1234", {}, 50, 0));
}
BENCHMARK(BM_DocumentationSearch2000)->Unit(benchmark::kMillisecond);

void BM_ReconcileUnchanged2000(benchmark::State& state) {
    auto const root = corpus().root();
    (void)reconcile_root(root);  // the catalogue exists; later passes write nothing
    for (auto _ : state) benchmark::DoNotOptimize(reconcile_root(root));
}
BENCHMARK(BM_ReconcileUnchanged2000)->Unit(benchmark::kMillisecond);

// 10,000 small source files in 100 folders; the literal sits in the last one.
struct SourceTree {
    test::TempDir dir;
    fs::path root = dir / "tree";
    SourceTree() {
        // Folder 12, file 34 is src/m012/f034.ts and returns 1234; the doubled braces are fmt's
        // escape for single ones.
        for (int d = 0; d < 100; ++d)
            for (int f = 0; f < 100; ++f)
                test::write_text(root / fmt::format("src/m{:03}/f{:03}.ts", d, f),
                                 fmt::format("export function f{}() {{ return {}; }}\n", f, d * 100 + f));
        test::write_text(root / "src/m099/handler.ts", "case 'needle_action': handle();\n");
    }
};

SourceTree const& tree() {
    static SourceTree const t;
    return t;
}

void BM_VerifyActionParity10000Files(benchmark::State& state) {
    // The literal and the path repeat what SourceTree writes to its handler file, and the grep
    // benchmark searches for the same literal, so a change to one must reach the others.
    std::vector<spec_writer::ActionParityRequest> const actions{
        {"needle_action", "", {}, "src/m099/handler.ts", std::nullopt}};
    for (auto _ : state) benchmark::DoNotOptimize(spec_writer::verify_action_parity(tree().root.string(), actions));
}
BENCHMARK(BM_VerifyActionParity10000Files)->Unit(benchmark::kMillisecond);

void BM_GrepRecursiveLiteral10000Files(benchmark::State& state) {
    for (auto _ : state) {
        SpawnOptions options;
        // With -l grep leaves a file at its first match, and -F takes the literal as plain text
        // instead of a pattern; the time includes starting the process.
        options.argv = {"grep", "-rlF", "needle_action", tree().root.string()};
        benchmark::DoNotOptimize(run_with_deadline(options, std::chrono::seconds(60)));
    }
}
BENCHMARK(BM_GrepRecursiveLiteral10000Files)->Unit(benchmark::kMillisecond);

}  // namespace
