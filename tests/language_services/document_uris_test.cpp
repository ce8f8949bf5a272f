#include "language_services/document_uris.h"

#include <fstream>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::language_services {
namespace {

namespace fs = std::filesystem;

std::string outcome_text(std::expected<std::string, std::string> const& r) { return r ? *r : "error: " + r.error(); }

TEST(EditorUris, BuildsEditorUrisFromRelativePaths) {
    struct Case {
        std::string_view session;
        std::string_view path;
        std::optional<std::string_view> uri;
    } const cases[] = {
        {"s1", "src\\util\\a b.ts", "ravelthorn-file://s1/file/src/util/a%20b.ts"},
        {"s1", "./x/../y", "ravelthorn-file://s1/file/x/y"},
        {"Sess-ABC", "a.ts", "ravelthorn-file://Sess-ABC/file/a.ts"},
        {"s1", "a#b?c%d", "ravelthorn-file://s1/file/a%23b%3Fc%25d"},
        {"s1", "\xc3\xbc.ts", "ravelthorn-file://s1/file/%C3%BC.ts"},
        {"s1", "", "ravelthorn-file://s1/file"},
        {"bad id", "a", std::nullopt},
        {"a@b", "a", std::nullopt},
        {"a:b", "a", std::nullopt},
    };
    for (auto const& c : cases) {
        auto uri = monaco_uri(c.session, c.path);
        ASSERT_EQ(uri.has_value(), c.uri.has_value()) << c.session << " " << c.path;
        if (uri) {
            EXPECT_EQ(*uri, *c.uri);
        }
    }
}

TEST(EditorUris, ReadsTheRelativePathOfAnEditorUri) {
    struct Case {
        std::string_view uri;
        std::string_view outcome;
    } const cases[] = {
        {"ravelthorn-file://s1/file/src/a%2Fb.ts", "src/a/b.ts"},
        {"ravelthorn-file://s1/file/..%2Fetc/passwd", "../etc/passwd"},
        {"ravelthorn-file://s1/file/a.ts?x=1#top", "a.ts"},
        {"ravelthorn-file://s1/file/a%zz", "error: Invalid percent escape in Ravelthorn document URI"},
        {"ravelthorn-file://s1/file/a%2", "error: Invalid percent escape in Ravelthorn document URI"},
        {"ravelthorn-file://s1/file/%FF", "error: Document URI path is not UTF-8"},
        {"ravelthorn-file://s2/file/a", "error: Language service params reference another session"},
        {"ravelthorn-file://S1/file/a", "error: Language service params reference another session"},
        {"file:///file/a", "error: Language service params reference another session"},
        {"ravelthorn-file://s1/file", "error: Invalid Ravelthorn document URI"},
        {"ravelthorn-file://s1/other/x", "error: Invalid Ravelthorn document URI"},
        {"ravelthorn-file://s1/file/%2E%2E/x", "error: Invalid Ravelthorn document URI"},
        {"not a uri", "error: Invalid Ravelthorn document URI"},
    };
    for (auto const& c : cases) EXPECT_EQ(outcome_text(relative_path_from_monaco_uri(c.uri, "s1")), c.outcome) << c.uri;

    // What monaco_uri writes reads back unchanged.
    EXPECT_EQ(outcome_text(relative_path_from_monaco_uri(*monaco_uri("s1", "a b/c#d%e"), "s1")), "a b/c#d%e");
}

TEST(EditorUris, ChecksEditorPathsAndLanguageIds) {
    struct Case {
        std::string path;
        std::string outcome;
    } const cases[] = {
        {"src//a.ts/", "src/a.ts"},
        {"src\\a.ts", "src/a.ts"},
        {"a/./b", "a/b"},
        {"a/.", "a"},
        {"./src/a.ts", "error: Document path escapes the session workspace"},
        {".", "error: Document path escapes the session workspace"},
        {"src/../a.ts", "error: Document path escapes the session workspace"},
        {"..", "error: Document path escapes the session workspace"},
        {"/etc/hosts", "error: Document path must be project-relative"},
        {"\\etc", "error: Document path must be project-relative"},
        {"", "error: Project-relative document path is invalid"},
        {std::string("a\0b", 3), "error: Project-relative document path is invalid"},
    };
    for (auto const& c : cases) EXPECT_EQ(outcome_text(validate_relative_path(c.path)), c.outcome) << c.path;

    for (std::string id : std::vector<std::string>{"cpp", "csharp", "x-1+_#", std::string(64, 'a')}) EXPECT_TRUE(validate_language_id(id)) << id;
    for (std::string id : std::vector<std::string>{"", std::string(65, 'a'), "cpp ", "c.pp", "c++\n"}) {
        auto refused = validate_language_id(id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), "Language id is invalid");
    }
}

// A workspace with a file, a directory, links inside and out, and a
// dangling link; plus a directory outside it.
class Confinement : public ::testing::Test {
protected:
    void SetUp() override {
        ws = fs::canonical(dir.path()) / "ws";
        outside = fs::canonical(dir.path()) / "outside";
        fs::create_directories(ws / "src");
        fs::create_directories(outside);
        std::ofstream(ws / "src" / "a.ts") << "let a = 1;\n";
        std::ofstream(outside / "secret.ts") << "secret\n";
        fs::create_symlink(outside / "secret.ts", ws / "out");
        fs::create_symlink(ws / "src" / "a.ts", ws / "in");
        fs::create_symlink(ws / "nowhere", ws / "dangle");
        fs::create_directory_symlink(outside, ws / "outdir");
    }
    std::string file_uri(fs::path const& p) { return *path_to_file_uri(p); }

    test::TempDir dir;
    fs::path ws;
    fs::path outside;
};

TEST_F(Confinement, ResolvesDocumentsInsideTheWorkspaceOnly) {
    auto resolved = [&](std::string_view rel) {
        auto r = resolve_inside_workspace(ws, rel);
        return r ? r->string() : "error: " + r.error();
    };
    EXPECT_EQ(resolved("src/a.ts"), (ws / "src/a.ts").string());
    EXPECT_EQ(resolved("in"), (ws / "src/a.ts").string());
    EXPECT_EQ(resolved("src/new/x.ts"), (ws / "src/new/x.ts").string());
    EXPECT_EQ(resolved("out"), "error: Document path escapes the session workspace");
    EXPECT_EQ(resolved("outdir/x.ts"), "error: Document path escapes the session workspace");
    EXPECT_EQ(resolved("src"), "error: Document path points to a directory");
    EXPECT_TRUE(resolved("dangle").starts_with("error: Cannot resolve document path: ")) << resolved("dangle");
}

TEST_F(Confinement, RewritesAndConfinesRequestUris) {
    auto rewritten = [&](Json params) {
        auto r = validate_and_rewrite_request_uris(params, ws, "s1");
        return r ? dump_json(params) : "error: " + r.error();
    };
    Json editor = Json::parse(R"({"textDocument":{"uri":"ravelthorn-file://s1/file/src/a.ts"},"position":{"line":0}})");
    EXPECT_EQ(rewritten(editor),
              R"({"textDocument":{"uri":")" + file_uri(ws / "src/a.ts") + R"("},"position":{"line":0}})");
    Json nested = Json::parse(R"({"items":[{"targetUri":"ravelthorn-file://s1/file/in"}]})");
    EXPECT_EQ(rewritten(nested), R"({"items":[{"targetUri":")" + file_uri(ws / "src/a.ts") + R"("}]})");

    struct Case {
        Json params;
        std::string outcome;
    } const refused[] = {
        {Json{{"uri", "file:///etc/hosts"}}, "error: Language service URI points outside the session workspace"},
        {Json{{"uri", "file:///..%2F..%2Fx"}}, "error: Language service URI escapes its filesystem root"},
        {Json{{"uri", file_uri(ws)}}, "error: Document path points to a directory"},
        {Json{{"uri", file_uri(ws / "out")}}, "error: Document path escapes the session workspace"},
        {Json{{"uri", "file://server/x"}}, "error: Language service params contain an invalid file URI"},
        {Json{{"newUri", "ravelthorn-file://s2/file/a"}}, "error: Language service params reference another session"},
        {Json{{"oldUri", "ravelthorn-file://s1/file/..%2Fsecret"}}, "error: Document path escapes the session workspace"},
    };
    for (auto const& c : refused) EXPECT_EQ(rewritten(c.params), c.outcome) << dump_json(c.params);

    // Other schemes and other members are left alone.
    EXPECT_EQ(rewritten(Json{{"uri", "untitled:foo"}, {"name", "file:///etc/hosts"}}),
              R"({"uri":"untitled:foo","name":"file:///etc/hosts"})");
}

TEST_F(Confinement, RewritesResultUrisInsideTheWorkspace) {
    std::string const inside = file_uri(ws / "src/a.ts");
    Json result = Json::array();
    result.push_back(Json{{"uri", inside}, {"range", Json::object()}});
    result.push_back(Json{{"uri", "file:///usr/include/stdio.h"}});
    result.push_back(Json{{"targetUri", file_uri(ws)}});
    Json edit = Json::object();
    edit["changes"] = Json::object();
    edit["changes"][inside] = Json::array({1});
    result.push_back(edit);
    rewrite_response_uris(result, ws, "s1");
    EXPECT_EQ(result[0]["uri"], "ravelthorn-file://s1/file/src/a.ts");
    EXPECT_EQ(result[1]["uri"], "file:///usr/include/stdio.h");
    EXPECT_EQ(result[2]["targetUri"], file_uri(ws));
    EXPECT_EQ(dump_json(result[3]), R"({"changes":{"ravelthorn-file://s1/file/src/a.ts":[1]}})");
}

TEST_F(Confinement, TranslatesPublishedUrisToWorkspacePaths) {
    EXPECT_EQ(relative_path_from_uri(file_uri(ws / "src/a.ts"), ws), "src/a.ts");
    EXPECT_EQ(relative_path_from_uri(file_uri(ws / "in"), ws), "src/a.ts");
    EXPECT_EQ(relative_path_from_uri(file_uri(ws / "src/missing.ts"), ws), "src/missing.ts");
    EXPECT_EQ(relative_path_from_uri(file_uri(ws), ws), "");
    EXPECT_EQ(relative_path_from_uri(file_uri(outside / "secret.ts"), ws), std::nullopt);
    EXPECT_EQ(relative_path_from_uri(file_uri(ws / "out"), ws), std::nullopt);
    EXPECT_EQ(relative_path_from_uri("file://server/" + (ws / "src/a.ts").string(), ws), std::nullopt);
    // A sibling whose name merely begins with the workspace's is outside.
    fs::create_directories(dir.path() / "ws2");
    EXPECT_EQ(relative_path_from_uri(file_uri(fs::canonical(dir.path() / "ws2")), ws), std::nullopt);
}

TEST(EditorUris, InjectsTheDocumentUri) {
    auto injected = [](Json params) {
        auto r = inject_text_document_uri(params, "file:///w/a.ts");
        return r ? dump_json(params) : "error: " + r.error();
    };
    EXPECT_EQ(injected(nullptr), R"({"textDocument":{"uri":"file:///w/a.ts"}})");
    EXPECT_EQ(injected(Json{{"textDocument", Json{{"uri", "x"}, {"version", 2}}}}),
              R"({"textDocument":{"uri":"file:///w/a.ts","version":2}})");
    EXPECT_EQ(injected(Json::array({1})), "error: Language service params must be an object");
    EXPECT_EQ(injected(Json{{"textDocument", 3}}), "error: textDocument params must be an object");
}

}  // namespace
}  // namespace ravel::language_services
