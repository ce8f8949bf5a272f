// A loopback HTTP service for the direct provider calls: per path a whole
// answer or a chunked stream (server-sent events) whose chunks go out one by
// one and which may then stall until released; every request is recorded
// with its headers, body and multipart files.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ravel::test {

/// One file part of a multipart request.
struct RecordedFile {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

/// One request as the service received it.
struct StreamRequest {
    std::string method;
    std::string target;  ///< path and query
    std::multimap<std::string, std::string> headers;  ///< names lower-cased
    std::string body;
    std::vector<RecordedFile> files;
    std::map<std::string, std::string> fields;  ///< multipart fields that are not files

    /// The first value of a header (name in any case); "" when absent.
    std::string header(std::string const& name) const;
};

class FakeStreamService {
public:
    FakeStreamService();
    ~FakeStreamService();
    FakeStreamService(FakeStreamService const&) = delete;
    FakeStreamService& operator=(FakeStreamService const&) = delete;

    /// A whole answer for every later request of path (query not compared),
    /// sent after delay (cut short when the service stops).
    void answer(std::string const& path, int status, std::string body,
                std::string content_type = "application/json",
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    /// How a chunked answer ends after its chunks.
    enum class StreamEnd { Close, Stall, Break };
    /// A successful chunked answer: the chunks in order, each sent on its
    /// own; then the stream ends, stalls until release(), or breaks off
    /// without its closing chunk.
    void stream(std::string const& path, std::vector<std::string> chunks, bool stall = false);
    void stream(std::string const& path, std::vector<std::string> chunks, StreamEnd end);
    /// Ends every stall and delay (and lets later ones end at once).
    void release();
    /// Waits until count streams are stalled at the same time.
    bool wait_stalled(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<StreamRequest> requests() const;
    /// "http://127.0.0.1:{port}".
    std::string base() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace ravel::test
