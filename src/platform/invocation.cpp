#include "platform/invocation.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ravel {

ReplyHandle::ReplyHandle(std::unique_ptr<ReplySink> sink, std::string command)
    : sink_(std::move(sink)), command_(std::move(command)) {}

ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
    if (this != &other) {
        drop_unanswered();
        sink_ = std::move(other.sink_);
        command_ = std::move(other.command_);
    }
    return *this;
}

ReplyHandle::~ReplyHandle() { drop_unanswered(); }

void ReplyHandle::drop_unanswered() {
    if (sink_) reject(fmt::format("command {} ended without an answer", command_));
}

void ReplyHandle::resolve(Json const& value) {
    if (!sink_) return;
    std::string text;
    try {
        if (auto fast = dump_json_strict(value))
            text = std::move(*fast);
        else
            text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (std::exception const& e) {
        // A text that is not UTF-8 (a file name, a git output) is shown with
        // U+FFFD in its place, never answered as the serialiser's failure.
        spdlog::warn("[ipc] answer of {} held text that is not UTF-8; replaced: {}", command_, e.what());
        text = dump_json(value);
    }
    auto sink = std::move(sink_);
    sink->deliver(true, std::move(text));
}

void ReplyHandle::reject(Json const& error) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink->deliver(false, dump_json(error));
}

}  // namespace ravel
