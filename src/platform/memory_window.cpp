/*
 * Keeps a window's state in memory behind one mutex: commands overwrite fields or raise counters,
 * and queries return copies taken under the same lock. open_external() turns a plain window into
 * one on an outside page by storing the request and the callback that removes it from its shell;
 * close() or destroy() then ends it once, recorded in gone_. Callbacks are copied under the lock
 * and run after it is released, because the mutex is not recursive and a callback may call back
 * into the window.
 */
#include "platform/memory_window.h"

namespace ravel {

void MemoryWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
}

void MemoryWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
}

void MemoryWindow::set_focus() {
    std::lock_guard lock(mutex_);
    ++focus_count_;
}

void MemoryWindow::close() {
    std::function<void()> on_close;
    std::function<void()> remove;
    {
        std::lock_guard lock(mutex_);
        visible_ = false;
        // A plain window stops here with gone_ still false, so show() can bring it back. A second
        // close(), or one after destroy(), also stops here, so neither callback runs twice.
        if (!remove_from_shell_ || gone_) return;
        // Set before the callbacks run, so a close() made from inside on_close returns early
        // instead of recursing.
        gone_ = true;
        on_close = external_.on_close_requested;
        remove = remove_from_shell_;
    }
    // The close handler is told before the removal and returns nothing, so it cannot keep the
    // window open. remove needs no test: its source was found non-empty under the same lock.
    if (on_close) on_close();
    remove();
}

// Unlike close(), this skips the close handler and marks even a plain window as gone, after which
// title(), url() and navigate() return errors.
void MemoryWindow::destroy() {
    std::function<void()> remove;
    {
        std::lock_guard lock(mutex_);
        visible_ = false;
        if (gone_) return;
        gone_ = true;
        remove = remove_from_shell_;
    }
    // Empty for a plain window, and calling an empty std::function would throw.
    if (remove) remove();
}

std::optional<bool> MemoryWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}

std::expected<std::string, std::string> MemoryWindow::title() const {
    std::lock_guard lock(mutex_);
    if (gone_) return std::unexpected(std::string("The window is gone"));
    return title_;
}

std::expected<std::string, std::string> MemoryWindow::url() const {
    std::lock_guard lock(mutex_);
    if (gone_) return std::unexpected(std::string("The window is gone"));
    return url_;
}

// Called by the program, not by the page, so on_navigation is not asked; page_navigates() asks it
// but adds nothing to navigations_.
std::expected<void, std::string> MemoryWindow::navigate(std::string const& url) {
    std::lock_guard lock(mutex_);
    if (gone_) return std::unexpected(std::string("The window is gone"));
    url_ = url;
    navigations_.push_back(url);
    return {};
}

std::expected<std::string, std::string> MemoryWindow::snapshot_png() {
    {
        std::lock_guard lock(mutex_);
        // The removal callback doubles as the mark of a window on an outside page.
        if (!remove_from_shell_) return std::unexpected(std::string("This window cannot take snapshots"));
    }
    // The smallest valid PNG: one transparent pixel.
    static constexpr unsigned char kPixel[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed because the data holds zero bytes: read as a C string it would end
    // after the eight-byte signature.
    return std::string(reinterpret_cast<char const*>(kPixel), sizeof kPixel);
}

void MemoryWindow::open_external(ExternalWindowRequest request, std::function<void()> remove_from_shell) {
    std::lock_guard lock(mutex_);
    // These fields are copied before request is moved into external_ below; afterwards its strings
    // would be unspecified. The first address goes to url_ but not to navigations_.
    title_ = request.title;
    url_ = request.url;
    size_ = PhysicalSize{request.width, request.height};
    visible_ = true;
    external_ = std::move(request);
    remove_from_shell_ = std::move(remove_from_shell);
}

void MemoryWindow::set_page_title(std::string title) {
    std::lock_guard lock(mutex_);
    title_ = std::move(title);
}

void MemoryWindow::set_minimized(bool minimized) {
    std::lock_guard lock(mutex_);
    minimized_ = minimized;
}

bool MemoryWindow::page_navigates(std::string const& url) {
    std::function<bool(std::string const&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (gone_) return false;
        handler = external_.on_navigation;
    }
    // Runs unlocked, so the handler may query this window. Without a handler the navigation is
    // allowed; a refusal leaves url_ unchanged.
    if (handler && !handler(url)) return false;
    std::lock_guard lock(mutex_);
    url_ = url;
    return true;
}

std::vector<std::string> MemoryWindow::navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
}

bool MemoryWindow::gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

std::optional<bool> MemoryWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

std::optional<bool> MemoryWindow::is_maximized() const {
    std::lock_guard lock(mutex_);
    return maximized_;
}

// Only the flag changes: inner_size() and outer_position() keep reporting the earlier bounds.
void MemoryWindow::maximize() {
    std::lock_guard lock(mutex_);
    maximized_ = true;
}

std::optional<PhysicalPosition> MemoryWindow::outer_position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

std::optional<PhysicalSize> MemoryWindow::inner_size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

void MemoryWindow::set_position(PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

void MemoryWindow::set_size(PhysicalSize size) {
    std::lock_guard lock(mutex_);
    size_ = size;
}

std::vector<MonitorInfo> MemoryWindow::available_monitors() const { return {MonitorInfo{{0, 0}, {1920, 1080}, 1.0}}; }

// With 256 scripts held, the oldest 128 go before the new one is added, leaving 129. Dropping half
// at once spares shifting the whole vector on every later call.
void MemoryWindow::eval_script(std::string script) {
    std::lock_guard lock(mutex_);
    // A page polled for hours must not grow without bound: the latest are kept.
    if (scripts_.size() >= 256) scripts_.erase(scripts_.begin(), scripts_.begin() + 128);
    scripts_.push_back(std::move(script));
}

void MemoryWindow::reload() {
    std::lock_guard lock(mutex_);
    ++reload_count_;
}

void MemoryWindow::force_repaint() {
    std::lock_guard lock(mutex_);
    ++repaint_count_;
}

int MemoryWindow::focus_count() const {
    std::lock_guard lock(mutex_);
    return focus_count_;
}

int MemoryWindow::reload_count() const {
    std::lock_guard lock(mutex_);
    return reload_count_;
}

int MemoryWindow::repaint_count() const {
    std::lock_guard lock(mutex_);
    return repaint_count_;
}

std::vector<std::string> MemoryWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

}  // namespace ravel
