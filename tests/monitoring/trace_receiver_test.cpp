/*
 * Runs a real receiver on a loopback port with a database in a temporary directory, and talks to
 * it over HTTP. An export posted to /v1/traces is checked for page origin, host name, content type
 * and body size, decoded from JSON or protobuf, and ends as rows that ReceiverRun::rows reads
 * back. Tests of refused exports look at the rows as well as the answer, since nothing may be left
 * behind. The protobuf bodies are built by hand, innermost message first.
 */
#include "monitoring/trace_receiver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/loopback_server.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

// Members are destroyed in reverse order, so the server and the database handle go before the
// directory that holds the database file.
struct ReceiverRun {
    test::TempDir dir;
    std::shared_ptr<Database> db;
    std::shared_ptr<LoopbackServer> server;

    explicit ReceiverRun(std::uint16_t preferred = 0) {
        db = Database::open((dir / "ravelthorn.db").string()).value();
        server = start_telemetry_server(db, preferred).value();
    }
    ~ReceiverRun() { server->stop(); }
    httplib::Client client() const { return httplib::Client("127.0.0.1", server->port()); }

    // Joins the thirteen columns of a row with bars, ordered by span_id, so that one string
    // compare covers the whole row. It takes the database guard itself, so callers give back their
    // own guard first or take it afterwards.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        auto guard = db->lock().value();
        auto stmt = guard->prepare(
                             "SELECT trace_id, span_id, project_path, service_name, operation_name, span_kind, "
                             "environment, started_at, finished_at, duration_ms, status_code, http_status, "
                             "attributes_json FROM monitor_telemetry_spans ORDER BY span_id")
                        .value();
        while (stmt.step().value()) {
            std::string row;
            for (int i = 0; i < 13; ++i) row += (i ? "|" : "") + stmt.column_text(i);
            out.push_back(row);
        }
        return out;
    }
};

TEST(TraceReceiver, AnswersHealthAndPreflightWithItsCorsHeaders) {
    ReceiverRun run;
    auto c = run.client();
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "Ravelthorn OTLP receiver");
    EXPECT_FALSE(health->has_header("access-control-allow-origin"));
    // Vary is sent even when the request had no Origin, because a cache must not reuse this answer
    // for a page that sends one.
    EXPECT_EQ(health->get_header_value("vary"), "Origin");
    auto options = c.Options("/v1/traces", httplib::Headers{{"Origin", "http://localhost:5173"}});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 204);
    EXPECT_EQ(options->get_header_value("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(options->get_header_value("access-control-allow-methods"), "POST, OPTIONS, GET");
    EXPECT_EQ(options->get_header_value("access-control-allow-headers"),
              "content-type, content-encoding, authorization");
    auto get = c.Get("/v1/traces");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
}

TEST(TraceReceiver, StoresTheSpansOfAJsonExport) {
    ReceiverRun run;
    {
        // The block ends the guard's life before the server has to store spans through the same
        // database.
        auto guard = run.db->lock().value();
        ASSERT_TRUE(guard->execute("INSERT INTO monitor_configs (project_path, created_at, updated_at) "
                                   "VALUES ('/srv/shop', 0, 0)"));
    }
    // Span A gives its times as strings and B as numbers, and both forms are accepted. B ends
    // before it starts, C has an empty trace id, and D sits under instrumentationLibrarySpans
    // instead of scopeSpans.
    std::string const body = R"({"resourceSpans":[{
        "resource":{"attributes":[{"key":"service.name","value":{"stringValue":"shop"}}]},
        "scopeSpans":[{"spans":[
          {"traceId":"T1","spanId":"A","name":"GET /","kind":2,"startTimeUnixNano":"2000000000",
           "endTimeUnixNano":"3500000000","status":{"code":2},
           "attributes":[{"key":"http.status_code","value":{"intValue":"200"}}]},
          {"traceId":"T1","spanId":"B","startTimeUnixNano":5000000000,"endTimeUnixNano":1,
           "attributes":[{"key":"project.path","value":{"stringValue":"/elsewhere"}},
                         {"key":"http.response.status_code","value":{"intValue":503}},
                         {"key":"service.name","value":{"stringValue":"api"}}]},
          {"traceId":"","spanId":"C"}]}]},
      {"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"ghost"}}]},
       "instrumentationLibrarySpans":[{"spans":[{"traceId":"T2","spanId":"D","status":{"code":"STATUS_CODE_OK"}}]}]}]})";
    auto c = run.client();
    auto r = c.Post("/v1/traces", body, "Application/JSON; charset=utf-8");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{}");
    EXPECT_EQ(run.rows(),
              (std::vector<std::string>{
                  R"(T1|A|/srv/shop|shop|GET /|server|dev|2|3|1500|error|200|{"service.name":"shop","http.status_code":"200"})",
                  R"(T1|B|/elsewhere|api|unnamed|internal|dev|5|0|0|error|503|{"service.name":"api","project.path":"/elsewhere","http.response.status_code":503})",
                  R"(T2|D|otel://ghost|ghost|unnamed|internal|dev|0|0|0|ok|0|{"service.name":"ghost"})",
              }));
}

TEST(TraceReceiver, RefusesWhatItCannotStore) {
    ReceiverRun run;
    auto c = run.client();
    // The content type must match as a whole media type: json in a parameter or inside a longer
    // name does not count. Byte 0x1f is read as a protobuf tag, whose low three bits give wire
    // type 7. The blank project.path gets past decoding and is refused by the store.
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    } const cases[] = {
        {"{}", "text/plain", "expected application/json or application/x-protobuf"},
        {"{", "application/json", "invalid OTLP JSON: "},
        {R"({"spans":[]})", "application/json", "OTLP JSON is missing resourceSpans"},
        {"\x1f\x8b\x08", "application/x-protobuf", "unsupported protobuf wire type 7"},
        {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"T","spanId":"S"}]}]}]})", "text/plain; x=json",
         "expected application/json or application/x-protobuf"},
        {R"({"resourceSpans":[]})", "", "expected application/json or application/x-protobuf"},
        {R"({"resourceSpans":[]})", "application/jsonp", "expected application/json or application/x-protobuf"},
        {R"({"resourceSpans":[]})", "multipart/form-data; boundary=json",
         "expected application/json or application/x-protobuf"},
        {R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"T","spanId":"S",
            "attributes":[{"key":"project.path","value":{"stringValue":"  "}}]}]}]}]})",
         "application/json", "Database error: Telemetry span requires trace_id, span_id, project_path and service_name"},
    };
    for (auto const& k : cases) {
        auto r = c.Post("/v1/traces", httplib::Headers{{"Origin", "http://127.0.0.1:3000"}}, k.body, k.content_type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << k.body;
        EXPECT_EQ(r->body.rfind(k.text, 0), 0u) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        // Refusals carry the CORS headers too; without them a permitted page could not read the
        // error text.
        EXPECT_EQ(r->get_header_value("access-control-allow-origin"), "http://127.0.0.1:3000");
        EXPECT_EQ(r->get_header_value("access-control-allow-methods"), "POST, OPTIONS, GET");
    }
    EXPECT_TRUE(run.rows().empty());
    // An export without spans is valid: an empty list in JSON, or no bytes at all in protobuf,
    // which is also answered as protobuf.
    auto empty = c.Post("/v1/traces", R"({"resourceSpans":[]})", "application/json");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    auto no_spans = c.Post("/v1/traces", "", "application/x-protobuf");
    ASSERT_TRUE(no_spans);
    EXPECT_EQ(no_spans->status, 200);
    EXPECT_EQ(no_spans->body, "");
    EXPECT_EQ(no_spans->get_header_value("Content-Type"), "application/x-protobuf");
}

// A small protobuf writer for export bodies.
std::string varint(std::uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
    return out;
}
// Wire type 2: tag, length, then the bytes. Strings and nested messages share this form, so
// nesting means passing one encoded message as the bytes of another.
std::string field_bytes(unsigned number, std::string const& bytes) {
    return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}
std::string field_varint(unsigned number, std::uint64_t v) { return varint(number << 3) + varint(v); }
std::string field_fixed64(unsigned number, std::uint64_t v) {
    std::string out = varint(number << 3 | 1);
    // Wire type 1 takes eight bytes whatever the value, lowest byte first.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}
// any_value must be encoded already: in the calls below its field 1 holds a string and its field 3
// an integer.
std::string key_value(std::string const& key, std::string const& any_value) {
    return field_bytes(1, key) + field_bytes(2, any_value);
}

TEST(TraceReceiver, StoresTheSpansOfAProtobufExport) {
    ReceiverRun run;
    std::string const resource =
        field_bytes(1, key_value("service.name", field_bytes(1, "api"))) +
        field_bytes(1, key_value("project.path", field_bytes(1, "/p")));
    // Ids are raw bytes and are stored as hex, 0A FF as 0aff. The span's own service.name replaces
    // the resource's api, the attribute without a value becomes null, and status code 0 leaves it
    // to the 503 to make the span an error.
    std::string const span_a = field_bytes(1, std::string("\x0a\xff", 2)) + field_bytes(2, "\x01") +
                               field_bytes(5, "GET /") + field_varint(6, 2) + field_fixed64(7, 2'000'000'000) +
                               field_fixed64(8, 3'500'000'000) +
                               field_bytes(9, key_value("http.response.status_code", field_varint(3, 503))) +
                               field_bytes(9, key_value("service.name", field_bytes(1, "worker"))) +
                               field_bytes(9, field_bytes(1, "nothing")) + field_bytes(15, field_varint(3, 0));
    std::string const span_no_id = field_bytes(1, "\x01") + field_varint(6, 9);
    std::string const body = field_bytes(1, field_bytes(1, resource) + field_bytes(2, field_bytes(2, span_a) +
                                                                                     field_bytes(2, span_no_id)));
    auto c = run.client();
    auto r = c.Post("/v1/traces", body, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(run.rows(),
              (std::vector<std::string>{
                  R"(0aff|01|/p|worker|GET /|server|dev|2|3|1500|error|503|{"service.name":"worker","project.path":"/p","http.response.status_code":"503","nothing":null})",
              }));
    // A start-group field inside a span fails the whole request.
    auto broken = c.Post("/v1/traces", field_bytes(1, field_bytes(2, field_bytes(2, span_a + varint(3 << 3 | 3)))),
                         "application/x-protobuf");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400);
    EXPECT_EQ(broken->body, "unsupported protobuf wire type 3");
}

// A page the user happens to open cannot write spans: only clients without
// an Origin (the exporters of services) and pages served from this machine
// reach the store, and only through a loopback host name (not one a page
// rebound to 127.0.0.1).
TEST(TraceReceiver, RefusesPagesOfOtherSites) {
    ReceiverRun run;
    std::string const export_body =
        R"({"resourceSpans":[{"resource":{"attributes":[{"key":"project.path","value":{"stringValue":"/p"}}]},
            "scopeSpans":[{"spans":[{"traceId":"T","spanId":"S"}]}]}]})";
    // The hosts name port 4318 whatever port the server got, so the name is judged and not the
    // port. It must match as a whole: a name that merely begins with localhost is refused.
    // Browsers send the origin null for pages such as sandboxed frames, and it is refused like a
    // foreign site.
    struct Case {
        char const* origin;  // none when empty
        char const* host;
        int status;
    } const cases[] = {
        {"https://evil.example", "127.0.0.1:4318", 403},
        {"null", "127.0.0.1:4318", 403},
        {"http://localhost.evil.example", "localhost:4318", 403},
        {"", "rebound.evil.example:4318", 403},
        {"http://localhost:5173", "rebound.evil.example:4318", 403},
        {"http://localhost:5173", "localhost:4318", 200},
        {"https://[::1]:8443", "[::1]:4318", 200},
        {"", "127.0.0.1:4318", 200},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(std::string(k.origin) + " on " + k.host);
        httplib::Headers headers{{"Host", k.host}};
        if (*k.origin) headers.emplace("Origin", k.origin);
        bool const allowed = k.status == 200;
        auto c = run.client();
        auto preflight = c.Options("/v1/traces", headers);
        ASSERT_TRUE(preflight);
        EXPECT_EQ(preflight->status, allowed ? 204 : 403);
        // A missing header reads as an empty string, which also fits the allowed request that sent
        // no Origin.
        EXPECT_EQ(preflight->get_header_value("access-control-allow-origin"), allowed ? k.origin : "");
        auto post = c.Post("/v1/traces", headers, export_body, "application/json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, k.status) << post->body;
        EXPECT_EQ(post->get_header_value("access-control-allow-origin"), allowed ? k.origin : "");
        EXPECT_EQ(run.rows().size(), allowed ? 1u : 0u);
        // Taken only after rows() has finished with the database; clearing the table lets each
        // case count from zero.
        auto guard = run.db->lock().value();
        ASSERT_TRUE(guard->execute("DELETE FROM monitor_telemetry_spans"));
    }
    // A refused page is answered from its request head: only the bodies of
    // the three allowed exports were read.
    EXPECT_EQ(run.server->body_bytes_read(), 3 * export_body.size());
}

// The limit holds for the body as the exporters send it: chunked (as the
// OpenTelemetry SDKs do) or compressed, counted as it inflates.
TEST(TraceReceiver, RefusesExportsOverTheBodyLimit) {
    ReceiverRun run;
    std::string const export_body =
        R"({"resourceSpans":[{"resource":{"attributes":[{"key":"project.path","value":{"stringValue":"/p"}}]},
            "scopeSpans":[{"spans":[{"traceId":"T","spanId":"S"}]}]}]})";
    // The export, then blanks up to the size: stored whole if it were read.
    auto padded = [&](std::size_t size) { return export_body + std::string(size - export_body.size(), ' '); };
    std::string const over = padded(kTraceBodyLimit + kTraceBodyLimit / 20);
    // The blanks compress to a small fraction, so the gzip case is under the limit on the wire and
    // can be refused only by its inflated size.
    struct Case {
        char const* what;
        bool compress;
        bool chunked;
    } const cases[] = {
        {"a chunked body", false, true},
        {"a gzip body", true, false},
        {"a body with its length", false, false},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = run.client();
        c.set_compress(k.compress);
        auto r = k.chunked ? c.Post(
                                 "/v1/traces",
                                 [&](std::size_t offset, httplib::DataSink& sink) {
                                     // offset is the number of bytes handed over so far. done()
                                     // has to be called to close the chunked body, since no length
                                     // tells the server where it ends.
                                     if (offset >= over.size()) {
                                         sink.done();
                                         return true;
                                     }
                                     std::size_t const n = std::min<std::size_t>(64 * 1024, over.size() - offset);
                                     return sink.write(over.data() + offset, n);
                                 },
                                 "application/json")
                           : c.Post("/v1/traces", over, "application/json");
        // The client must receive an answer even though its upload is refused; a dropped
        // connection would show up here as an error.
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 413);
    }
    EXPECT_TRUE(run.rows().empty());
    // A body of exactly the limit still passes, so the bound is inclusive.
    auto within = run.client().Post("/v1/traces", padded(kTraceBodyLimit), "application/json");
    ASSERT_TRUE(within);
    EXPECT_EQ(within->status, 200);
    EXPECT_EQ(run.rows().size(), 1u);
}

TEST(TraceReceiver, MovesToAnotherPortWhenThePreferredOneIsTaken) {
    ReceiverRun first;
    // first is destroyed after second, so its port stays taken throughout.
    ReceiverRun second(first.server->port());
    EXPECT_NE(second.server->port(), first.server->port());
    auto health = second.client().Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace ravel
