// One IPC call from the front end: command name, arguments and the handle
// that answers it exactly once.
#pragma once

#include <memory>
#include <string>

#include "json/json.h"

namespace ravel {

/// Where an answer goes: the shell's side of one waiting call.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    /// Delivers the answer: ok, and the JSON text of the value.
    virtual void deliver(bool ok, std::string json_text) = 0;
};

/// Answers one call exactly once. Answering twice is ignored; a handle
/// destroyed unanswered answers with an error, so no call waits for ever.
class ReplyHandle {
public:
    ReplyHandle() = default;
    explicit ReplyHandle(std::unique_ptr<ReplySink> sink, std::string command = {});
    ReplyHandle(ReplyHandle&&) noexcept = default;
    ReplyHandle& operator=(ReplyHandle&&) noexcept;
    ~ReplyHandle();

    /// Answers with a success value; text in it that is not UTF-8 is
    /// written with U+FFFD in place of each ill-formed sequence.
    void resolve(Json const& value);
    /// Answers with an error value (a string or a structured error object).
    void reject(Json const& error);
    /// Answers with an error string.
    void reject(std::string const& message) { reject(Json(message)); }

    bool answered() const { return sink_ == nullptr; }

private:
    void drop_unanswered();
    std::unique_ptr<ReplySink> sink_;
    std::string command_;
};

/// One call of a named command.
struct Invocation {
    std::string command;       ///< the name as sent
    Json payload;              ///< the arguments object (or any value)
    bool raw_payload = false;  ///< the call carried raw bytes, not JSON
    std::string window_label;  ///< label of the calling window; empty when the
                               ///< calling web view is not a window's own
    ReplyHandle reply;
};

}  // namespace ravel
