#include "preview/preview_state.h"

namespace ravel {

void PreviewState::append_console_entry(ConsoleLogEntry entry) {
    auto guard = console_mutex_.lock();
    console_.push_back(std::move(entry));
}

void PreviewState::read_console(std::function<void(std::vector<ConsoleLogEntry> const&)> const& read) {
    auto guard = console_mutex_.lock();
    read(console_);
}

}  // namespace ravel
