// WarningCapture: the default logger's warnings gathered into a text for the
// length of a test.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace ravel::test {

class WarningCapture {
public:
    WarningCapture() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::warn);
        spdlog::set_default_logger(logger);
    }
    ~WarningCapture() { spdlog::set_default_logger(previous_); }
    WarningCapture(WarningCapture const&) = delete;
    WarningCapture& operator=(WarningCapture const&) = delete;

    /// Every warning so far, one per line.
    std::string text() const { return out_.str(); }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::ostringstream out_;
};

}  // namespace ravel::test
