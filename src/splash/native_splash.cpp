/*
 * Shows start-up progress in a platform window that is touched on the main thread, while progress
 * calls may come from other threads. Building the content yields two PNG images, which the factory
 * turns into a window; if either step fails, the handle is simply absent. Calls then pass from the
 * handle, which checks its closed flag for progress, to the shared platform part, which acts at
 * once on the main thread or posts there. Until pumping is ended, main-thread progress calls also
 * pump the window themselves.
 */
#include "splash/native_splash.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <system_error>

#include "assets/embedded_assets.h"
#include "splash/paint.h"

namespace ravel {

namespace {

constexpr paint::Colour kBackground = 0x241813;  // #131824
constexpr std::uint32_t kPanelWidth = 840;       // twice the 420 x 280 window
constexpr std::uint32_t kPanelHeight = 560;
constexpr float kPanelRadius = 32.0f;
constexpr float kLogoCornerFactor = 0.21428572f;  // 3/14 of the logo's side
// How often the splash is pumped while start-up waits for work elsewhere.
constexpr std::chrono::milliseconds kPumpEvery{30};

}  // namespace

PlatformSplash::PlatformSplash(std::unique_ptr<SplashWindow> window) : window_(std::move(window)) {}

PlatformSplash::~PlatformSplash() {
    // The window belongs to the main thread; let it go there.
    if (window_ && !window_->on_main_thread()) {
        // No owner is left here, so shared_from_this cannot keep the object alive; the bare window
        // pointer is handed to the posted task, which deletes it.
        SplashWindow* raw = window_.release();
        raw->post_to_main([raw] { delete raw; });
    }
}

float PlatformSplash::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

void PlatformSplash::set_progress(std::string label, float percent) {
    float value;
    {
        std::lock_guard lock(mutex_);
        // The stored value only rises: with 40 stored, 25 leaves 40 and 130 gives 100. Without the
        // finite test an infinity would clamp to 100 and fill the bar for good.
        if (std::isfinite(percent)) progress_ = std::max(progress_, std::clamp(percent, 0.0f, 100.0f));
        value = progress_;
    }
    // The value is copied out under the lock and the window is updated after it is released, so a
    // pump cannot run with the mutex held.
    if (!window_) return;
    if (window_->on_main_thread()) {
        window_->show_progress(value, label);
        if (pumping_.load(std::memory_order_acquire)) window_->pump();
        return;
    }
    // The queued update keeps the splash alive until it has run.
    window_->post_to_main([self = shared_from_this(), value, label = std::move(label)] {
        self->window_->show_progress(value, label);
    });
}

void PlatformSplash::pump() {
    if (window_ && window_->on_main_thread() && pumping_.load(std::memory_order_acquire)) window_->pump();
}

void PlatformSplash::on_user_close(std::function<void()> on_close) {
    if (window_) window_->on_user_close(std::move(on_close));
}

void PlatformSplash::close() {
    if (!window_) return;
    if (window_->on_main_thread()) {
        window_->hide();
        return;
    }
    window_->post_to_main([self = shared_from_this()] { self->window_->hide(); });
}

NativeSplash::NativeSplash() : inner_(std::make_shared<Inner>()) {}

NativeSplash::NativeSplash(std::shared_ptr<PlatformSplash> platform) : inner_(std::make_shared<Inner>()) {
    inner_->platform = std::move(platform);
}

std::expected<SplashContent, std::string> build_splash_content(std::string const& version,
                                                               std::string const& status) {
    SplashContent content;
    content.version_text = version;
    content.status_text = status;
    auto panel = paint::encode_png(paint::rounded_panel(kPanelWidth, kPanelHeight, kBackground, kPanelRadius));
    if (!panel) return std::unexpected(panel.error());
    content.background_png = std::move(*panel);
    EmbeddedAsset const* logo_asset = find_embedded_asset("logo.png");
    if (!logo_asset) return std::unexpected(std::string("the logo is not embedded"));
    auto logo = paint::decode_png(logo_asset->bytes);
    if (!logo) return std::unexpected(logo.error());
    // The logo gets the panel's own colour behind it, so its rounded corners blend into the panel
    // although the image is fully opaque.
    auto logo_png = paint::encode_png(paint::composite_over_bg(*logo, kBackground, kLogoCornerFactor));
    if (!logo_png) return std::unexpected(logo_png.error());
    content.logo_png = std::move(*logo_png);
    return content;
}

NativeSplash NativeSplash::show_localized(SplashWindowFactory const& factory, std::string const& version,
                                          std::string const& status) {
    if (!factory) return NativeSplash();
    std::unique_ptr<SplashWindow> window;
    try {
        auto content = build_splash_content(version, status);
        if (!content) return NativeSplash();
        window = factory(*content);
    } catch (...) {
        return NativeSplash();
    }
    if (!window) return NativeSplash();
    // Draws the first frame now, as no event loop is running yet to do it.
    window->pump();
    return NativeSplash(std::make_shared<PlatformSplash>(std::move(window)));
}

bool NativeSplash::is_open() const {
    return inner_->platform && !inner_->closed.load(std::memory_order_acquire);
}

void NativeSplash::set_progress(std::string label, float percent) const {
    if (!is_open()) return;
    inner_->platform->set_progress(std::move(label), percent);
}

bool NativeSplash::close_once() const {
    // The exchange lets exactly one caller see false, even when several threads close together. An
    // absent splash also returns true on the first call.
    if (inner_->closed.exchange(true, std::memory_order_acq_rel)) return false;
    if (inner_->platform) inner_->platform->close();
    return true;
}

void NativeSplash::on_user_close(std::function<void()> on_close) const {
    if (inner_->platform) inner_->platform->on_user_close(std::move(on_close));
}

void NativeSplash::end_pumping() const {
    if (inner_->platform) inner_->platform->end_pumping();
}

void NativeSplash::paint_while(std::function<void()> const& work) const {
    std::future<void> done;
    try {
        // The async policy is explicit because a deferred task would never report ready and the
        // loop below would not end. Only a failed thread start is caught here; what work throws is
        // kept in the future.
        done = std::async(std::launch::async, work);
    } catch (std::system_error const&) {
        work();
        return;
    }
    // Waits at most 30 ms per round, and wakes earlier when work finishes.
    while (done.wait_for(kPumpEvery) != std::future_status::ready)
        if (is_open()) inner_->platform->pump();
    // What work queued last is shown before any later progress call.
    if (is_open()) inner_->platform->pump();
    // Rethrows on this thread what work threw.
    done.get();
}

std::shared_ptr<PlatformSplash> NativeSplash::platform() const { return inner_->platform; }

}  // namespace ravel
