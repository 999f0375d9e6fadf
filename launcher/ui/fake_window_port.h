#pragma once
// An in-memory `WindowPort` for tests of the window-free code: controls are created on demand
// (or up front with `add_control`), combo boxes keep their items and item data, and posted
// messages and tile notices are recorded.
//
// Threads: `post`, `post_tile_notice`, `posted`, `tile_notices` and `close_window` may be called
// from any thread (one mutex); the rest belongs to the test's thread.

#include <map>
#include <mutex>
#include <vector>

#include "launcher/ui/window_port.h"

namespace brenmarlow::launcher {

class FakeWindowPort final : public WindowPort {
  public:
    struct ComboItem {
        std::u16string text;
        std::int64_t data = 0;
    };
    struct Control {
        bool combo = false;
        std::u16string text;
        bool visible = true;
        bool enabled = true;
        bool checked = false;
        LayoutRect rect;
        std::vector<ComboItem> items;
        std::int32_t selection = -1;
        std::int32_t dropped_width = 0;
        ScrollBarState scroll;
        std::int32_t invalidations = 0;
    };

    // No window until the test gives the client area.
    std::optional<LayoutRect> client;
    // When set, `add_combo_item` refuses to add; models a failing control.
    bool refuse_combo_items = false;

    Control& add_control(ControlId id, bool combo = false);
    Control& control(ControlId id);  // the control, made as a plain one when missing
    const Control* find(ControlId id) const;
    // Selects the first item with this text; -1 when there is none.
    std::int32_t select_text(ControlId id, std::u16string_view text);
    std::u16string selected_text(ControlId id) const;

    std::vector<WindowMessage> posted() const;
    std::vector<TileNotice> tile_notices() const;
    void close_window();
    std::vector<LayoutRect> invalidated_rects;

    std::optional<LayoutRect> client_rect() const override { return client; }
    bool has_control(ControlId id) const override { return find(id) != nullptr; }
    std::u16string text(ControlId id) const override;
    void set_text(ControlId id, std::u16string_view text) override;
    void show(ControlId id, bool visible) override;
    void move(ControlId id, const LayoutRect& rect) override;
    bool is_enabled(ControlId id) const override;
    void enable(ControlId id, bool enabled) override;
    bool is_checked(ControlId id) const override;
    void set_checked(ControlId id, bool checked) override;
    void destroy(ControlId id) override { controls_.erase(id); }
    bool is_combo_box(ControlId id) const override;
    std::int32_t add_combo_item(ControlId id, std::u16string_view text) override;
    void set_combo_item_data(ControlId id, std::int32_t index, std::int64_t data) override;
    std::int32_t combo_count(ControlId id) const override;
    std::optional<std::int64_t> combo_item_data(ControlId id, std::int32_t index) const override;
    std::u16string combo_item_text(ControlId id, std::int32_t index) const override;
    std::int32_t combo_selection(ControlId id) const override;
    void set_combo_selection(ControlId id, std::int32_t index) override;
    void set_combo_dropped_width(ControlId id, std::int32_t width) override;
    void set_scroll_bar(ControlId id, const ScrollBarState& state) override;
    void invalidate(ControlId id, bool erase) override;
    void invalidate_rect(const LayoutRect& rect, bool erase) override;
    bool post(WindowMessage message) override;
    bool post_tile_notice(const TileNotice& notice) override;

    // Timers, boxes, capture and owned messages.
    struct Box {
        std::u16string text;
        std::u16string caption;
        MessageBoxIcon icon = MessageBoxIcon::error;
        MessageBoxButtons buttons = MessageBoxButtons::ok;
    };
    std::map<WindowTimer, std::uint32_t> timers;  // running timers and their intervals
    std::vector<std::pair<WindowTimer, std::uint32_t>> timer_sets;  // every successful set
    bool refuse_timers = false;
    std::vector<Box> boxes;
    std::vector<MessageBoxAnswer> box_answers;  // answers in order; afterwards No (or OK)
    bool mouse_captured = false;
    std::int32_t updates_now = 0;
    // The owned messages still queued, oldest first, removed by the test.
    std::vector<std::unique_ptr<PostedPayload>> take_owned(WindowMessage message);
    std::size_t owned_count(WindowMessage message) const;

    bool set_timer(WindowTimer timer, std::uint32_t interval_ms) override;
    void kill_timer(WindowTimer timer) override { timers.erase(timer); }
    MessageBoxAnswer message_box(std::u16string_view text, std::u16string_view caption,
                                 MessageBoxIcon icon, MessageBoxButtons buttons) override;
    bool has_mouse_capture() const override { return mouse_captured; }
    void capture_mouse() override { mouse_captured = true; }
    void release_mouse() override { mouse_captured = false; }
    void update_now() override { ++updates_now; }
    bool post_owned(WindowMessage message, std::unique_ptr<PostedPayload> payload) override;
    void discard_posted(WindowMessage message) override;

    // Wall commands: the window-side group steps, counted.
    std::int32_t relayouts = 0;
    std::vector<std::int32_t> group_edits_begun;
    std::int32_t group_edits_cancelled = 0;
    void relayout_console_controls() override { ++relayouts; }
    void begin_group_name_edit(std::int32_t group_index) override {
        group_edits_begun.push_back(group_index);
    }
    void cancel_group_name_edit() override { ++group_edits_cancelled; }

  private:
    std::vector<std::pair<WindowMessage, std::unique_ptr<PostedPayload>>> owned_;
    std::map<ControlId, Control> controls_;
    mutable std::mutex post_mutex_;
    std::vector<WindowMessage> posted_;
    std::vector<TileNotice> tile_notices_;
    bool closed_ = false;
};

}  // namespace brenmarlow::launcher
