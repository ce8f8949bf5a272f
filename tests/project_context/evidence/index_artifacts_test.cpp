/*
 * Covers evidence taken from ready-made index files in a workspace: ctags files for the syntax
 * level, LSIF dumps and SCIP files for the semantic level. The collection tests write small
 * artifacts into a temporary directory, run a collector and compare its completion state, claims
 * and counts. Tag parsing, document paths and symbol shortening are also tested by themselves.
 * Full, incremental and cancelled runs are included, as are links that lead out of the workspace.
 */
#include "project_context/evidence/index_artifacts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace ravel::project_context::evidence::index_artifacts {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Creates missing parent directories and replaces an existing file, so a test can swap one
// artifact for another. The stream is a temporary and closes at the end of the statement, so the
// bytes are written before a collector reads them.
void write(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

EvidenceRequest request_for(fs::path const& root, bool rebuild = true) {
    EvidenceRequest request;
    request.descriptor.project_key = "p";
    request.descriptor.workspace_path = root.string();
    request.rebuild = rebuild;
    return request;
}

TEST(SyntaxTags, ParsingBoundsAndPaths) {
    // Two names remain: the header lines, the path outside the project, the empty name and the
    // line without a tab are skipped. ./src/a.c joins src/a.c, and the second main isn't added
    // again.
    auto const parsed = parse_ctags(
        "!_TAG_FILE_FORMAT\t2\n!_TAG\nmain\tsrc/a.c\t/^int main/;\"\tf\ninit\t./src/a.c\t1\nmain\tsrc/a.c\t9\n"
        "bad\t../x.c\t1\n\tsrc/b.c\t1\nnotab\n");
    EXPECT_FALSE(parsed.bounded);
    ASSERT_EQ(parsed.symbols_by_path.size(), 1U);
    EXPECT_EQ(parsed.symbols_by_path.at("src/a.c"), (Strings{"main", "init"}));

    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += fmt::format("s{}\tf{}.c\t1\n", i, i);
    EXPECT_FALSE(parse_ctags(lines).bounded);
    // Exactly 20000 lines fit; one more marks the result as bounded.
    EXPECT_TRUE(parse_ctags(lines + "x\ty.c\t1\n").bounded);

    std::string many;
    for (int i = 0; i < 64; ++i) many += fmt::format("s{}\ta.c\t1\n", i);
    EXPECT_FALSE(parse_ctags(many).bounded);
    // The extra line repeats s0 and brings no new name, yet it still counts: once a file holds 64
    // symbols, a further line for it marks the result as bounded.
    EXPECT_TRUE(parse_ctags(many + "s0\ta.c\t1\n").bounded);
}

TEST(SyntaxTags, CollectionOverATagsFile) {
    test::TempDir dir;
    auto const root = dir / "ws";
    write(root / "tags", "main\tsrc/a.c\t1\ninit\tsrc/a.c\t2\nhelper\tsrc/b.c\t1\n");
    // The tags file in the root wins over this one, so src/c.c must add no candidate.
    write(root / ".cache/tags", "other\tsrc/c.c\t1\n");
    EXPECT_EQ(find_ctags(root), root / "tags");
    auto const result = collect_syntax(request_for(root), {});
    EXPECT_EQ(result.completion, CompletionState::Complete);
    EXPECT_EQ(result.capability, CapabilityLevel::Syntax);
    EXPECT_EQ(result.input_keys, (Strings{"syntax:tags"}));
    ASSERT_EQ(result.candidates.size(), 2U);
    EXPECT_EQ(result.candidates[0].claims[0].claim_text,
              "`src/a.c` defines 2 symbol(s) according to the project's ctags artifact: main, init.");
    EXPECT_EQ(result.candidates[0].nodes.size(), 3U);
    EXPECT_EQ(result.candidates[0].edges.size(), 2U);

    auto incremental = request_for(root, false);
    // The absolute /src/a.c isn't taken for src/a.c, so only src/b.c is reported.
    incremental.changed_paths = {"src/b.c", "/src/a.c"};
    auto const some = collect_syntax(incremental, {});
    ASSERT_EQ(some.candidates.size(), 1U);
    EXPECT_EQ(some.candidates[0].claims[0].scope.paths, (Strings{"src/b.c"}));

    EXPECT_EQ(collect_syntax(request_for(root), [] { return true; }).completion, CompletionState::Partial);

    fs::create_directories(dir / "scip-only");
    write(dir / "scip-only/index.scip", "x");
    // find_artifact reports a lone SCIP file, but the syntax collector has no use for it without a
    // tags file.
    EXPECT_EQ(collect_syntax(request_for(dir / "scip-only"), {}).completion, CompletionState::Unsupported);
    EXPECT_EQ(find_artifact(dir / "scip-only"), dir / "scip-only/index.scip");

    // A tags file leading out of the workspace is never read.
    write(dir / "secret-tags", "leaked\tsrc/z.c\t1\n");
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "secret-tags", dir / "linked/tags");
    auto const linked = collect_syntax(request_for(dir / "linked"), {});
    EXPECT_EQ(linked.completion, CompletionState::Unavailable);
    EXPECT_TRUE(linked.candidates.empty());
}

TEST(SemanticIndex, DocumentUrisResolveOnlyInsideTheProject) {
    test::TempDir dir;
    auto const root = dir / "ws";
    fs::create_directories(root / "src");
    struct Case {
        std::string uri;
        std::optional<std::string> path;
    };
    // A path needn't exist: src/new/dir/x.ts was not created and still resolves. A file URI may
    // have no host or localhost, %20 becomes a space and outer spaces are trimmed. Another host,
    // another scheme, a drive path or a path outside the root gives no result.
    std::vector<Case> const cases = {
        {"file://" + (root / "src/a.ts").string(), "src/a.ts"},
        {"file://localhost" + (root / "src/b%20c.ts").string(), "src/b c.ts"},
        {"src/a.ts", "src/a.ts"},
        {"  src/new/dir/x.ts ", "src/new/dir/x.ts"},
        {"https://example.com/src/a.ts", std::nullopt},
        {"untitled:Untitled-1", std::nullopt},
        {"C:\\src\\a.ts", std::nullopt},
        {"../a.ts", std::nullopt},
        {(dir / "elsewhere.ts").string(), std::nullopt},
        {"file://host.example" + (root / "src/a.ts").string(), std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(document_path(c.uri, root), c.path) << c.uri;
    // The name out/elsewhere.ts lies under the root, but the link leads to the root's parent, so
    // comparing the text of the path alone would wrongly accept it.
    fs::create_symlink(dir.path(), root / "out");
    EXPECT_EQ(document_path("out/elsewhere.ts", root), std::nullopt);

    // The last part after the separators wins and a closing # is ignored. A name made only of
    // separators falls back to its trimmed text.
    EXPECT_EQ(short_symbol("pkg/mod:Type#method"), "method");
    EXPECT_EQ(short_symbol("npm lib 1.0 src/Type#"), "Type");
    EXPECT_EQ(short_symbol(" # "), "#");
}

// Builds a small graph, one JSON object per line. Range 10 in src/a.ts reaches its symbols in two
// hops, by the next edge to 20 and from there to each moniker, while range 11 in src/b.ts has its
// moniker directly. Ids switch between numbers and strings, so 2 and "2" must match. The last line
// isn't JSON and must not spoil the rest.
std::string lsif_dump(fs::path const& root, int symbols_for_a) {
    std::string out;
    out += R"({"id":1,"type":"vertex","label":"metaData"})" "\n";
    out += fmt::format(R"({{"id":2,"type":"vertex","label":"document","uri":"file://{}"}})", (root / "src/a.ts").string()) + "\n";
    out += R"({"id":"3","type":"vertex","label":"document","uri":"src/b.ts"})" "\n";
    out += R"({"id":10,"type":"vertex","label":"range"})" "\n";
    out += R"({"id":11,"type":"vertex","label":"range"})" "\n";
    out += R"({"id":12,"type":"edge","label":"contains","outV":"2","inVs":[10]})" "\n";
    out += R"({"id":13,"type":"edge","label":"contains","outV":3,"inVs":[11]})" "\n";
    out += R"({"id":14,"type":"edge","label":"next","outV":10,"inV":20})" "\n";
    int id = 100;
    // Each round takes two ids, one for the symbol and one for its edge, starting at 100 to stay
    // clear of the fixed ids.
    for (int i = 0; i < symbols_for_a; ++i, id += 2) {
        out += fmt::format(R"({{"id":{},"type":"vertex","label":"moniker","identifier":"pkg/a:Type#m{}"}})", id, i) + "\n";
        out += fmt::format(R"({{"id":{},"type":"edge","label":"moniker","outV":20,"inV":{}}})", id + 1, id) + "\n";
    }
    out += R"({"id":50,"type":"vertex","label":"moniker","identifier":"pkg/b:helper"})" "\n";
    out += R"({"id":51,"type":"edge","label":"textDocument/moniker","outV":11,"inV":50})" "\n";
    out += "not json\n";
    return out;
}

TEST(SemanticIndex, LsifDumpsAndScipPresence) {
    test::TempDir dir;
    auto const root = dir / "ws";
    fs::create_directories(root / "src");
    write(root / "dump.lsif", lsif_dump(root, 2));
    auto const result = collect_semantic(request_for(root), {});
    EXPECT_EQ(result.completion, CompletionState::Complete);
    EXPECT_EQ(result.capability, CapabilityLevel::Semantic);
    EXPECT_EQ(result.input_keys, (Strings{"semantic:dump.lsif"}));
    ASSERT_EQ(result.candidates.size(), 3U);
    EXPECT_EQ(result.candidates[0].claims[0].claim_text,
              "The project's semantic index resolves 2 symbol(s) in `src/a.ts`: m0, m1.");
    EXPECT_EQ(result.candidates[1].claims[0].claim_text,
              "The project's semantic index resolves 1 symbol(s) in `src/b.ts`: helper.");
    EXPECT_EQ(result.candidates[2].claims[0].claim_text,
              "`dump.lsif` is a semantic index covering 2 document(s), 3 symbol(s), and 2 symbol occurrence(s).");

    auto incremental = request_for(root, false);
    incremental.changed_paths = {"src/a.ts"};
    EXPECT_EQ(collect_semantic(incremental, {}).candidates.size(), 1U);

    // With 65 symbols in one document the read passes its bound, so the run turns Partial.
    write(root / "dump.lsif", lsif_dump(root, 65));
    auto const bounded = collect_semantic(request_for(root), {});
    EXPECT_EQ(bounded.completion, CompletionState::Partial);
    EXPECT_EQ(bounded.diagnostics.at(0).message, "the semantic index artifact was read up to its bound");

    // dump.lsif is still in the root, so the SCIP file takes precedence even from .cache. The
    // claim gives its size, 10 bytes for the text written here, and no symbols.
    write(root / ".cache/index.scip", "scip bytes");
    auto const scip = collect_semantic(request_for(root), {});
    EXPECT_EQ(scip.completion, CompletionState::Partial);
    ASSERT_EQ(scip.candidates.size(), 1U);
    EXPECT_TRUE(scip.candidates[0].claims[0].claim_text.starts_with("`.cache/index.scip` is a SCIP semantic index of 10 bytes."));
    EXPECT_EQ(scip.diagnostics.at(0).message, "a SCIP artifact is present; only its presence is indexed in this build");

    // An index leading out of the workspace is passed over.
    write(dir / "outside.lsif", lsif_dump(root, 1));
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "outside.lsif", dir / "linked/dump.lsif");
    // With the link passed over there is no index left, hence Unsupported, whereas the linked tags
    // file above ends as Unavailable.
    EXPECT_EQ(collect_semantic(request_for(dir / "linked"), {}).completion, CompletionState::Unsupported);
    SemanticProvider provider;
    EXPECT_EQ(provider.supports({.workspace_path = (dir / "linked").string()}).error(),
              "no semantic index artifact was found");
    EXPECT_EQ(collect_semantic(request_for(root), [] { return true; }).completion, CompletionState::Partial);
}

}  // namespace
}  // namespace ravel::project_context::evidence::index_artifacts
