#include "preview/preview_state.h"

namespace ravel {

namespace {
constexpr std::string_view kStatusNames[] = {"starting", "scanning", "probing", "detected", "failed"};
constexpr std::string_view kStatusDebugNames[] = {"Starting", "Scanning", "Probing", "Detected", "Failed"};
}  // namespace

std::string_view dev_server_status_name(DevServerStatus status) {
    return kStatusNames[static_cast<std::size_t>(status)];
}

std::string_view dev_server_status_debug(DevServerStatus status) {
    return kStatusDebugNames[static_cast<std::size_t>(status)];
}

void PreviewState::append_console_entry(ConsoleLogEntry entry) {
    auto guard = console_mutex_.lock();
    console_.push_back(std::move(entry));
}

void PreviewState::read_console(std::function<void(std::vector<ConsoleLogEntry> const&)> const& read) {
    auto guard = console_mutex_.lock();
    read(console_);
}

void PreviewState::change_console(std::function<void(std::vector<ConsoleLogEntry>&)> const& change) {
    auto guard = console_mutex_.lock();
    change(console_);
}

void PreviewState::end_all_work() {
    dev_servers->lock()->clear();
    auto token = poll_cancel.lock();
    token->request_stop();
    *token = std::stop_source();
}

bool PreviewState::preview_token_matches(std::string_view presented) {
    auto token = preview_token.lock();
    if (!token->has_value() || presented.size() != (*token)->size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < presented.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>((**token)[i]);
    return diff == 0;
}

}  // namespace ravel
