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
    std::lock_guard lock(mutex_);
    visible_ = false;
}

std::optional<bool> MemoryWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

std::optional<bool> MemoryWindow::is_maximized() const {
    std::lock_guard lock(mutex_);
    return maximized_;
}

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

void MemoryWindow::eval_script(std::string script) {
    std::lock_guard lock(mutex_);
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
