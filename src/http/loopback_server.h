// LoopbackServer: an HTTP server on 127.0.0.1 whose routing, request parsing
// and answers are cpp-httplib's (in the HTTP module, loaded by the first
// server), while this class owns the sockets: it accepts with close-on-exec,
// serves every connection as its own task on the elastic TaskPool (so
// requests that wait minutes for the user never starve later ones), and lets
// a waiting handler see that its client has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/http_message.h"

namespace ravel {

class TaskPool;

/// Why a server could not be set up.
struct LoopbackBindError {
    enum class Stage { Bind, Address };
    Stage stage = Stage::Bind;
    std::string text;  ///< the operating system's message
};

/// One listening loopback server. Routes are registered on router() before
/// start(); handlers run on pool threads. Once started it serves until stop()
/// (dropping this object does not stop it: a server started for the life of
/// the process needs no owner).
class LoopbackServer {
public:
    /// Binds 127.0.0.1 at port (0: a port the system chooses) and listens.
    /// Fails at the bind stage when the HTTP module cannot be loaded.
    static std::expected<std::shared_ptr<LoopbackServer>, LoopbackBindError> bind(std::uint16_t port);

    ~LoopbackServer();
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    /// Routes, registered before start(). A path with a route is marked as
    /// served, so that another method on it is answered 405 (cpp-httplib alone
    /// answers 404).
    void get(std::string const& path, HttpHandler handler);
    void post(std::string const& path, HttpHandler handler);
    void options(std::string const& path, HttpHandler handler);
    /// The largest request body accepted; a larger one is answered 413.
    void set_body_limit(std::size_t bytes);

    /// Sees every answer with a status of 400 or more before it is written
    /// (405 already set for a served path with another method); true when it
    /// rewrote the answer. Set before start().
    void set_error_hook(HttpErrorHandler hook);

    std::uint16_t port() const;

    /// Starts accepting on pool. When accepting fails for good, on_failure
    /// receives the error text and the server stops serving.
    void start(TaskPool& pool, std::function<void(std::string const&)> on_failure);

    /// Stops accepting, ends the connections being served (a handler that
    /// waits sees its client gone) and waits up to 5 s for them to finish.
    void stop();

    /// For the handler running on the calling thread: a probe that answers
    /// true once the client of the current request has closed its connection.
    /// Outside a handler the probe always answers false.
    static std::function<bool()> current_client_gone_probe();

private:
    struct Impl;
    explicit LoopbackServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace ravel
