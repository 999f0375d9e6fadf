/*
 * Provides an in-memory WindowPort: each control is a record in controls_ keyed by ControlId.
 * Writers create a default record on first use, while readers go through find and return empty,
 * false, -1 or 0 for a control that does not exist. Posting, tile notices, owned payloads and
 * close_window share post_mutex_, so messages posted from other threads can be recorded and read
 * back, and after close_window every post returns false. Control state, timers and message boxes
 * are not guarded by the mutex. Message boxes are recorded and answered from a queue of scripted
 * answers, and the refuse_timers and refuse_combo_items flags make those calls fail.
 */
#include "launcher/ui/fake_window_port.h"

#include <algorithm>

namespace brenmarlow::launcher {

// Resets any existing record to defaults, so adding a control twice discards its items, text and
// state.
FakeWindowPort::Control& FakeWindowPort::add_control(ControlId id, bool combo) {
    Control& made = controls_[id];
    made = Control{};
    made.combo = combo;
    return made;
}

// operator[] creates a default, non-combo record for an unknown id, so every writer below works on
// any id.
FakeWindowPort::Control& FakeWindowPort::control(ControlId id) { return controls_[id]; }

const FakeWindowPort::Control* FakeWindowPort::find(ControlId id) const {
    auto found = controls_.find(id);
    return found == controls_.end() ? nullptr : &found->second;
}

// Selects the first item whose text is equal; when none is, it returns -1 and leaves the current
// selection as it was.
std::int32_t FakeWindowPort::select_text(ControlId id, std::u16string_view text) {
    Control& combo = control(id);
    for (std::size_t i = 0; i < combo.items.size(); ++i) {
        if (combo.items[i].text == text) {
            combo.selection = static_cast<std::int32_t>(i);
            return combo.selection;
        }
    }
    return -1;
}

std::u16string FakeWindowPort::selected_text(ControlId id) const {
    const Control* combo = find(id);
    if (combo == nullptr || combo->selection < 0 ||
        static_cast<std::size_t>(combo->selection) >= combo->items.size()) {
        return {};
    }
    return combo->items[static_cast<std::size_t>(combo->selection)].text;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep posting.
std::vector<WindowMessage> FakeWindowPort::posted() const {
    std::lock_guard lock(post_mutex_);
    return posted_;
}

std::vector<TileNotice> FakeWindowPort::tile_notices() const {
    std::lock_guard lock(post_mutex_);
    return tile_notices_;
}

void FakeWindowPort::close_window() {
    std::lock_guard lock(post_mutex_);
    closed_ = true;
}

std::u16string FakeWindowPort::text(ControlId id) const {
    const Control* found = find(id);
    return found == nullptr ? std::u16string{} : found->text;
}

void FakeWindowPort::set_text(ControlId id, std::u16string_view text) {
    control(id).text = std::u16string(text);
}

void FakeWindowPort::show(ControlId id, bool visible) { control(id).visible = visible; }

void FakeWindowPort::move(ControlId id, const LayoutRect& rect) { control(id).rect = rect; }

bool FakeWindowPort::is_enabled(ControlId id) const {
    const Control* found = find(id);
    return found != nullptr && found->enabled;
}

void FakeWindowPort::enable(ControlId id, bool enabled) { control(id).enabled = enabled; }

bool FakeWindowPort::is_checked(ControlId id) const {
    const Control* found = find(id);
    return found != nullptr && found->checked;
}

void FakeWindowPort::set_checked(ControlId id, bool checked) { control(id).checked = checked; }

bool FakeWindowPort::is_combo_box(ControlId id) const {
    const Control* found = find(id);
    return found != nullptr && found->combo;
}

// New items carry data 0 until set_combo_item_data changes it; when refused, nothing is added.
std::int32_t FakeWindowPort::add_combo_item(ControlId id, std::u16string_view text) {
    if (refuse_combo_items) {
        return -1;
    }
    Control& combo = control(id);
    combo.items.push_back({std::u16string(text), 0});
    return static_cast<std::int32_t>(combo.items.size() - 1);
}

// An index out of range is ignored without any signal.
void FakeWindowPort::set_combo_item_data(ControlId id, std::int32_t index, std::int64_t data) {
    Control& combo = control(id);
    if (index >= 0 && static_cast<std::size_t>(index) < combo.items.size()) {
        combo.items[static_cast<std::size_t>(index)].data = data;
    }
}

std::int32_t FakeWindowPort::combo_count(ControlId id) const {
    const Control* found = find(id);
    return found == nullptr ? 0 : static_cast<std::int32_t>(found->items.size());
}

std::optional<std::int64_t> FakeWindowPort::combo_item_data(ControlId id,
                                                            std::int32_t index) const {
    const Control* found = find(id);
    if (found == nullptr || index < 0 || static_cast<std::size_t>(index) >= found->items.size()) {
        return std::nullopt;
    }
    return found->items[static_cast<std::size_t>(index)].data;
}

std::u16string FakeWindowPort::combo_item_text(ControlId id, std::int32_t index) const {
    const Control* found = find(id);
    if (found == nullptr || index < 0 || static_cast<std::size_t>(index) >= found->items.size()) {
        return {};
    }
    return found->items[static_cast<std::size_t>(index)].text;
}

std::int32_t FakeWindowPort::combo_selection(ControlId id) const {
    const Control* found = find(id);
    return found == nullptr ? -1 : found->selection;
}

// Unlike select_text, an out-of-range index clears the selection to -1.
void FakeWindowPort::set_combo_selection(ControlId id, std::int32_t index) {
    Control& combo = control(id);
    combo.selection =
        index >= 0 && static_cast<std::size_t>(index) < combo.items.size() ? index : -1;
}

void FakeWindowPort::set_combo_dropped_width(ControlId id, std::int32_t width) {
    control(id).dropped_width = width;
}

void FakeWindowPort::set_scroll_bar(ControlId id, const ScrollBarState& state) {
    control(id).scroll = state;
}

// Counts invalidations per control; the erase flag is not recorded.
void FakeWindowPort::invalidate(ControlId id, bool) { ++control(id).invalidations; }

void FakeWindowPort::invalidate_rect(const LayoutRect& rect, bool) {
    invalidated_rects.push_back(rect);
}

bool FakeWindowPort::post(WindowMessage message) {
    std::lock_guard lock(post_mutex_);
    if (closed_) {
        return false;
    }
    posted_.push_back(message);
    return true;
}

bool FakeWindowPort::post_tile_notice(const TileNotice& notice) {
    std::lock_guard lock(post_mutex_);
    if (closed_) {
        return false;
    }
    tile_notices_.push_back(notice);
    return true;
}

// timers keeps only the latest interval of each timer, while timer_sets records every call in
// order.
bool FakeWindowPort::set_timer(WindowTimer timer, std::uint32_t interval_ms) {
    if (refuse_timers) {
        return false;
    }
    timers[timer] = interval_ms;
    timer_sets.emplace_back(timer, interval_ms);
    return true;
}

// Scripted answers are used first in, first out; once they run out, a yes/no box answers no and
// any other box answers ok.
MessageBoxAnswer FakeWindowPort::message_box(std::u16string_view text, std::u16string_view caption,
                                             MessageBoxIcon icon, MessageBoxButtons buttons) {
    boxes.push_back({std::u16string(text), std::u16string(caption), icon, buttons});
    if (!box_answers.empty()) {
        const MessageBoxAnswer answer = box_answers.front();
        box_answers.erase(box_answers.begin());
        return answer;
    }
    return buttons == MessageBoxButtons::yes_no ? MessageBoxAnswer::no : MessageBoxAnswer::ok;
}

// The payload stays owned here until take_owned or discard_posted removes it.
bool FakeWindowPort::post_owned(WindowMessage message, std::unique_ptr<PostedPayload> payload) {
    std::lock_guard lock(post_mutex_);
    if (closed_) {
        return false;
    }
    owned_.emplace_back(message, std::move(payload));
    return true;
}

// take_owned takes post_mutex_ itself, so it runs before this function's lock; the dropped
// payloads are destroyed when the function returns, after the lock is released. std::erase removes
// every entry equal to the message.
void FakeWindowPort::discard_posted(WindowMessage message) {
    std::vector<std::unique_ptr<PostedPayload>> dropped = take_owned(message);
    std::lock_guard lock(post_mutex_);
    std::erase(posted_, message);
}

// Entries for other messages keep their relative order.
std::vector<std::unique_ptr<PostedPayload>> FakeWindowPort::take_owned(WindowMessage message) {
    std::vector<std::unique_ptr<PostedPayload>> taken;
    std::lock_guard lock(post_mutex_);
    for (auto it = owned_.begin(); it != owned_.end();) {
        if (it->first == message) {
            taken.push_back(std::move(it->second));
            it = owned_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::size_t FakeWindowPort::owned_count(WindowMessage message) const {
    std::lock_guard lock(post_mutex_);
    return static_cast<std::size_t>(
        std::count_if(owned_.begin(), owned_.end(),
                      [message](const auto& entry) { return entry.first == message; }));
}

}  // namespace brenmarlow::launcher
