/*
 * Exercises the path of a release-content document from HTTP reply to parsed value. Helper
 * functions build a valid JSON document, and the cases change one part of it and compare the
 * refusal text, which also pins the order of the checks. The fetch tests come in two layers:
 * fetch_with_transport runs against a scripted transport to show how statuses and errors are
 * mapped, and the real HTTP transport runs against a local fake server to show its size and time
 * limits. Error texts are compared literally, so changing the wording in the parser or the
 * transport breaks these tests.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "changelog/release_content.h"
#include "changelog/release_fetch.h"
#include "json/json.h"
#include "support/fake_provider_api.h"

namespace ravel::release_content {
namespace {

using test::FakeProviderApi;
using test::ScriptedReply;

// Holds just the required members. The optional durationMs, posterUrl and captionsUrl are left
// out, so a case that needs one adds it.
Json spotlight_item(std::string id) {
    return Json{{"id", std::move(id)},
                {"title", "T"},
                {"description", "D"},
                {"media", {{"type", "image"}, {"url", "https://cdn.example/a.png"}, {"alt", "A"}}}};
}

Json note(std::string id, std::string category = "fix") {
    return Json{{"id", std::move(id)}, {"category", std::move(category)}, {"title", "Fixed"}};
}

Json document(Json spotlight = Json::array(), Json notes = Json::array()) {
    return Json{{"schemaVersion", 1}, {"version", "1.35.0"}, {"spotlight", spotlight}, {"releaseNotes", notes}};
}

// Gives the error text, or the marker "<accepted>", so that a document wrongly let through shows
// up as a plain string mismatch instead of a call to error() on a value.
std::string refusal(Json const& doc) {
    auto r = parse_release_content("1.35.0", dump_json(doc));
    return r ? std::string("<accepted>") : r.error();
}

TEST(ReleaseContent, AcceptsValidDocumentsAndWritesThemBack) {
    // The unknown member "extra" is tolerated but not written back, and the two absent lists come
    // back as empty arrays.
    auto minimal = parse_release_content("1.35.0", R"({"schemaVersion":1,"version":"1.35.0","extra":{"x":1}})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(dump_json(json::Writer<ReleaseContent>::write(*minimal)),
              R"({"schemaVersion":1,"version":"1.35.0","spotlight":[],"releaseNotes":[]})");

    Json item = spotlight_item("s1");
    // A null optional member counts as absent and is dropped on writing. The upper-case HTTPS
    // scheme is accepted and kept as typed, the unlisted category "breaking" turns into "other",
    // and a note may share the id "s1" with a spotlight item, because duplicates are looked for
    // within the notes.
    item["durationMs"] = nullptr;
    item["media"]["posterUrl"] = nullptr;
    item["media"]["captionsUrl"] = "HTTPS://cdn.example/c.vtt";
    auto full = parse_release_content("1.35.0", dump_json(document(Json::array({item}), Json::array({note("s1", "breaking")}))));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(dump_json(json::Writer<ReleaseContent>::write(*full)),
              R"({"schemaVersion":1,"version":"1.35.0","spotlight":[{"id":"s1","title":"T","description":"D","media":{"type":"image","url":"https://cdn.example/a.png","alt":"A","captionsUrl":"HTTPS://cdn.example/c.vtt"}}],"releaseNotes":[{"id":"s1","category":"other","title":"Fixed"}]})");
}

TEST(ReleaseContent, RefusesEveryBrokenRuleWithItsText) {
    Json thirty_one = Json::array();
    for (int i = 0; i < 31; ++i) thirty_one.push_back(spotlight_item("s" + std::to_string(i)));
    Json five_hundred_one = Json::array();
    for (int i = 0; i < 501; ++i) five_hundred_one.push_back(note("n" + std::to_string(i)));
    // Takes the document by value, so the shared base document stays valid for the next case.
    // Assigning through a pointer also creates a member that is not there yet, as with durationMs
    // and posterUrl.
    auto with = [](Json doc, std::string const& pointer, Json value) {
        doc[Json::json_pointer(pointer)] = std::move(value);
        return doc;
    };
    Json const one = document(Json::array({spotlight_item("s1")}), Json::array({note("n1")}));
    struct Case {
        char const* name;
        Json doc;
        std::string text;
    };
    // Two cases break two rules at once to fix the order: the version is compared before the items
    // are counted, and spotlight ids are checked before duplicate notes are looked for.
    Case const cases[] = {
        {"schema 2", with(one, "/schemaVersion", 2), "Unsupported release-content schema version"},
        {"version with v", with(one, "/version", "v1.35.0"), "Release-content version does not match the requested update"},
        {"wrong version wins over counts", with(document(thirty_one), "/version", "1.35.1"),
         "Release-content version does not match the requested update"},
        {"31 spotlight items", document(thirty_one), "Release content contains too many spotlight items"},
        {"501 notes", document(Json::array(), five_hundred_one), "Release content contains too many release notes"},
        {"blank spotlight id before duplicate note",
         document(Json::array({spotlight_item(" ")}), Json::array({note("n"), note("n")})), "spotlight item id cannot be empty"},
        {"duplicate notes", document(Json::array(), Json::array({note("n"), note("n")})), "Duplicate release-note item id"},
        {"blank title", with(one, "/spotlight/0/title", " "), "Spotlight title and description cannot be empty"},
        {"blank alt", with(one, "/spotlight/0/media/alt", ""), "Spotlight media alt text cannot be empty"},
        {"http media", with(one, "/spotlight/0/media/url", "http://cdn.example/a.png"), "spotlight media URL must use HTTPS"},
        {"relative media", with(one, "/spotlight/0/media/url", "/a.png"), "Invalid spotlight media URL"},
        {"data poster", with(one, "/spotlight/0/media/posterUrl", "data:image/png;base64,AAAA"),
         "spotlight poster URL must use HTTPS"},
        {"duration 2999", with(one, "/spotlight/0/durationMs", 2999), "Spotlight duration must be between 3000 and 30000 ms"},
        {"duration 30001", with(one, "/spotlight/0/durationMs", 30001), "Spotlight duration must be between 3000 and 30000 ms"},
        {"blank note title", with(one, "/releaseNotes/0/title", "   "), "Release-note title cannot be empty"},
    };
    for (auto const& c : cases) EXPECT_EQ(refusal(c.doc), c.text) << c.name;

    // Values of the wrong shape fail while the JSON is being read and share one prefix, unlike
    // schema version 2, which is well formed and gets its own text. A null list is refused here
    // although a null optional member is accepted.
    for (Json bad : {with(one, "/schemaVersion", -1), with(one, "/schemaVersion", 1.5),
                     with(one, "/spotlight/0/media/type", "audio"), with(one, "/spotlight", nullptr)})
        EXPECT_TRUE(refusal(bad).starts_with("Invalid release-content response: ")) << dump_json(bad);
    EXPECT_TRUE(refusal(Json{{"version", "1.35.0"}}).starts_with("Invalid release-content response: "));
    // Written as raw text because a Json object cannot hold the same key twice.
    auto repeated = parse_release_content("1.35.0", R"({"schemaVersion":1,"schemaVersion":1,"version":"1.35.0"})");
    EXPECT_TRUE(!repeated && repeated.error().starts_with("Invalid release-content response: "));

    // Both ends of the 3000 to 30000 ms range are allowed, and the ids "a " and "A" count as
    // different.
    Json edges = document(Json::array({with(spotlight_item("a"), "/durationMs", 3000),
                                       with(spotlight_item("b"), "/durationMs", 30000)}),
                          Json::array({note("a "), note("A"), note("x")}));
    EXPECT_EQ(refusal(edges), "<accepted>");
}

TEST(ReleaseContent, VersionsAreStrictSemanticVersions) {
    // Surrounding white space is trimmed, while the pre-release and build parts are kept. A
    // leading "v", a leading zero or a missing third number is refused.
    EXPECT_EQ(normalize_version(" \n1.35.0-beta.1+build.5\t"), "1.35.0-beta.1+build.5");
    for (char const* bad : {"1.35", "v1.35.0", "01.35.0", "", "latest"})
        EXPECT_EQ(normalize_version(bad).error(), "Invalid release version") << bad;
}

// Gives the same answer to each call until the test changes it, and records the URLs so that a
// test can also prove that no request was made.
struct ScriptedTransport : ReleaseContentTransport {
    std::expected<ReleaseContentHttpResponse, std::string> answer;
    std::vector<std::string> urls;
    std::expected<ReleaseContentHttpResponse, std::string> get(std::string const& url) override {
        urls.push_back(url);
        return answer;
    }
};

TEST(ReleaseContentFetch, MapsStatusesAndBodies) {
    ScriptedTransport t;
    // A 404 is not an error: the result holds an empty optional, meaning there is no content for
    // this version. The URL carries the trimmed version.
    t.answer = ReleaseContentHttpResponse{404, ""};
    auto none = fetch_with_transport(" 1.35.0 ", t, "https://downloads.example");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(t.urls.back(), "https://downloads.example/release-content/1.35.0.json");
    // 204 is refused like 500, although it is a success status, since it brings no document.
    for (std::uint16_t status : {500, 204}) {
        t.answer = ReleaseContentHttpResponse{status, ""};
        EXPECT_EQ(fetch_with_transport("1.35.0", t, "b").error(), fmt::format("Release-content API returned HTTP {}", status));
    }
    t.answer = ReleaseContentHttpResponse{200, dump_json(document())};
    EXPECT_TRUE(fetch_with_transport("1.35.0", t, "b").value());
    t.answer = ReleaseContentHttpResponse{200, R"({"schemaVersion":1,"version":"1.36.0"})"};
    EXPECT_EQ(fetch_with_transport("1.35.0", t, "b").error(), "Release-content version does not match the requested update");
    t.answer = std::unexpected(std::string("transport says no"));
    EXPECT_EQ(fetch_with_transport("1.35.0", t, "b").error(), "transport says no");
    // The version is checked before the transport is used, so the call count must stay the same.
    auto const calls = t.urls.size();
    EXPECT_EQ(fetch_with_transport("latest", t, "b").error(), "Invalid release version");
    EXPECT_EQ(t.urls.size(), calls);
}

TEST(ReleaseContentFetch, TheHttpTransportCapsTheBodyAndTheTime) {
    FakeProviderApi fake;
    std::string const path = "/release-content/1.35.0.json";
    auto url = release_content_url(fake.base(), "1.35.0");
    // The size limits are checked with room to spare on a loaded machine; the
    // short limit is for the stalls only.
    HttpReleaseContentTransport roomy(std::chrono::seconds(10));
    HttpReleaseContentTransport transport(std::chrono::milliseconds(500));

    // Chunked delivery declares no length, so the limit has to be applied to the bytes as they
    // arrive. A body of exactly the maximum passes, and one byte more is refused.
    ScriptedReply exact;
    exact.body = std::string(kMaxReleaseContentBytes, ' ');
    exact.delivery = ScriptedReply::Delivery::Chunked;
    fake.queue(path, exact);
    auto whole = roomy.get(url);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body.size(), kMaxReleaseContentBytes);
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.header("user-agent"), "Ravelthorn/1.35.0");
    EXPECT_EQ(sent.header("accept"), "application/json");

    ScriptedReply one_more = exact;
    one_more.body += " ";
    fake.queue(path, one_more);
    EXPECT_EQ(roomy.get(url).error(), "Release-content response is too large");

    // The declared length alone is enough for a refusal: just two bytes of body are supplied, yet
    // the error is about size.
    ScriptedReply declared;
    declared.delivery = ScriptedReply::Delivery::DeclaredLength;
    declared.declared_length = 2'000'000;
    declared.body = "{}";
    fake.queue(path, declared);
    EXPECT_EQ(roomy.get(url).error(), "Release-content response is too large");

    // A length of 100 is within the limit, so this time the two-byte body ends early and the
    // failure is a read error.
    ScriptedReply short_body = declared;
    short_body.declared_length = 100;
    fake.queue(path, short_body);
    EXPECT_TRUE(roomy.get(url).error().starts_with("Failed to read release content: "));

    // The server stalls for 5 s against a limit of 500 ms. The error text tells the phases apart:
    // after the head it is a read failure, before the head a failed request.
    ScriptedReply slow_body;
    slow_body.delivery = ScriptedReply::Delivery::StallAfterHead;
    slow_body.stall = std::chrono::seconds(5);
    fake.queue(path, slow_body);
    EXPECT_TRUE(transport.get(url).error().starts_with("Failed to read release content: "));

    ScriptedReply no_answer;
    no_answer.delivery = ScriptedReply::Delivery::StallBeforeHead;
    no_answer.stall = std::chrono::seconds(5);
    fake.queue(path, no_answer);
    EXPECT_TRUE(transport.get(url).error().starts_with("Release-content request failed: "));

    // The body of a 404 is left out of the result, so its 2,000,000 bytes do not trigger the size
    // error.
    ScriptedReply big_404;
    big_404.status = 404;
    big_404.body = std::string(2'000'000, 'x');
    fake.queue(path, big_404);
    auto missing = roomy.get(url);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->body.empty());
    EXPECT_EQ(kReleaseContentTimeLimit, std::chrono::seconds(12));
}

}  // namespace
}  // namespace ravel::release_content
