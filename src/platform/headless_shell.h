// HeadlessShell: the shell without a display, for the test harness. Calls
// arrive as JSON lines on an input descriptor; answers and events leave as
// JSON lines on an output descriptor.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/line_output.h"
#include "platform/shell.h"

namespace ravel {

struct SpareText;

/// Line protocol:
///   in:  {"id": any, "cmd": "name", "args": {...}}
///   out: {"id": any, "ok": value} | {"id": any, "err": value}
///        {"event": "name", "payload": value}
///        {"ready": true}   once set-up has finished
///        {"splash": {...}} what the splash shows, where the program shows
///                          one (platform/headless_splash_window.h)
///   in:  {"menu": "id"}    chooses an application menu entry (no answer line)
/// A line that is not such an object is answered {"id": null, "err": text};
/// one refused part way, with the "id" its object held whole before the
/// fault where there is one (its value followed by ",", "}" or white space;
/// an id the text ends in or runs on from may be another call's).
/// End of input requests exit with code 0. The reader is made before the
/// set-up (run() answers 1 when it cannot be, after "FATAL: Cannot read the
/// calls: …", before anything is set up) and reads once it is over. It reads
/// a call straight onto the pending bytes, as many as their storage has room
/// for, and while the calls it passed on run, makes storage ready for the
/// next large call's long text (json's SpareText).
class HeadlessShell final : public Shell {
public:
    HeadlessShell(int input_fd, int output_fd, std::string data_dir, std::string log_dir);
    /// Writes its lines through output, which other writers may share.
    HeadlessShell(int input_fd, std::shared_ptr<LineOutput> output, std::string data_dir, std::string log_dir);
    ~HeadlessShell() override;

    std::shared_ptr<Window> window(std::string_view label) override;
    void emit(std::string_view event, Json const& payload) override;
    std::expected<void, std::string> try_emit(std::string_view event, Json const& payload) override;
    std::expected<std::shared_ptr<Window>, std::string> create_external_window(ExternalWindowRequest request) override;
    void run_on_main(std::function<void()> fn) override;
    void set_menu(std::vector<MenuItem> menu) override;
    void set_menu_handler(std::function<void(std::string const& id)> handler) override;
    bool update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) override;
    bool has_menu() const override;
    bool open_external(std::string const& url_or_path) override;
    std::expected<void, std::string> reveal_path(std::string const& path) override;
    std::vector<std::string> file_dialog(FileDialogRequest const& request) override;
    bool message_dialog(std::string const& title, std::string const& message, bool confirm) override;
    void request_exit(int code) override;
    void restart() override;
    std::string app_data_dir() const override { return data_dir_; }
    std::string app_log_dir() const override { return log_dir_; }
    void set_invocation_handler(std::function<void(Invocation)> handler) override;
    int run(std::function<void(RunEvent)> handler) override;
    void setup_finished() override;

    /// Writes one line to the output (serialised with every other line);
    /// false when the driver has gone away.
    bool write_line(std::string_view line) { return write_line({line}); }
    /// Writes the pieces, one after the other, as one line.
    bool write_line(std::initializer_list<std::string_view> pieces);

private:
    void read_input();
    void handle_line(std::string_view line, SpareText* spare = nullptr);

    int input_fd_;
    std::shared_ptr<LineOutput> output_;
    std::string data_dir_;
    std::string log_dir_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> main_queue_;
    std::deque<int> exit_requests_;
    std::function<void(Invocation)> invocation_handler_;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
    std::vector<MenuItem> menu_;
    std::function<void(std::string const&)> menu_handler_;
    bool has_menu_ = false;
    bool reading_ = false;  // the reader reads once the set-up is over
    std::thread reader_;
};

}  // namespace ravel
