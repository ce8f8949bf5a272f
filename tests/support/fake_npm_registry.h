// A loopback npm registry serving the latest-version document of the
// Claude Code package, with a settable answer and delay.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace ravel::test {

/// The registry; listening from construction until destruction.
class FakeNpmRegistry {
public:
    FakeNpmRegistry();
    ~FakeNpmRegistry();
    FakeNpmRegistry(FakeNpmRegistry const&) = delete;
    FakeNpmRegistry& operator=(FakeNpmRegistry const&) = delete;

    /// The status and body of every later answer.
    void answer(int status, std::string body);
    /// How long every later answer waits before it is sent.
    void delay(std::chrono::milliseconds d);
    /// Requests served so far.
    int hits() const;
    /// "http://127.0.0.1:{port}/".
    std::string base() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace ravel::test
