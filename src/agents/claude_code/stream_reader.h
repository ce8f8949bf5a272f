// The reader of the CLI's stream lines: one line of JSON text straight into
// a typed RawStreamEvent. The text is tokenised once (SAX) and the records are
// filled from the tokens; JSON values are built only for the fields that hold
// JSON (tool inputs, "modelUsage", "response", `extra`). Field types are
// strict (an unsigned field refuses 1.0, -1 and out-of-range numbers), a
// JSON null counts as absent, and an unrecognised "type" is the Unknown kind.
// The tokens come off json's shared token tape, so a line nested deeper than
// the tape's 128 levels fails as a whole.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agents/claude_code/stream_records.h"
#include "json/read.h"

namespace ravel::json {
class TokenTape;
}  // namespace ravel::json

namespace ravel::agents::claude_code {

/// Why a stream line gave no event.
struct StreamLineError {
    enum class Kind {
        NotJson,   ///< the text is not one JSON value
        NotEvent,  ///< JSON, but not a RawStreamEvent
    };
    Kind kind = Kind::NotJson;
    std::string message;
};

/// Reads stream lines one after the other, reusing its token buffer; one per
/// parser task (not shared between threads).
class StreamLineReader {
public:
    StreamLineReader();
    ~StreamLineReader();
    StreamLineReader(StreamLineReader const&) = delete;
    StreamLineReader& operator=(StreamLineReader const&) = delete;

    /// Reads one trimmed line. A "stream_event" envelope yields its inner
    /// event, or Unknown when the inner event is missing or unreadable (the
    /// envelope's other members are dropped). A key repeated inside one object
    /// counts once, with its last value at its first place.
    std::expected<RawStreamEvent, StreamLineError> read(std::string_view line);

private:
    std::unique_ptr<json::TokenTape> tape_;
};

/// StreamLineReader::read with a reader of its own.
std::expected<RawStreamEvent, StreamLineError> read_stream_line(std::string_view line);

/// Reads a parsed JSON value as one stream event (no envelope unwrapping).
json::ReadResult<RawStreamEvent> read_raw_stream_event(Json const& value);

/// Reads a token-usage object ("usage") under the stream's rules.
json::ReadResult<UsageInfo> read_usage_info(Json const& value);

/// Reads a "rate_limit_info" object under the stream's rules.
json::ReadResult<RateLimitInfo> read_rate_limit_info(Json const& value);

}  // namespace ravel::agents::claude_code
