// MemoryWindow: a window without a display that keeps the state it is given
// (visibility, bounds, maximised) and counts what was asked of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace ravel {

/// The window of the headless shell and of the test shell. Thread-safe.
class MemoryWindow final : public Window {
public:
    explicit MemoryWindow(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    void show() override;
    void hide() override;
    void set_focus() override;
    void close() override;
    std::optional<bool> is_visible() const override;
    std::optional<bool> is_maximized() const override;
    void maximize() override;
    std::optional<PhysicalPosition> outer_position() const override;
    std::optional<PhysicalSize> inner_size() const override;
    void set_position(PhysicalPosition position) override;
    void set_size(PhysicalSize size) override;
    /// One 1920 x 1080 monitor at the origin, scale 1.
    std::vector<MonitorInfo> available_monitors() const override;
    void request_user_attention(bool active) override {}
    void eval_script(std::string script) override;
    void reload() override;
    void force_repaint() override;

    /// How often set_focus(), reload() and force_repaint() were called.
    int focus_count() const;
    int reload_count() const;
    int repaint_count() const;
    /// The scripts given to eval_script(), in order.
    std::vector<std::string> scripts() const;

private:
    std::string label_;
    mutable std::mutex mutex_;
    bool visible_ = false;
    bool maximized_ = false;
    PhysicalPosition position_{100, 100};
    PhysicalSize size_{1280, 800};
    int focus_count_ = 0;
    int reload_count_ = 0;
    int repaint_count_ = 0;
    std::vector<std::string> scripts_;
};

}  // namespace ravel
