/*
 * Puts a logger that writes bare message texts into a string stream in place of spdlog's default
 * one, and restores the earlier logger on destruction. Captures that nest must therefore end in
 * the reverse order of their making.
 */
#include "support/warning_capture.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace ravel::test {

struct WarningCapture::State {
    // Taken while the state is built, before the constructor's body installs the capturing logger.
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    std::ostringstream out;
};

WarningCapture::WarningCapture(From from) : state_(std::make_unique<State>()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(state_->out);
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(from == From::Information ? spdlog::level::info : spdlog::level::warn);
    spdlog::set_default_logger(logger);
}

WarningCapture::~WarningCapture() { spdlog::set_default_logger(state_->previous); }

std::string WarningCapture::text() const { return state_->out.str(); }

void show_warnings_only() { spdlog::set_level(spdlog::level::warn); }

}  // namespace ravel::test
