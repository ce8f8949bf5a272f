// A loopback HTTP service with scripted answers per path, recording every
// request: the stand-in for the public model catalogue and the providers'
// key-check endpoints.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ravel::test {

/// One request as the service received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  ///< names lower-cased
    std::string body;
    std::string target;  ///< the path with its query, as sent
    std::multimap<std::string, std::string> query;  ///< the query parameters, decoded

    /// The first value of a query parameter; "" when absent.
    std::string parameter(std::string const& name) const;

    /// The first value of a header (name in any case); "" when absent.
    std::string header(std::string const& name) const;
};

/// An answer a request handler gives.
struct FakeAnswer {
    int status = 200;
    std::string body;
};

/// The service; listening from construction until destruction.
class FakeHttpService {
public:
    FakeHttpService();
    ~FakeHttpService();
    FakeHttpService(FakeHttpService const&) = delete;
    FakeHttpService& operator=(FakeHttpService const&) = delete;

    /// The answer to every later request of path (any method). Paths without
    /// an answer get 404. A "Location" header is sent when location is set.
    void answer(std::string const& path, int status, std::string body, std::string location = {});
    /// A handler asked first for every later request (a stateful fake);
    /// when it gives no answer the scripted answers apply.
    void handle(std::function<std::optional<FakeAnswer>(RecordedRequest const&)> handler);
    /// How long every later answer waits before it is sent.
    void delay(std::chrono::milliseconds d);
    /// The requests served so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    /// "http://127.0.0.1:{port}" (no trailing "/").
    std::string base() const;
    /// "127.0.0.1:{port}".
    std::string authority() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace ravel::test
