// LoopbackServer: an HTTP server on 127.0.0.1 whose routing, request parsing
// and answers are cpp-httplib's (in the HTTP module, loaded by the first
// server), while this class owns the sockets: it accepts with close-on-exec
// on a thread of its own, serves each connection on a thread of its own (so
// requests that wait minutes for the user never starve later ones, and no
// client holds a thread of the application's pool), keeps the number of live
// connections bounded, and lets a waiting handler see that its client has
// gone. Its sockets are close-on-exec with TCP_NODELAY.
//
// A request no route takes is answered before its body is read, and an
// answer that leaves a body unread ends its connection, after reading and
// dropping the rest for at most 2 s so that the client sees the answer. Every
// body reaches its handler as bytes: a multipart media type is not parsed.
// The HTTP module ("ravelthorn-http.so" beside the executables, with the
// libssl, OpenSSL initialisation and compression libraries cpp-httplib
// brings) is opened with dlopen by the first server that binds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/http_message.h"

namespace ravel {

/// Why a server could not be set up.
struct LoopbackBindError {
    enum class Stage { Bind, Address };
    Stage stage = Stage::Bind;
    std::string text;  ///< the operating system's message
};

/// The live connections a server keeps unless told otherwise.
inline constexpr std::size_t kDefaultConnectionLimit = 64;

/// One listening loopback server. Routes are registered before start();
/// handlers run on the threads of their connections. Once started it serves
/// until stop()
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
    /// A POST route's gate sees the request's head before any of its body is
    /// read: a client it refuses is answered at once, whatever it declared.
    void post(std::string const& path, HttpHandler handler, BodyGate gate = {});
    void options(std::string const& path, HttpHandler handler);
    /// The largest request body accepted, counted as it arrives (chunked or
    /// not) and after decompression; a larger one is answered 413.
    void set_body_limit(std::size_t bytes);
    /// The most connections served at once. A client over it takes the place
    /// of the connection that has waited longest for its request to arrive
    /// whole; when every connection is past that (its handler runs), it is
    /// answered 503. Set before start().
    void set_connection_limit(std::size_t connections);
    /// How long a client may take to send a whole request head (10 s unless
    /// set); a head that is not whole by then is answered 408. A head over
    /// 64 KiB is answered 431, a request line over 8 KiB 414.
    void set_head_deadline(std::chrono::milliseconds deadline);

    /// Sees every answer with a status of 400 or more before it is written
    /// (405 already set for a served path with another method); true when it
    /// rewrote the answer. Set before start().
    void set_error_hook(HttpErrorHandler hook);

    std::uint16_t port() const;

    /// The bytes of request bodies this server has read into memory since it
    /// was bound (what a refused client sent is dropped, not counted).
    std::uint64_t body_bytes_read() const;

    /// Starts accepting. When accepting fails for good, on_failure receives
    /// the error text and the server stops serving.
    void start(std::function<void(std::string const&)> on_failure);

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
