#include "monitoring/trace_receiver.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/time_format.h"
#include "http/loopback_origin.h"
#include "http/loopback_server.h"
#include "monitoring/otlp_json.h"
#include "monitoring/otlp_protobuf.h"
#include "storage/database.h"
#include "storage/monitor_telemetry.h"

namespace ravel {

namespace {

constexpr char const* kPlainText = "text/plain; charset=utf-8";

// Only clients of this machine write into the store: the exporters of the
// user's services (which send no Origin) and pages served from this machine.
// The Host must name the loopback too, so that a page of another site whose
// host name was rebound to 127.0.0.1 is refused. Answered 403, or nothing.
std::string_view receiver_refusal(HttpRequest const& req) {
    if (req.has_header("Origin") && !is_loopback_origin(req.get_header_value("Origin"))) return "origin not allowed";
    std::string const host = req.get_header_value("Host");
    if (!is_loopback_authority(trim(host))) return "host not allowed";
    return {};
}

// The receiver's CORS headers, for a request that passed receiver_refusal:
// the page's own origin is granted, no other.
void add_receiver_cors(HttpRequest const& req, HttpResponse& res) {
    if (req.has_header("Origin")) res.set_header("access-control-allow-origin", req.get_header_value("Origin"));
    res.set_header("access-control-allow-headers", "content-type, content-encoding, authorization");
    res.set_header("access-control-allow-methods", "POST, OPTIONS, GET");
    res.set_header("vary", "Origin");
}

// Answers 403 to a request receiver_refusal turns away; true when it did.
bool refused(HttpRequest const& req, HttpResponse& res) {
    std::string_view const refusal = receiver_refusal(req);
    if (refusal.empty()) return false;
    res.status = 403;
    res.set_content(std::string(refusal), kPlainText);
    return true;
}

// Every route answers only what receiver_refusal lets through.
HttpHandler local_only(HttpHandler handler) {
    return [handler = std::move(handler)](HttpRequest const& req, HttpResponse& res) {
        if (refused(req, res)) return;
        add_receiver_cors(req, res);
        handler(req, res);
    };
}

std::string receiver_content_type(HttpRequest const& req) {
    std::string value = req.get_header_value("Content-Type");
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return {};
    }
    return to_lower_ascii(value);
}

enum class TraceEncoding { None, Json, Protobuf };

// Decides by the media type alone (before any ";" parameter, trimmed): a
// CORS-simple "text/plain; x=json" from any web page is refused, not stored.
TraceEncoding trace_encoding(std::string const& content_type) {
    std::string_view media = content_type;
    if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
    media = trim(media);
    if (media == "application/json" || (media.starts_with("application/") && media.ends_with("+json")))
        return TraceEncoding::Json;
    if (media == "application/x-protobuf" || media == "application/protobuf" || media == "application/octet-stream")
        return TraceEncoding::Protobuf;
    return TraceEncoding::None;
}

void receive_traces(Database& db, HttpRequest const& req, HttpResponse& res) {
    auto fail = [&](std::string const& text) {
        res.status = 400;
        res.set_content(text, kPlainText);
    };
    TraceEncoding const encoding = trace_encoding(receiver_content_type(req));
    if (encoding == TraceEncoding::None) return fail("expected application/json or application/x-protobuf");
    std::int64_t const now = unix_seconds();
    auto spans = encoding == TraceEncoding::Json ? otlp::parse_otlp_json(req.body, db, now)
                                                 : otlp::parse_otlp_protobuf(req.body, db, now);
    if (!spans) return fail(spans.error());
    if (auto stored = insert_monitor_telemetry_spans(db, *spans); !stored) return fail(stored.error().message());
    res.status = 200;
    if (encoding == TraceEncoding::Json)
        res.set_content("{}", "application/json");
    else
        res.set_content("", "application/x-protobuf");
}

}  // namespace

std::expected<std::shared_ptr<LoopbackServer>, std::string> start_telemetry_server(std::shared_ptr<Database> db,
                                                                                   std::uint16_t preferred_port) {
    auto bound = LoopbackServer::bind(preferred_port);
    if (!bound) bound = LoopbackServer::bind(0);
    if (!bound) {
        auto const& e = bound.error();
        return std::unexpected(e.stage == LoopbackBindError::Stage::Bind ? "bind telemetry receiver: " + e.text
                                                                         : "read telemetry receiver address: " + e.text);
    }
    std::shared_ptr<LoopbackServer> server = *bound;
    server->set_body_limit(kTraceBodyLimit);
    server->get("/health", local_only([](HttpRequest const&, HttpResponse& res) {
        res.set_content("Ravelthorn OTLP receiver", kPlainText);
    }));
    server->options("/v1/traces", local_only([](HttpRequest const&, HttpResponse& res) { res.status = 204; }));
    // A page of another site is turned away from its request head, before
    // any of its body is read.
    BodyGate const refuse_foreign{[](HttpRequest const& req, HttpResponse& res) { refused(req, res); }};
    server->post("/v1/traces", local_only([db](HttpRequest const& req, HttpResponse& res) {
        if (!db) {
            res.status = 400;
            res.set_content("Database error: the database is not open", kPlainText);
            return;
        }
        receive_traces(*db, req, res);
    }), refuse_foreign);
    server->start([](std::string const& error) { spdlog::error("[telemetry] receiver stopped: {}", error); });
    return server;
}

}  // namespace ravel
