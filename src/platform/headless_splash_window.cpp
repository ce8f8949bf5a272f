/*
 * Turns splash updates into JSON lines on a LineOutput that other writers may share. Construction
 * writes the first line, with progress 0 and the version; later updates each build an object and
 * hand it to write(), which wraps it under "splash" and sends it.
 */
#include "platform/headless_splash_window.h"

#include <cmath>
#include <mutex>

#include "json/json.h"

namespace ravel {

namespace {

class HeadlessSplashWindow final : public SplashWindow {
public:
    HeadlessSplashWindow(std::shared_ptr<LineOutput> output, SplashContent const& content)
        : output_(std::move(output)), status_(content.status_text) {
        Json shown = Json::object();
        shown["status"] = status_;
        shown["progress"] = 0;
        shown["version"] = content.version_text;
        write(std::move(shown));
    }

    bool on_main_thread() const override { return true; }
    void post_to_main(std::function<void()> fn) override { fn(); }

    void show_progress(float percent, std::string const& label) override {
        // Held through the write, so lines leave in the order their statuses were stored.
        std::lock_guard lock(mutex_);
        // An empty label keeps the last status: after "Loading", show_progress(40, "") writes
        // "Loading" again with 40.
        if (!label.empty()) status_ = label;
        Json shown = Json::object();
        shown["status"] = status_;
        // A whole percent is written as an integer.
        if (std::nearbyint(percent) == percent) shown["progress"] = static_cast<int>(percent);
        else shown["progress"] = percent;
        write(std::move(shown));
    }

    void hide() override { write(Json{{"hidden", true}}); }
    void pump() override {}

private:
    void write(Json shown) {
        Json line = Json::object();
        line["splash"] = std::move(shown);
        // The result is dropped, so a driver that stopped reading does not fail the caller.
        output_->write_line({dump_json(line)});
    }

    std::shared_ptr<LineOutput> output_;
    std::mutex mutex_;
    std::string status_;
};

}  // namespace

std::unique_ptr<SplashWindow> make_headless_splash_window(std::shared_ptr<LineOutput> output,
                                                          SplashContent const& content) {
    return std::make_unique<HeadlessSplashWindow>(std::move(output), content);
}

}  // namespace ravel
