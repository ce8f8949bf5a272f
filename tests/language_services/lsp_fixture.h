// Fixtures of the language-service tests: a client over pipes whose server
// side the test plays, the events a client or the manager emits, and the
// runtime clients run on.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/ledger_registrar.h"
#include "json/json.h"
#include "language_services/client.h"
#include "language_services/transport.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"
#include "support/sync.h"

namespace ravel::test {

using namespace language_services;

/// The pool, timers and reaper clients share in a test.
class TestRuntime {
public:
    TestRuntime() {
        ::signal(SIGPIPE, SIG_IGN);  // as the application does
        runtime = std::make_shared<ClientRuntime const>(ClientRuntime{
            pool, timers, agents::ChildReaper(std::make_shared<agents::LedgerRegistrar>()), std::chrono::seconds(10)});
    }
    ~TestRuntime() {
        timers.shutdown();
        pool.shutdown();
    }
    TaskPool pool{TaskPool::Options{.name = "lsp-test"}};
    TimerService timers{pool};
    std::shared_ptr<ClientRuntime const> runtime;
};

/// Every status and diagnostics record emitted, in order. The records are
/// shared with the callbacks: a pool task that reports after the test (a
/// client closing as its runtime shuts down) adds to records that live as
/// long as the callback, never to a log already destroyed.
class EventLog {
public:
    LanguageServiceEvents events() {
        LanguageServiceEvents e;
        e.status = [records = records_](LanguageServiceStatus const& s) {
            std::lock_guard lock(records->mutex);
            records->statuses.push_back(s);
        };
        e.diagnostics = [records = records_](LanguageServiceDiagnostics const& d) {
            std::lock_guard lock(records->mutex);
            records->diagnostics.push_back(d);
        };
        return e;
    }
    std::vector<LanguageServiceStatus> statuses() {
        std::lock_guard lock(records_->mutex);
        return records_->statuses;
    }
    std::vector<LanguageServiceDiagnostics> diagnostics() {
        std::lock_guard lock(records_->mutex);
        return records_->diagnostics;
    }

private:
    struct Records {
        std::mutex mutex;
        std::vector<LanguageServiceStatus> statuses;
        std::vector<LanguageServiceDiagnostics> diagnostics;
    };
    std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

/// The server's side of a client's pipes.
class ServerEnd {
public:
    ServerEnd(UniqueFd r, UniqueFd w, UniqueFd e) : reads(std::move(r)), writes(std::move(w)), errors(std::move(e)) {}
    UniqueFd reads;   ///< what the client writes to the server's stdin
    UniqueFd writes;  ///< the server's stdout
    UniqueFd errors;  ///< the server's stderr

    /// The next message the client wrote, waiting at most timeout.
    std::optional<Json> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (!reader_) reader_ = std::make_unique<FdReader>(reads.get());
        pollfd p{reads.get(), POLLIN, 0};
        if (reader_->buffered() == 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        auto frame = read_frame(*reader_);
        if (!frame) return std::nullopt;
        return std::move(*frame);
    }
    /// Whether the client wrote anything within timeout.
    bool quiet_for(std::chrono::milliseconds timeout) {
        if (reader_ && reader_->buffered() > 0) return false;
        pollfd p{reads.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 0;
    }
    void send(Json const& message) {
        std::string body = dump_json(message);
        std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(::write(writes.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    void send_stderr(std::string const& text) {
        ASSERT_EQ(::write(errors.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

private:
    std::unique_ptr<FdReader> reader_;
};

/// A client over pipes (no process) and the server's side of them.
struct PipeClient {
    LanguageServerClient client;
    ServerEnd server;
};

inline PipeClient connect_pipe_client(std::shared_ptr<ClientRuntime const> runtime, std::filesystem::path workspace,
                                      LanguageServiceEvents events, std::string const& session = "s1",
                                      std::string const& language = "lua") {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ServerEnd server{UniqueFd{in[0]}, UniqueFd{out[1]}, UniqueFd{err[1]}};
    auto client = LanguageServerClient::connect(std::move(runtime), "lua", std::move(workspace), std::move(events),
                                                session, language, UniqueFd(in[1]), UniqueFd(out[0]),
                                                UniqueFd(err[0]), std::nullopt);
    return PipeClient{std::move(client), std::move(server)};
}

/// True once no process has the pid.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline Json answer(Json id, Json result) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = std::move(id);
    out["result"] = std::move(result);
    return out;
}

}  // namespace ravel::test
